"""Training and prediction on the real binary: /training then /hyperpredict."""
import csv
import json
import os
import re
import statistics

import requests

ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=none\nMODELPASSPHRASE=e2e-pass\n"
EXACT_KINDS = {"plant_jsonlrg": "Linear Regression", "plant_jsonlgr": "Linear Gradient",
               "plant_jsongp": "Gradient Program", "plant_jsonrdg": "Ridge Regression",
               "plant_jsonnn": "Neural Networks"}


def plant_csv(rows=16):
    """Noiseless y = 3 + 2a - 5b with a date label column."""
    lines = ["Date,a,Sales,b"]
    ys = []
    for i in range(rows):
        a = 20 + (i * 7) % 11
        b = 1 + (i * 3) % 7
        y = 3 + 2 * a - 5 * b
        ys.append(y)
        lines.append(f"2024-02-{i + 1:02d},{a},{y},{b}")
    return "\n".join(lines) + "\n", ys


def train(server, csvfile, depvar, **extra):
    params = {"csvfile": csvfile, "depvar": depvar, "modelruns": "3", **extra}
    r = requests.get(server.url + "/training", params=params, timeout=120)
    assert r.status_code == 200
    echo, _, rest = r.text.partition("\n")
    return echo, rest


def predict(server, **params):
    return requests.get(server.url + "/hyperpredict", params=params, timeout=30)


def test_training_then_prediction(avlo_server):
    text, ys = plant_csv()
    server = avlo_server(env_text=ENV, files={"plant.csv": text})
    csvfile = str(server.workdir / "plant.csv")
    echo, rest = train(server, csvfile, "sales", modelsearchtuner="150")
    assert echo == ('{"Filename":' + json.dumps(csvfile) + ',"Depvar":"sales","Modelruns":3,"Classify":0,'
                    '"Deploy":0,"Avloremotepath":"","Credsfile":""}')
    record = json.loads(rest)
    # Several kinds fit noiseless linear data exactly; the fixed order on ties picks one.
    model = record["Algo"]
    assert rest.startswith('{\n "Algokey": "plant_json",\n "Algo": "' + model + '",')
    assert model in EXACT_KINDS, model
    assert record["MachineLearningAlgorithm"] == EXACT_KINDS[model]
    assert record["Forecastaccuracy"] == 1
    assert record["HasConstantTerm"] == (1 if model.endswith("lrg") else 0)
    assert record["Fieldnames"] == "Date,a,b"
    models = server.workdir / "models"
    assert record["Fullpathtomodels"] == str(models)
    for name in (model, "plant_json_.info", "plant_json_.ymean", "plant_json_.ystd",
                 "plant_json_predictions.csv"):
        assert (models / name).is_file(), name
    assert (models / "plant_json_.info").read_text() == rest
    train_ys = ys[:12]  # ceil(16 * 0.75)
    assert (models / "plant_json_.ymean").read_text() == f"{statistics.fmean(train_ys):.3f}"
    assert (models / "plant_json_.ystd").read_text() == f"{statistics.pstdev(train_ys):.3f}"
    # The model file is sealed, not the plain coefficient text.
    assert not re.fullmatch(rb"[0-9eE+\-.,]+", (models / model).read_bytes())

    # Fresh inputs, scaled with the recorded min-max text, give 3 + 2a - 5b back
    # (inside the band that the plausibility check lets through unchanged).
    for a, b in ((24, 3), (27.5, 4), (22, 2), (21.25, 1.5)):
        want = 3 + 2 * a - 5 * b
        r = predict(server, algokey="plant_json", inputdata=f"{a},{b}", fullpathtomodels=str(models),
                    islogistic="0", minmax=record["Minmax"])
        assert r.status_code == 200, r.text
        answer = json.loads(r.text)
        assert answer["YMean"] == round(statistics.fmean(train_ys), 3)
        assert answer["YStd"] == round(statistics.pstdev(train_ys), 3)
        assert check_prediction(want, answer["YMean"], answer["YStd"]) == want
        assert answer["Hyperprediction"] == want, (a, b, r.text)
        assert list(answer)[:3] == ["Hyperprediction", "Algokey", "Algo"]
        assert r.text.startswith('{\n "Hyperprediction": ') and r.text.endswith('\n}')

    # Without the y statistics every prediction becomes -999.
    r = predict(server, algokey="plant_json", inputdata="24,3", fullpathtomodels=str(models), minmax=record["Minmax"])
    answer = json.loads(r.text)
    assert answer["Hyperprediction"] == -999 and answer["YMean"] == -999 and answer["YStd"] == -999

    # A doubly encoded comma is decoded a second time.
    r = requests.get(server.url + "/hyperpredict?algokey=plant_json&inputdata=24%252C3&islogistic=1"
                     f"&fullpathtomodels={models}", timeout=30)
    assert json.loads(r.text)["Inputdata"] == "24,3"


