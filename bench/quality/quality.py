"""Prediction quality of the model search on public data sets.

For every data set (scikit-learn's bundled sets and generators, fixed seeds)
the rows are shuffled once with a fixed seed and written as a CSV file with a
row-label column; the server splits it as it always does (the first 75 % of
the rows train, the rest test). Each column of the table is one way of
predicting the test rows:

  avlo check=1   the server's predictions file, AVLO_PLAUSIBILITYCHECK=1 (shipped)
  avlo check=0   the same with AVLO_PLAUSIBILITYCHECK=0 (a separate training)
  avlo xgb       AVLO_EXTRAKINDS=xgboost (boosted trees join the search and the
                 classifier), plausibility check off; its training time is listed
  avlo 10s       the same with the request key maxseconds=10 (--budget-seconds):
                 every kind keeps its best candidate finished within the budget;
                 its training time is listed
  sklearn        LinearRegression / LogisticRegression on the same training
                 rows, min-max scaled with the record's own Minmax text
  flaml          FLAML's AutoML with a fixed time budget (--flaml-seconds, 30) on
                 the same scaled rows

Regression sets report the test R², classification sets the test accuracy
(probability of class 1 at 0.5). A column is one entry of COLUMNS: a name and
a function (data set, context) -> score; later columns (more model kinds,
other AutoML tools) are added there.

    python quality.py --avlo build/release/avlo [--modelruns 10] [--flaml-seconds 30] [--keep]
                      [--set KEY=VALUE ...] [--no-flaml]

--set adds a setting to every server's avlo.env (e.g. AVLO_POLISH=1 or AVLO_SEED=3);
--no-flaml leaves the FLAML column out (it costs its budget per data set).
"""
import argparse
import csv
import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import numpy as np
from sklearn import datasets
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import accuracy_score, r2_score

SEED = 0


# ---- data sets ----------------------------------------------------------------

def lognormal(n=600):
    """A skewed target: y = 10 exp(1 + 2 x1 - x2 + 0.5 x3 + e), e ~ N(0, 0.5)."""
    rng = np.random.default_rng(SEED)
    x = rng.uniform(0, 1, size=(n, 5))
    y = 10 * np.exp(1 + 2 * x[:, 0] - x[:, 1] + 0.5 * x[:, 2] + rng.normal(0, 0.5, n))
    return x, y


def friedman(which, n=500):
    make = {1: datasets.make_friedman1, 2: datasets.make_friedman2, 3: datasets.make_friedman3}[which]
    kw = {"noise": 1.0} if which == 1 else {}
    return make(n_samples=n, random_state=SEED, **kw)


# name, kind ("reg" or "class"), loader -> (x, y)
DATASETS = [
    ("diabetes", "reg", lambda: datasets.load_diabetes(return_X_y=True)),
    ("friedman1", "reg", lambda: friedman(1)),
    ("friedman2", "reg", lambda: friedman(2)),
    ("friedman3", "reg", lambda: friedman(3)),
    ("friedman1_5k", "reg", lambda: friedman(1, 5000)),
    ("lognormal", "reg", lognormal),
    ("breast_cancer", "class", lambda: datasets.load_breast_cancer(return_X_y=True)),
    ("synthetic_class", "class",
     lambda: datasets.make_classification(n_samples=500, n_features=8, n_informative=5, random_state=SEED)),
]


