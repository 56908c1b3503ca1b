"""Opt-in boosted trees (AVLO_EXTRAKINDS=xgboost): the sixth regression kind and the
boosted-tree classifier, against the five kinds and the logistic classifier."""
import csv
import json
import math
import random

import requests

BASE_ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=none\nMODELPASSPHRASE=e2e-pass\nAVLO_SEED=7\nAVLO_PLAUSIBILITYCHECK=0\n"
ON_ENV = BASE_ENV + "AVLO_EXTRAKINDS=xgboost\n"


def friedman_csv(rows=400):
    """Noiseless y = 10 sin(pi a b) + 20 (c - 0.5)^2 + 10 d."""
    rnd = random.Random(11)
    lines = ["Id,a,b,c,d,y"]
    for i in range(rows):
        a, b, c, d = (round(rnd.random(), 4) for _ in range(4))
        y = 10 * math.sin(math.pi * a * b) + 20 * (c - 0.5) ** 2 + 10 * d
        lines.append(f"r{i},{a},{b},{c},{d},{y:.6f}")
    return "\n".join(lines) + "\n"


def ring_csv(rows=600):
    """Class 1 inside a ring around the centre: no straight boundary separates it."""
    rnd = random.Random(3)
    lines = ["Id,x1,x2,Label"]
    for i in range(rows):
        x1, x2 = round(rnd.random(), 4), round(rnd.random(), 4)
        r = math.hypot(x1 - 0.5, x2 - 0.5)
        lines.append(f"i{i},{x1},{x2},{1 if 0.2 < r < 0.4 else 0}")
    return "\n".join(lines) + "\n"


def train(srv, name, depvar, **extra):
    r = requests.get(f"{srv.url}/training", timeout=600, params={
        "csvfile": str(srv.workdir / name), "depvar": depvar, "modelruns": "5", **extra})
    assert r.status_code == 200
    _, _, rest = r.text.partition("\n")
    assert rest.startswith("{\n"), rest
    return json.loads(rest)


def remembered_score(path):
    """The score member of a parameter file ("...,mape,<score>" on its first line)."""
    first = path.read_text().splitlines()[0].split(",")
    return float(first[first.index("mape") + 1])


def test_boosted_kind_wins_on_nonlinear_data_and_predicts_as_its_file(avlo_server):
    srv = avlo_server(env_text=ON_ENV, files={"f.csv": friedman_csv()})
    record = train(srv, "f.csv", "y")
    models = srv.workdir / "models"
    assert record["Algo"] == "f_jsonxgb"
    assert record["MachineLearningAlgorithm"] == "Boosted Trees"
    assert "," not in record["ParameterEstimates"] and "depth=" in record["ParameterEstimates"]
    assert record["HasConstantTerm"] == 0
    ours = remembered_score(models / "f_jsonxgb_.param")
    for other in ("f_jsonrdg", "f_jsonlgr"):  # the linear kinds that remember a score
        assert ours > remembered_score(models / f"{other}_.param"), other
    assert record["Forecastaccuracy"] == round(ours, 3)

    # "/hyperpredict" answers what the predictions file holds for the same rows.
    with open(models / "f_json_predictions.csv") as fh:
        rows = list(csv.reader(fh))
    header = rows[0]
    pred_col = len(header) - 1
    checked = 0
    for row in rows[1:21]:
        inputs = ",".join(row[1:5])
        r = requests.get(f"{srv.url}/hyperpredict", timeout=30, params={
            "algokey": "f_json", "inputdata": inputs, "fullpathtomodels": str(models), "islogistic": "0",
            "minmax": record["Minmax"]})
        answer = json.loads(r.text)
        assert abs(answer["Hyperprediction"] - float(row[pred_col])) < 0.0005, (row, r.text)
        checked += 1
    assert checked == 20


def test_setting_off_leaves_no_boosted_files(avlo_server):
    srv = avlo_server(env_text=BASE_ENV, files={"f.csv": friedman_csv(120)})
    record = train(srv, "f.csv", "y")
    assert "xgb" not in record["Algo"] and record["MachineLearningAlgorithm"] != "Boosted Trees"
    assert not [p.name for p in (srv.workdir / "models").iterdir() if "xg" in p.name]
    assert "boosted" not in srv.stdout().lower()


def test_boosted_classifier_beats_logistic_on_a_ring(avlo_server):
    srv = avlo_server(env_text=ON_ENV, files={"ring.csv": ring_csv()})
    record = train(srv, "ring.csv", "Label", classify="1")
    models = srv.workdir / "models"
    assert record["Algo"] == "ring_jsonxgc", srv.stdout()[-3000:]
    assert record["MachineLearningAlgorithm"] == "Boosted Trees"
    logistic = float((models / "ring_jsonlgt_.param").read_text().splitlines()[0].split(",")[1])
    assert record["Forecastaccuracy"] > logistic + 0.1
    for inputs, label in (("0.5,0.8", 1), ("0.5,0.5", 0), ("0.02,0.02", 0)):
        r = requests.get(f"{srv.url}/hyperpredict", timeout=30, params={
            "algokey": "ring_json", "inputdata": inputs, "fullpathtomodels": str(models), "islogistic": "1",
            "minmax": record["Minmax"]})
        answer = json.loads(r.text)
        assert set(answer) >= {"Probability1", "Probability0"}, r.text
        assert (answer["Probability1"] >= 0.5) == (label == 1), (inputs, r.text)


def test_optimizer_batches_boosted_predictions_like_hyperpredict(avlo_server):
    srv = avlo_server(env_text=ON_ENV, files={"f.csv": friedman_csv()})
    record = train(srv, "f.csv", "y")
    assert record["Algo"] == "f_jsonxgb"
    r = requests.get(f"{srv.url}/avlooptimize", timeout=300,
                     params={"algokey": "f_json", "constraints": "Best", "ismin": "0"})
    answer = json.loads(r.text)
    opt = answer["OptimizedValues"]
    best = {k: v for d in opt["OptimalValues"] for k, v in d.items()}
    # The maximum of the formula is 25 (a b = 1/2, c at an end, d = 1).
    assert opt["ObjectiveFunctionValue"] > 20 and best["d"] > 0.8, r.text
    # Each candidate was predicted in one batch; one row through "/hyperpredict" agrees.
    inputs = ",".join(str(best[k]) for k in ("a", "b", "c", "d"))
    h = requests.get(f"{srv.url}/hyperpredict", timeout=30, params={
        "algokey": "f_json", "inputdata": inputs, "fullpathtomodels": str(srv.workdir / "models"),
        "islogistic": "0", "minmax": record["Minmax"]})
    assert json.loads(h.text)["Hyperprediction"] == opt["ObjectiveFunctionValue"], (inputs, h.text)
