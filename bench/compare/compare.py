"""This build against a base build on the same "/training" requests.

Each data set of bench/quality is trained alternately by the two servers
(base first, then this build), RUNS times each; run i uses AVLO_SEED=i on both
sides. Every training gets a fresh server in a fresh work folder, so the CPU
seconds read from /proc/<pid>/stat (user + system of all the server's threads,
from just before the request to just after the reply) belong to that training
alone. Printed per data set and in all (the sum over sets of each run, then the
median over runs): median wall and CPU seconds of both, the ratio this/base,
and the median test score (R² for regression, accuracy for classification).

    python compare.py --this A --base B [--runs 3] [--modelruns 10] [--sets a,b]
                      [--this-env "K=V ..."] [--base-env "K=V ..."]
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "quality"))
import quality  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    # fields[0] is the state (field 3); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def settings(text):
    out = {}
    for item in text.split():
        key, _, value = item.partition("=")
        out[key] = value
    return out


def train_once(binary, env, ds, seed, modelruns, work):
    folder = tempfile.mkdtemp(prefix="run.", dir=work)
    srv = quality.Server(binary, folder, {"AVLO_PLAUSIBILITYCHECK": "1", "AVLO_SEED": str(seed), **env})
    try:
        path = os.path.join(folder, ds.name + ".csv")
        ds.write_csv(path)
        cpu0, t0 = cpu_seconds(srv.proc.pid), time.monotonic()
        record = srv.train(path, ds.kind == "class", modelruns)
        wall, cpu = time.monotonic() - t0, cpu_seconds(srv.proc.pid) - cpu0
        return wall, cpu, quality.score(ds, quality.predictions(record))
    finally:
        srv.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--this", required=True)
    ap.add_argument("--base", required=True)
    ap.add_argument("--base-name", default="base")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--modelruns", type=int, default=10)
    ap.add_argument("--sets", default="")
    ap.add_argument("--this-env", default="")
    ap.add_argument("--base-env", default="")
    args = ap.parse_args()

    wanted = [s for s in args.sets.split(",") if s]
    sets = [quality.DataSet(n, k, *load()) for n, k, load in quality.DATASETS if not wanted or n in wanted]
    if not sets:
        sys.exit(f"no data set named {wanted}; known: {[n for n, _, _ in quality.DATASETS]}")
    sides = {"base": (args.base, settings(args.base_env)), "this": (args.this, settings(args.this_env))}
    # results[side][set] = list of (wall, cpu, score), one per run
    results = {side: {ds.name: [] for ds in sets} for side in sides}
    work = tempfile.mkdtemp(prefix="avlo-bench-compare.")
    interrupted = False
    try:
        for run in range(1, args.runs + 1):
            for ds in sets:
                for side, (binary, env) in sides.items():
                    r = train_once(binary, env, ds, run, args.modelruns, work)
                    results[side][ds.name].append(r)
                    print(f"run {run} {ds.name} {side}: wall {r[0]:.1f} s, cpu {r[1]:.1f} s, score {r[2]:.3f}",
                          file=sys.stderr, flush=True)
    except KeyboardInterrupt:
        # Ctrl-C prints what the finished pairs show.
        interrupted = True
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # Only runs that both sides finished count.
    for ds in sets:
        done = min(len(results["base"][ds.name]), len(results["this"][ds.name]))
        for side in sides:
            del results[side][ds.name][done:]
    sets = [ds for ds in sets if results["base"][ds.name]]
    complete = min((len(results["base"][ds.name]) for ds in sets), default=0)
    if not sets:
        sys.exit("interrupted before a pair of trainings finished")

    def med(side, name, i):
        return statistics.median(r[i] for r in results[side][name])

    def total(side, i):
        return statistics.median(sum(results[side][ds.name][k][i] for ds in sets) for k in range(complete))

    load = os.getloadavg()
    print(f"this: {args.this} {args.this_env}".rstrip())
    print(f"base: {args.base_name} ({args.base}) {args.base_env}".rstrip())
    if interrupted:
        print(f"interrupted: runs finished per set {[len(results['base'][ds.name]) for ds in sets]}")
    print(f"modelruns={args.modelruns}, {args.runs} runs per side (AVLO_SEED=1..{args.runs}), "
          f"load average at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    print("score: test R² (regression) or accuracy (classification), median over runs; seconds: medians")
    print("| data set | wall base | wall this | wall ratio | CPU base | CPU this | CPU ratio | score base | score this |")
    print("|---|---|---|---|---|---|---|---|---|")
    rows = [(ds.name, lambda s, i, n=ds.name: med(s, n, i)) for ds in sets] + ([("all", total)] if complete else [])
    for name, get in rows:
        wb, wt, cb, ct = get("base", 0), get("this", 0), get("base", 1), get("this", 1)
        scores = ["", ""] if name == "all" else [f"{get('base', 2):.3f}", f"{get('this', 2):.3f}"]
        print(f"| {name} | {wb:.1f} | {wt:.1f} | {wt / wb:.2f} | {cb:.1f} | {ct:.1f} | {ct / cb:.2f} | "
              + " | ".join(scores) + " |")


if __name__ == "__main__":
    main()
