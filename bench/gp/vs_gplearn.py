"""Side by side: AVLO's evolved-program estimator against gplearn.

Both fit the same 750 training rows (10 inputs) and are scored on the same 250
test rows, with the same functions (add, sub, mul, div), the same population x
generations budget, tournament size 3, the same parsimony coefficient,
initial depths, constant range and operator probabilities. AVLO runs once on
both cores (its evaluation threads) and once pinned to one core; gplearn runs
with n_jobs=1, its faster setting on a 2-core machine (its process pool costs
more than it gains here). Prints a Markdown table of the median wall time and
test R² over the repeats, and the ratios of the wall times (AVLO / gplearn);
then the CPU seconds (all threads of the fit: AVLO pinned to one core, gplearn's
process) and their ratio gplearn / AVLO, the figure that a busy machine moves least.

    build/bench-venv/bin/python bench/gp/vs_gplearn.py FIT_BENCH [repeats]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from gplearn.genetic import SymbolicRegressor

BUDGETS = [(1000, 20), (100, 50)]
SHARED = dict(parsimony=0.0001, cmin=-1.0, cmax=1.0, minh=2, maxh=6, pfull=0.5,
              phoist=0.01, psubtree=0.01, ppoint=0.01, prate=0.05, pcross=0.9)


def make_data(seed=7, rows=1000, cols=10):
    rng = np.random.default_rng(seed)
    x = rng.uniform(0, 1, size=(rows, cols))
    y = 1 + x[:, 0] * x[:, 1] + x[:, 2] + 0.5 * x[:, 3] - x[:, 4] / (1 + x[:, 5])
    y = y + rng.normal(0, 0.01, size=rows)
    return x[:750], y[:750], x[750:], y[750:]


def write_csv(path, x, y):
    with open(path, "w") as f:
        f.write(",".join([f"x{i}" for i in range(x.shape[1])] + ["y"]) + "\n")
        for row, t in zip(x, y):
            f.write(",".join(repr(float(v)) for v in row) + "," + repr(float(t)) + "\n")


def r2(y, p):
    return 1 - np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2)


def run_avlo(fit_bench, train, test, pop, gen, one_core=False):
    args = (["taskset", "-c", "0"] if one_core else []) + [fit_bench, train, test, f"pop={pop}", f"gen={gen}"]
    args += [f"{k}={v}" for k, v in SHARED.items()]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    return r["seconds"], r["r2"], r["nodes"], r["cpu_seconds"]


def run_gplearn(xtr, ytr, xte, yte, pop, gen, seed):
    est = SymbolicRegressor(
        population_size=pop, generations=gen, tournament_size=3, stopping_criteria=0.0,
        const_range=(SHARED["cmin"], SHARED["cmax"]), init_depth=(SHARED["minh"], SHARED["maxh"]),
        init_method="half and half", function_set=("add", "sub", "mul", "div"), metric="mse",
        parsimony_coefficient=SHARED["parsimony"], p_crossover=SHARED["pcross"],
        p_subtree_mutation=SHARED["psubtree"], p_hoist_mutation=SHARED["phoist"],
        p_point_mutation=SHARED["ppoint"], p_point_replace=SHARED["prate"], max_samples=1.0,
        n_jobs=1, random_state=seed)
    t0, c0 = time.perf_counter(), time.process_time()
    est.fit(xtr, ytr)
    secs, cpu = time.perf_counter() - t0, time.process_time() - c0
    return secs, r2(yte, est.predict(xte)), est._program.length_, cpu


def main():
    fit_bench = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    xtr, ytr, xte, yte = make_data()
    with tempfile.TemporaryDirectory() as d:
        train, test = os.path.join(d, "train.csv"), os.path.join(d, "test.csv")
        write_csv(train, xtr, ytr)
        write_csv(test, xte, yte)
        print("| population x generations | AVLO s (2 cores) | AVLO s (1 core) | AVLO test R² | AVLO nodes "
              "| gplearn s (1 job) | gplearn test R² | gplearn nodes | ratio 2 cores | ratio 1 core |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        cpu_rows = []
        for pop, gen in BUDGETS:
            ours, ours1, theirs = [], [], []
            for k in range(repeats):
                ours.append(run_avlo(fit_bench, train, test, pop, gen))
                ours1.append(run_avlo(fit_bench, train, test, pop, gen, one_core=True))
                theirs.append(run_gplearn(xtr, ytr, xte, yte, pop, gen, seed=k))
            med = lambda rows, i: statistics.median(r[i] for r in rows)
            print(f"| {pop} x {gen} | {med(ours, 0):.2f} | {med(ours1, 0):.2f} | {med(ours + ours1, 1):.4f} "
                  f"| {med(ours + ours1, 2):.0f} | {med(theirs, 0):.2f} | {med(theirs, 1):.4f} "
                  f"| {med(theirs, 2):.0f} | {med(ours, 0) / med(theirs, 0):.3f} "
                  f"| {med(ours1, 0) / med(theirs, 0):.3f} |", flush=True)
            cpu_rows.append(f"| {pop} x {gen} | {med(ours1, 3):.2f} | {med(ours1, 1):.4f} | {med(theirs, 3):.2f} "
                            f"| {med(theirs, 1):.4f} | {med(theirs, 3) / med(ours1, 3):.1f} |")
    print("\n| population x generations | AVLO CPU s (1 core) | AVLO test R² (1 core) | gplearn CPU s "
          "| gplearn test R² | gplearn / AVLO CPU |")
    print("|---|---|---|---|---|---|")
    print("\n".join(cpu_rows))
    print(f"\nMedians of {repeats} fits each; machine load: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
