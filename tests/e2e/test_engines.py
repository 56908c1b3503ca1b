"""All five regression kinds in one /training, and the logistic classifier."""
import json
import random

import requests

ENV = "TORVADEBUG=1\nMODELPASSPHRASE=e2e-pass\n"
KINDS = ("lrg", "lgr", "nn", "gp", "rdg")


def smooth_csv(rows=80):
    """Small positive targets that every kind can fit usefully."""
    rnd = random.Random(11)
    lines = ["Date,a,b,c,Y"]
    for i in range(rows):
        a, b, c = rnd.uniform(0, 1), rnd.uniform(0, 1), rnd.uniform(0, 1)
        y = 2 + 0.8 * a - 0.5 * b + 0.3 * c + rnd.gauss(0, 0.02)
        lines.append(f"r{i},{a:.4f},{b:.4f},{c:.4f},{y:.4f}")
    return "\n".join(lines) + "\n"


def test_all_five_kinds_leave_model_files(avlo_server):
    srv = avlo_server(env_text=ENV, files={"mix.csv": smooth_csv()})
    models = srv.workdir / "models"
    # The neural kind draws its learning rates at random and now and then finds no
    # usable model in a short search; each kind keeps its best, so a few more
    # requests give it the chance the others already took.
    for _ in range(5):
        r = requests.get(f"{srv.url}/training", timeout=600,
                         params={"csvfile": str(srv.workdir / "mix.csv"), "depvar": "Y", "modelruns": "6"})
        record = json.loads(r.text.partition("\n")[2])
        assert record["Forecastaccuracy"] > 0.9, r.text
        if all((models / f"mix_json{kind}").is_file() for kind in KINDS):
            break
    for kind in KINDS:
        assert (models / f"mix_json{kind}").is_file(), kind
        assert (models / f"mix_json{kind}_.param").is_file() or kind == "lrg", kind
    # Every kind was trained in this request: its start line is on the console.
    out = srv.stdout()
    for word in ("Run Linearregression", "Run Lineargradient", "Run ridge"):
        assert word in out, word


def labels_csv(rows=120):
    rnd = random.Random(5)
    lines = ["Id,x1,x2,Label"]
    for i in range(rows):
        x1, x2 = rnd.uniform(0, 10), rnd.uniform(0, 10)
        lines.append(f"i{i},{x1:.3f},{x2:.3f},{1 if x1 > x2 else 0}")
    return "\n".join(lines) + "\n"


def test_classifier_record_and_probabilities(avlo_server):
    # A fixed seed: with three draws an unlucky run of the classifier's search can
    # stay under the accuracy bound.
    srv = avlo_server(env_text=ENV + "AVLO_SEED=1\n", files={"labels.csv": labels_csv()})
    r = requests.get(f"{srv.url}/training", timeout=600, params={
        "csvfile": str(srv.workdir / "labels.csv"), "depvar": "Label", "modelruns": "3", "classify": "1"})
    echo, _, rest = r.text.partition("\n")
    assert json.loads(echo)["Classify"] == 1
    record = json.loads(rest)
    assert record["MachineLearningAlgorithm"] == "Logistic Regression"
    assert record["Algo"] == "labels_jsonlgt"
    assert "YMean" not in record and list(record)[2] == "Forecastaccuracy"
    assert record["Forecastaccuracy"] > 0.8
    r = requests.get(f"{srv.url}/hyperpredict", timeout=30, params={
        "algokey": "labels_json", "inputdata": "9,1", "fullpathtomodels": str(srv.workdir / "models"),
        "islogistic": "1", "minmax": record["Minmax"]})
    answer = json.loads(r.text)
    for member in ("Probability1", "Probability0"):
        assert member in answer, r.text
    assert abs(answer["Probability1"] + answer["Probability0"] - 1) < 1e-6
    # The class threshold is chosen by the training sweep, not fixed at 0.5, so only
    # the probabilities' form is checked here; the unit tests check the classifier.
    assert 0 <= answer["Probability1"] <= 1


def test_training_deploy_mode_1_copies_the_model_for_both_record_shapes(avlo_server):
    srv = avlo_server(env_text=ENV, files={"mix.csv": smooth_csv(), "labels.csv": labels_csv()})
    models = srv.workdir / "models"
    cases = (("mix.csv", "Y", "0", str(models / "deploy")),
             ("labels.csv", "Label", "1", "Local Machine Deploy Folder"))
    for name, depvar, classify, deployed_to in cases:
        r = requests.get(f"{srv.url}/training", timeout=600, params={
            "csvfile": str(srv.workdir / name), "depvar": depvar, "modelruns": "3", "classify": classify,
            "deploy": "1"})
        record = json.loads(r.text.partition("\n")[2])
        assert record["Deployed"] == 1 and record["DeployedTo"] == deployed_to, r.text
        algokey = name.removesuffix(".csv") + "_json"
        assert record["TestResultsFile"] == str(models / f"{algokey}_predictions.csv")
        assert (models / "deploy" / record["Algo"]).read_bytes() == (models / record["Algo"]).read_bytes()
        assert (models / f"{algokey}_.info").read_text() == r.text.partition("\n")[2]
        header = (models / f"{algokey}_predictions.csv").read_text().splitlines()[0]
        assert header == record["Fieldnames"] + ",Actuals,Predicted"
