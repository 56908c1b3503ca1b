"""The "kinds" and "maxseconds" keys of /training and their settings AVLO_KINDS and AVLO_MAXSECONDS."""
import json
import random
import time

import requests

ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=none\nMODELPASSPHRASE=e2e-pass\nAVLO_SEED=7\n"
SUFFIXES = ("_jsonlrg", "_jsonlgr", "_jsonnn", "_jsongp", "_jsonrdg")


def noisy_csv(rows, seed=3):
    """y = 4 + 2a - 3b + a*b + noise on rows of two inputs (the first column labels the row)."""
    rnd = random.Random(seed)
    lines = ["Row,a,b,y"]
    for i in range(rows):
        a, b = rnd.uniform(0, 10), rnd.uniform(0, 5)
        lines.append(f"r{i},{a:.4f},{b:.4f},{4 + 2 * a - 3 * b + a * b + rnd.gauss(0, 1):.4f}")
    return "\n".join(lines) + "\n"


def labels_csv(rows, seed=5):
    rnd = random.Random(seed)
    lines = ["Row,a,b,label"]
    for i in range(rows):
        a, b = rnd.uniform(0, 1), rnd.uniform(0, 1)
        lines.append(f"r{i},{a:.4f},{b:.4f},{1 if a - b + rnd.gauss(0, 0.1) > 0 else 0}")
    return "\n".join(lines) + "\n"


def training(server, **params):
    r = requests.get(server.url + "/training", params=params, timeout=600)
    return r


def echo_of(server, csvfile, depvar, modelruns, classify="0"):
    return ('{"Filename":' + json.dumps(csvfile) + f',"Depvar":"{depvar}","Modelruns":{modelruns},'
            f'"Classify":{classify},"Deploy":0,"Avloremotepath":"","Credsfile":""}}')


def model_files(server, base):
    return sorted(p.name for p in (server.workdir / "models").iterdir() if p.name.startswith(base + "_json"))


def test_kinds_trains_only_the_named_kinds(avlo_server):
    server = avlo_server(env_text=ENV, files={"sales.csv": noisy_csv(120)})
    csvfile = str(server.workdir / "sales.csv")
    r = training(server, csvfile=csvfile, depvar="y", modelruns="3", kinds="linreg, ridge")
    assert r.status_code == 200, r.text
    echo, _, rest = r.text.partition("\n")
    assert echo == echo_of(server, csvfile, "y", 3)
    record = json.loads(rest)
    assert record["Algo"] in ("sales_jsonlrg", "sales_jsonrdg"), record["Algo"]
    assert record["MachineLearningAlgorithm"] in ("Linear Regression", "Ridge Regression")
    assert record["Forecastaccuracy"] > 0.5
    files = model_files(server, "sales")
    # The chosen kinds' models and parameter files, and the record's files; nothing of the others.
    assert "sales_jsonlrg" in files and "sales_jsonrdg" in files and "sales_jsonrdg_.param" in files
    assert {"sales_json_.info", "sales_json_.ymean", "sales_json_.ystd", "sales_json_predictions.csv"} <= set(files)
    for name in files:
        assert not any(name.startswith("sales" + s) for s in ("_jsonlgr", "_jsonnn", "_jsongp", "_jsongb")), files
    assert (server.workdir / "models" / "sales_json_.info").read_text() == rest
    out = server.stdout()
    assert "Run ridge" in out and "Run neuralavlo" not in out and "Run Lineargradient" not in out

    # A prediction from the chosen model answers as after any training.
    r = requests.get(server.url + "/hyperpredict", timeout=30,
                     params={"algokey": "sales_json", "inputdata": "5,2", "islogistic": "0",
                             "fullpathtomodels": str(server.workdir / "models"), "minmax": record["Minmax"]})
    assert r.status_code == 200 and json.loads(r.text)["Hyperprediction"] != 0, r.text


