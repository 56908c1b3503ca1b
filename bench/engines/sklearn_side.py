"""Reference side of the engines benchmark: scikit-learn (and gplearn for the
evolved-program kind) on the training and test rows that engines_bench wrote.

    python sklearn_side.py <outdir> [repeats]

Inputs are the same scaled rows our kinds see. Only fit() is timed (wall,
perf_counter); the best of `repeats` fits is reported, plus 25 fits in a row
for the models that are quick enough, as our kinds fit 25 candidates per Run.
Prints one JSON line per model.
"""
import json
import sys
import time
import warnings

import numpy as np
import sklearn
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge, SGDRegressor
from sklearn.metrics import accuracy_score, r2_score
from sklearn.neural_network import MLPRegressor

try:
    from gplearn.genetic import SymbolicRegressor
except ImportError:  # the evolved-program row is left out
    SymbolicRegressor = None


def load(path):
    a = np.loadtxt(path, delimiter=",", skiprows=1)
    return a[:, :-1], a[:, -1]


def timed_fit(make, x, y):
    model = make()
    t0 = time.perf_counter()
    model.fit(x, y)
    return model, time.perf_counter() - t0


def main():
    out = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    xr, yr = load(f"{out}/reg_train.csv")
    xrt, yrt = load(f"{out}/reg_test.csv")
    xc, yc = load(f"{out}/class_train.csv")
    xct, yct = load(f"{out}/class_test.csv")

    # kind, model name, settings text, factory, classifier?, 25 fits timed?
    models = [
        ("linreg", "LinearRegression", "defaults", LinearRegression, False, True),
        ("lingradient", "SGDRegressor", "defaults, random_state=0", lambda: SGDRegressor(random_state=0), False, True),
        ("nn", "MLPRegressor", "defaults, max_iter=5000, random_state=0",
         lambda: MLPRegressor(max_iter=5000, random_state=0), False, False),
        ("ridge", "Ridge", "defaults (alpha=1)", Ridge, False, True),
        # our ridge kind fits no constant term: the same form on the reference side
        ("ridge", "Ridge, no intercept", "fit_intercept=False (alpha=1)",
         lambda: Ridge(fit_intercept=False), False, True),
        ("lgt", "LogisticRegression", "defaults (C=1, lbfgs)", LogisticRegression, True, True),
    ]
    if SymbolicRegressor is not None:
        models.insert(3, ("xp", "gplearn SymbolicRegressor", "defaults, random_state=0",
                          lambda: SymbolicRegressor(random_state=0), False, False))

    for kind, name, settings, make, classify, times25 in models:
        x, y, xt, yt = (xc, yc, xct, yct) if classify else (xr, yr, xrt, yrt)
        fits = []
        warned = False
        for _ in range(repeats):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always", ConvergenceWarning)
                model, secs = timed_fit(make, x, y)
            warned |= any(issubclass(w.category, ConvergenceWarning) for w in caught)
            fits.append(secs)
        pred = model.predict(xt)
        metric = accuracy_score(yt, pred) if classify else r2_score(yt, pred)
        row = {
            "kind": kind,
            "model": name,
            "settings": settings,
            "metric": "test_accuracy" if classify else "test_r2",
            "value": float(metric),
            "fit_s": fits,
            "min_fit_s": min(fits),
            "converged": not warned,
        }
        if hasattr(model, "n_iter_"):
            row["n_iter"] = [int(v) for v in np.asarray(model.n_iter_).ravel() if v is not None]
        if times25:
            t0 = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", ConvergenceWarning)
                for _ in range(25):
                    make().fit(x, y)
            row["fit25_s"] = time.perf_counter() - t0
        print(json.dumps(row), flush=True)
    print(json.dumps({"versions": {"sklearn": sklearn.__version__, "numpy": np.__version__}}), flush=True)


if __name__ == "__main__":
    main()