def check_prediction(mp, m, s):
    if mp >= 3 * m or mp <= -3 * m:
        return m
    sd = (s / m) * m
    low, high = m - sd - 0.2 * sd, sd + m + 0.2 * sd
    near = (low != 0 and abs(abs(mp - low) / low) <= 0.1) or (high != 0 and abs(abs(mp - high) / high) <= 0.1)
    if mp < low or mp > high:
        return mp if near else m
    return mp


def test_checkprediction_examples(avlo_server):
    """y mean 10, y std 2: 6.9 and 13.5 pass (near a bound), 6.8, 13.7, 30 become 10, 9 passes."""
    # One input, y = x: the prediction is the input itself.
    rows = ["Date,x,y"] + [f"d{i},{v},{v}" for i, v in enumerate([8, 12, 10, 9, 11, 10, 7, 13, 9.5, 10.5, 12, 8])]
    server = avlo_server(env_text=ENV, files={"id.csv": "\n".join(rows) + "\n"})
    _, rest = train(server, str(server.workdir / "id.csv"), "y")
    record = json.loads(rest)
    assert record["Algo"][len("id_json"):] in ("lrg", "lgr", "rdg", "gp", "gb", "nn")
    models = server.workdir / "models"
    (models / "id_json_.ymean").write_text("10")
    (models / "id_json_.ystd").write_text("2")
    for given, want in ((6.9, 6.9), (13.5, 13.5), (6.8, 10), (13.7, 10), (30, 10), (9, 9)):
        r = predict(server, algokey="id_json", inputdata=str(given), fullpathtomodels=str(models), islogistic="0",
                    minmax=record["Minmax"])
        assert json.loads(r.text)["Hyperprediction"] == want, (given, r.text)


def test_missing_dependent_column(avlo_server):
    text, _ = plant_csv()
    server = avlo_server(env_text=ENV, files={"plant.csv": text})
    echo, rest = train(server, str(server.workdir / "plant.csv"), "nothere")
    assert json.loads(echo)["Depvar"] == "nothere"
    assert rest == "{Error: No data - check if dependent variable exists.}"


def test_prediction_stops(avlo_server):
    server = avlo_server(env_text=ENV)
    # Bad integer: 400 with the text twice.
    r = predict(server, algokey="x_json", usedeploy="abc")
    assert r.status_code == 400
    first, _, second = r.text.partition("\n")
    assert first and first == second
    # Unknown algorithm: an empty 200.
    r = predict(server, algokey="nothing_json", fullpathtomodels=str(server.workdir / "models"), islogistic="1")
    assert r.status_code == 200 and r.text == ""


def test_prediction_inputs_must_fit_the_model(avlo_server):
    """Inputs that do not match the model answer an error naming the fault, never a number."""
    text, _ = plant_csv()
    server = avlo_server(env_text=ENV, files={"plant.csv": text})
    record = json.loads(train(server, str(server.workdir / "plant.csv"), "sales")[1])
    models = str(server.workdir / "models")
    mm = record["Minmax"]
    model = record["Algo"]
    cases = (
        ("24", mm, f"{{Error: inputdata holds 1 values but the model {model} takes 2 inputs}}"),
        ("24,3,1", mm, f"{{Error: inputdata holds 3 values but the model {model} takes 2 inputs}}"),
        ("24,x", mm, '{Error: inputdata value 2 ("x") is not a finite number}'),
        ("24,nan", mm, '{Error: inputdata value 2 ("nan") is not a finite number}'),
        ("", mm, f"{{Error: inputdata holds 0 values but the model {model} takes 2 inputs}}"),
        ("24,3", mm.split(",")[0], "{Error: minmax holds 1 min:max pairs but inputdata holds 2 values; "
                                    "send the record's Minmax text, or none for unscaled inputs}"),
        ("24,3", "1:2,a:b", '{Error: minmax pair 2 ("a:b") is not min:max}'),
    )
    for inputdata, minmax, want in cases:
        r = predict(server, algokey="plant_json", inputdata=inputdata, fullpathtomodels=models, islogistic="0",
                    minmax=minmax)
        assert r.status_code == 200 and r.text == want, (inputdata, minmax, r.text)
    assert "ERROR [hyperpredict inputdata holds 1 values" in server.stdout()
    # Blanks around values are allowed, and an empty min-max text still means unscaled inputs.
    r = predict(server, algokey="plant_json", inputdata="24, 3", fullpathtomodels=models, islogistic="0",
                minmax=mm)
    assert json.loads(r.text)["Hyperprediction"] == 3 + 2 * 24 - 5 * 3
    r = predict(server, algokey="plant_json", inputdata="0.5,0.5", fullpathtomodels=models, islogistic="1")
    assert json.loads(r.text)["Hyperprediction"] == -999