class DataSet:
    def __init__(self, name, kind, x, y):
        order = np.random.default_rng(SEED).permutation(len(y))
        self.name, self.kind = name, kind
        self.x, self.y = np.asarray(x, float)[order], np.asarray(y, float)[order]
        self.ntrain = math.ceil(len(self.y) * 0.75)

    def write_csv(self, path):
        with open(path, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(["Row"] + [f"x{i}" for i in range(self.x.shape[1])] + ["y"])
            for i, (row, y) in enumerate(zip(self.x, self.y)):
                w.writerow([f"r{i}"] + [repr(float(v)) for v in row] + [repr(float(y))])

    @property
    def test_y(self):
        return self.y[self.ntrain:]


# ---- the server -----------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


# One server per configuration: its avlo.env settings beyond the passphrase.
CONFIGS = {
    1: {"AVLO_PLAUSIBILITYCHECK": "1"},
    0: {"AVLO_PLAUSIBILITYCHECK": "0"},
    "xgb": {"AVLO_PLAUSIBILITYCHECK": "0", "AVLO_EXTRAKINDS": "xgboost", "AVLO_SEED": "1"},
    "budget": {"AVLO_PLAUSIBILITYCHECK": "0", "AVLO_EXTRAKINDS": "xgboost", "AVLO_SEED": "1"},
}
# Request keys of a configuration beyond the data set's ("budget": maxseconds, set in main).
REQUEST_KEYS = {}


class Server:
    def __init__(self, binary, workdir, settings):
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        with open(os.path.join(workdir, "avlo.env"), "w") as f:
            f.write("TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\n")
            f.writelines(f"{k}={v}\n" for k, v in settings.items())
        self.port = free_port()
        env = {k: v for k, v in os.environ.items()
               if k not in ("AVLO_IP", "AVLO_PORT", "MODELPASSPHRASE", "TORVADEBUG", "OMP_WAIT_POLICY", *settings)}
        self.out = open(os.path.join(workdir, "avlo.out"), "wb")
        self.proc = subprocess.Popen([binary, "127.0.0.1", str(self.port)], cwd=workdir, env=env,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"server in {workdir} did not start")

    def train(self, csvfile, classify, modelruns, extra=None):
        query = urllib.parse.urlencode({"csvfile": csvfile, "depvar": "y", "modelruns": modelruns,
                                        "classify": 1 if classify else 0, **(extra or {})})
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/training?{query}", timeout=3600) as r:
            body = r.read().decode()
        rest = body.partition("\n")[2]
        if not rest.startswith("{\n"):
            raise RuntimeError(f"training {csvfile} failed: {rest[:300]}")
        return json.loads(rest)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.close()


def predictions(record):
    with open(record["TestResultsFile"]) as f:
        return np.array([float(row["Predicted"]) for row in csv.DictReader(f)])


def score(ds, pred):
    if ds.kind == "reg":
        return r2_score(ds.test_y, pred)
    return accuracy_score(ds.test_y, (pred >= 0.5).astype(float))


# ---- the columns ----------------------------------------------------------------

def scaled_by_text(x, minmax):
    out = np.empty_like(x)
    for c, pair in enumerate(minmax.split(",")):
        lo, hi = (float(v) for v in pair.split(":"))
        out[:, c] = 0.0 if hi == lo else (x[:, c] - lo) / (hi - lo)
    return out


def avlo_column(check):
    def run(ds, ctx):
        record = ctx["records"][check][ds.name]
        ctx.setdefault("chosen", {}).setdefault(ds.name, {})[check] = record["MachineLearningAlgorithm"]
        return score(ds, predictions(record))
    return run


def sklearn_column(ds, ctx):
    minmax = ctx["records"][1][ds.name]["Minmax"]
    xs = scaled_by_text(ds.x, minmax)
    xtr, xte, ytr = xs[:ds.ntrain], xs[ds.ntrain:], ds.y[:ds.ntrain]
    if ds.kind == "reg":
        return score(ds, LinearRegression().fit(xtr, ytr).predict(xte))
    model = LogisticRegression(max_iter=5000).fit(xtr, ytr)
    return score(ds, model.predict_proba(xte)[:, 1])


def flaml_column(ds, ctx):
    from flaml import AutoML
    minmax = ctx["records"][1][ds.name]["Minmax"]
    xs = scaled_by_text(ds.x, minmax)
    xtr, xte, ytr = xs[:ds.ntrain], xs[ds.ntrain:], ds.y[:ds.ntrain]
    automl = AutoML()
    task = "regression" if ds.kind == "reg" else "classification"
    automl.fit(xtr, ytr, task=task, time_budget=ctx["flaml_seconds"], seed=SEED, verbose=0)
    if ds.kind == "reg":
        return score(ds, automl.predict(xte))
    return score(ds, automl.predict_proba(xte)[:, 1])


def time_column(config):
    def run(ds, ctx):
        return ctx["seconds"][config][ds.name]
    return run


COLUMNS = [
    ("avlo check=1", avlo_column(1)),
    ("avlo check=0", avlo_column(0)),
    ("avlo xgb", avlo_column("xgb")),
    ("avlo 10s", avlo_column("budget")),
    ("sklearn linear", sklearn_column),
    ("flaml", flaml_column),
    ("avlo xgb seconds", time_column("xgb")),
    ("avlo 10s seconds", time_column("budget")),
]
# Trailing columns that are times (one decimal; their maximum in the median rows).
TIME_COLUMNS = 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--avlo", required=True)
    ap.add_argument("--modelruns", type=int, default=10)
    ap.add_argument("--flaml-seconds", type=float, default=30)
    ap.add_argument("--budget-seconds", type=int, default=10)
    ap.add_argument("--only", help="comma-separated data set names (default: all)")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE")
    ap.add_argument("--no-flaml", action="store_true")
    args = ap.parse_args()
    extra = dict(item.partition("=")[::2] for item in args.set)
    columns = [c for c in COLUMNS if not (args.no_flaml and c[0] == "flaml")]

    REQUEST_KEYS["budget"] = {"maxseconds": args.budget_seconds}
    work = tempfile.mkdtemp(prefix="avlo-bench-quality.")
    only = set(args.only.split(",")) if args.only else None
    sets = [DataSet(name, kind, *load()) for name, kind, load in DATASETS if not only or name in only]
    servers = {}
    ctx = {"records": {c: {} for c in CONFIGS}, "seconds": {c: {} for c in CONFIGS},
           "flaml_seconds": args.flaml_seconds}
    try:
        for config, settings in CONFIGS.items():
            servers[config] = Server(args.avlo, os.path.join(work, f"config-{config}"), {**settings, **extra})
        for ds in sets:
            for check, srv in servers.items():
                path = os.path.join(srv.workdir, ds.name + ".csv")
                ds.write_csv(path)
                t0 = time.monotonic()
                ctx["records"][check][ds.name] = srv.train(path, ds.kind == "class", args.modelruns,
                                                           REQUEST_KEYS.get(check))
                ctx["seconds"][check][ds.name] = time.monotonic() - t0
                print(f"{ds.name}: trained with {check} in {ctx['seconds'][check][ds.name]:.1f} s", file=sys.stderr)
        rows = []
        for ds in sets:
            rows.append([ds.name, ds.kind, f"{len(ds.y)}x{ds.x.shape[1]}"] + [fn(ds, ctx) for _, fn in columns])
    finally:
        for srv in servers.values():
            srv.stop()
        if args.keep:
            print(f"work folder kept: {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)

    header = ["data set", "task", "rows x inputs"] + [name for name, _ in columns]
    print(f"modelruns={args.modelruns}, 10s: maxseconds={args.budget_seconds}; "
          "regression: test R², classification: test accuracy"
          + "".join(f"; {k}={v}" for k, v in extra.items()))
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    scores = len(columns) - TIME_COLUMNS
    for r in rows:
        print("| " + " | ".join(r[:3] + [f"{v:.3f}" for v in r[3:3 + scores]] +
                                [f"{v:.1f}" for v in r[3 + scores:]]) + " |")
    for task, label in (("reg", "median test R²"), ("class", "median test accuracy")):
        sel = [r for r in rows if r[1] == task]
        if sel:
            medians = [f"{np.median([r[3 + i] for r in sel]):.3f}" for i in range(scores)]
            times = [f"{max(r[3 + scores + i] for r in sel):.1f} (max)" for i in range(TIME_COLUMNS)]
            print(f"| {label} | {task} | | " + " | ".join(medians + times) + " |")
    print("\nkind chosen (check=1 / check=0 / xgb / 10s):")
    for ds in sets:
        chosen = ctx.get("chosen", {}).get(ds.name, {})
        print(f"  {ds.name}: {chosen.get(1)} / {chosen.get(0)} / {chosen.get('xgb')} / {chosen.get('budget')}")


if __name__ == "__main__":
    main()