def test_kinds_errors_and_the_classifier(avlo_server):
    server = avlo_server(env_text=ENV, files={"sales.csv": noisy_csv(60), "labels.csv": labels_csv(80)})
    csvfile = str(server.workdir / "sales.csv")
    for kinds, classify, words in (
            ("linreg,forest", "0", '"forest" is not a model kind'),
            ("lgt", "0", '"lgt" is not a kind a training without classify=1 trains'),
            ("ridge", "1", '"ridge" is not a kind a training with classify=1 trains'),
            ("xgb", "0", '"xgb" trains only when AVLO_EXTRAKINDS names xgboost')):
        r = training(server, csvfile=csvfile, depvar="y", kinds=kinds, classify=classify)
        assert r.status_code == 400, r.text
        assert r.text.startswith("kinds: ") and words in r.text, r.text
    r = training(server, csvfile=csvfile, depvar="y", maxseconds="-1")
    assert r.status_code == 400 and "maxseconds" in r.text, r.text
    assert not (server.workdir / "models").exists() or not model_files(server, "sales")

    labels = str(server.workdir / "labels.csv")
    r = training(server, csvfile=labels, depvar="label", modelruns="5", classify="1", kinds="lgt", maxseconds="30")
    assert r.status_code == 200, r.text
    echo, _, rest = r.text.partition("\n")
    assert echo == echo_of(server, labels, "label", 5, classify="1")
    record = json.loads(rest)
    assert record["Algo"] == "labels_jsonlgt" and record["MachineLearningAlgorithm"] == "Logistic Regression"


def test_kinds_setting(avlo_server):
    server = avlo_server(env_text=ENV + "AVLO_KINDS=ridge,lgt,forest\n", files={"sales.csv": noisy_csv(60)})
    assert 'AVLO_KINDS names "forest", which is not a model kind' in server.stdout()
    r = training(server, csvfile=str(server.workdir / "sales.csv"), depvar="y", modelruns="2")
    assert r.status_code == 200, r.text
    record = json.loads(r.text.partition("\n")[2])
    assert record["Algo"] == "sales_jsonrdg"
    assert [n for n in model_files(server, "sales") if n.startswith(tuple("sales" + s for s in SUFFIXES))] == [
        "sales_jsonrdg", "sales_jsonrdg_.param"]


# The reply comes within the budget plus a second on a machine with a core to spare
# (2.2 s measured for a 2-second budget); the training runs in the idle scheduling
# class, so on a saturated machine (load 20 on two cores: 12.6 s) it waits for a
# core. The bound below keeps that margin; untimed, these trainings take minutes.
MARGIN = 12


def long_training_within(server, **params):
    """Asks a training far longer than its budget; answers the reply and its time in seconds."""
    start = time.monotonic()
    r = training(server, **params)
    return r, time.monotonic() - start


def test_maxseconds_answers_within_the_budget(avlo_server):
    server = avlo_server(env_text=ENV, files={"sales.csv": noisy_csv(400)})
    csvfile = str(server.workdir / "sales.csv")
    # 2000 candidates of every kind take minutes.
    r, took = long_training_within(server, csvfile=csvfile, depvar="y", modelruns="2000", maxseconds="2")
    assert r.status_code == 200, r.text
    assert took < 2 + MARGIN, took
    echo, _, rest = r.text.partition("\n")
    assert echo == echo_of(server, csvfile, "y", 2000)
    record = json.loads(rest)
    assert record["Algokey"] == "sales_json" and record["Algo"].startswith("sales_json")
    assert (server.workdir / "models" / record["Algo"]).is_file()
    assert (server.workdir / "models" / "sales_json_.info").read_text() == rest
    assert "Runallxp the time budget ran out" in server.stdout()


def test_maxseconds_setting_and_the_classifier(avlo_server):
    server = avlo_server(env_text=ENV + "AVLO_MAXSECONDS=2\n",
                         files={"sales.csv": noisy_csv(400), "labels.csv": labels_csv(3000)})
    r, took = long_training_within(server, csvfile=str(server.workdir / "sales.csv"), depvar="y",
                                   modelruns="2000")
    assert r.status_code == 200 and took < 2 + MARGIN, (took, r.text)
    assert json.loads(r.text.partition("\n")[2])["Algokey"] == "sales_json"

    # 10000 logistic candidates on 2250 rows take minutes.
    r, took = long_training_within(server, csvfile=str(server.workdir / "labels.csv"), depvar="label",
                                   modelruns="10000", classify="1", maxseconds="2")
    assert r.status_code == 200 and took < 2 + MARGIN, (took, r.text)
    record = json.loads(r.text.partition("\n")[2])
    assert record["Algo"] == "labels_jsonlgt"