def ramp_csv():
    """y = x on 16 rows: training rows 1..12 (mean 6.5), test rows 20..23 far above it."""
    xs = list(range(1, 13)) + [20, 21, 22, 23]
    return "Date,x,y\n" + "".join(f"d{i},{x},{x}\n" for i, x in enumerate(xs))


def predicted_column(server):
    with open(server.workdir / "models" / "ramp_json_predictions.csv") as f:
        return [float(row["Predicted"]) for row in csv.DictReader(f)]


def test_plausibility_check_switch(avlo_server):
    """AVLO_PLAUSIBILITYCHECK=0 keeps the models' own predictions in the predictions file and the answers."""
    on = avlo_server(env_text=ENV, files={"ramp.csv": ramp_csv()})
    off = avlo_server(env_text=ENV + "AVLO_PLAUSIBILITYCHECK=0\n", files={"ramp.csv": ramp_csv()})
    records = {}
    for server in (on, off):
        _, rest = train(server, str(server.workdir / "ramp.csv"), "y")
        records[server.port] = json.loads(rest)
        assert records[server.port]["Forecastaccuracy"] == 1, rest
    # Training mean 6.5, deviation 3.452: 20 and above are further from the mean than the mean itself.
    assert predicted_column(on) == [6.5] * 4
    assert all(abs(p - x) < 0.05 for p, x in zip(predicted_column(off), (20, 21, 22, 23))), predicted_column(off)
    for server, want in ((on, 6.5), (off, 30)):
        models = server.workdir / "models"
        r = predict(server, algokey="ramp_json", inputdata="30", fullpathtomodels=str(models), islogistic="0",
                    minmax=records[server.port]["Minmax"])
        answer = json.loads(r.text)
        assert abs(answer["Hyperprediction"] - want) < 0.05, r.text
        assert answer["YMean"] == 6.5 and answer["YStd"] == 3.452
        # Unread statistics still answer -999.
        r = predict(server, algokey="ramp_json", inputdata="30", fullpathtomodels=str(models), islogistic="1",
                    minmax=records[server.port]["Minmax"])
        assert json.loads(r.text)["Hyperprediction"] == -999


def test_bad_data_and_requests_are_refused_at_once(avlo_server):
    text, _ = plant_csv()
    lines = text.splitlines()
    lines[5] = lines[5].split(",", 1)[0] + ",nan," + lines[5].split(",", 2)[2]
    server = avlo_server(env_text=ENV + "AVLO_MAXMODELRUNS=50\n",
                         files={"plant.csv": text, "nan.csv": "\n".join(lines) + "\n"})
    _, rest = train(server, str(server.workdir / "nan.csv"), "sales")
    assert rest == '{Error: CSV line 6, field 2: "nan" is not a finite number}'
    fifo = server.workdir / "pipe.csv"
    os.mkfifo(fifo)
    for classify in ("0", "1"):
        _, rest = train(server, str(fifo), "sales", classify=classify)
        assert rest == f"{{Error: csvfile {fifo} is a FIFO, not a regular file}}", rest
        _, rest = train(server, str(server.workdir), "sales", classify=classify)
        assert rest == f"{{Error: csvfile {server.workdir} is a folder, not a regular file}}", rest
        _, rest = train(server, str(server.workdir / "plant.csv"), "sales", modelruns="51", classify=classify)
        assert rest == "{Error: modelruns 51 is above the limit of 50 (AVLO_MAXMODELRUNS)}", rest
    _, rest = train(server, "/dev/zero", "sales")
    assert rest == "{Error: csvfile /dev/zero is a character device, not a regular file}"
