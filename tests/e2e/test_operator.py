"""What an operator reads beside the replies: a training's leaderboard and progress, the metrics."""
import csv
import json
import math
import pathlib
import threading

import requests

from conftest import wait_until

ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=none\nMODELPASSPHRASE=e2e-pass\nAVLO_SEED=7\n"
SAMPLE = (pathlib.Path(__file__).resolve().parents[2] / "samples" / "sales.csv").read_text()
ENTRY_KEYS = ["kind", "short", "candidate", "settings", "accuracy", "r2", "testaccuracy", "seconds", "kept", "won",
              "failure"]


def train(server, csvfile, depvar, **extra):
    params = {"csvfile": csvfile, "depvar": depvar, "modelruns": "3", **extra}
    r = requests.get(server.url + "/training", params=params, timeout=1200)
    assert r.status_code == 200
    return json.loads(r.text.partition("\n")[2])


def get(server, path, **params):
    r = requests.get(server.url + path, params=params, timeout=30)
    assert r.status_code == 200
    return r


def r_squared(actual, predicted):
    mean = sum(actual) / len(actual)
    res = sum((a - p) ** 2 for a, p in zip(actual, predicted))
    tot = sum((a - mean) ** 2 for a in actual)
    return 1 - res / tot


def test_regression_leaderboard_lists_every_candidate_and_the_winner(avlo_server):
    server = avlo_server(env_text=ENV, files={"sales.csv": SAMPLE})
    record = train(server, str(server.workdir / "sales.csv"), "Sales")
    path = server.workdir / "models" / "sales_json_leaderboard.json"
    board = json.loads(path.read_text())
    assert get(server, "/leaderboard", algokey="sales_json").json() == board
    assert board["algokey"] == "sales_json" and board["task"] == "regression"
    entries = board["entries"]
    assert all(list(e) == ENTRY_KEYS for e in entries)
    by_kind = {}
    for e in entries:
        by_kind.setdefault(e["short"], []).append(e["candidate"])
    # A first training: no stored models, linear regression fits once, the searching kinds three times.
    assert by_kind == {"linreg": [1], "lingradient": [1, 2, 3], "nn": [1, 2, 3], "xp": [1, 2, 3],
                       "ridge": [1, 2, 3]}, by_kind
    for e in entries:
        assert e["testaccuracy"] is None and e["failure"] is None and e["seconds"] >= 0
        assert e["r2"] is None or e["r2"] <= 1
        # No-model marks never show as scores: such a candidate has none.
        assert e["accuracy"] is None or e["accuracy"] > -99999
    kept = [e["short"] for e in entries if e["kept"]]
    # A kind holds at most one candidate: its best, when it was worth storing (the neural kind finds no
    # usable model for targets in the hundreds); the linear kinds always store theirs.
    assert len(kept) == len(set(kept)) and {"linreg", "ridge", "lingradient"} <= set(kept), kept
    if "nn" not in kept:  # its best candidate was no model: none of them has a score
        assert all(e["accuracy"] is None for e in entries if e["short"] == "nn")
    won = [e for e in entries if e["won"]]
    assert len(won) == 1 and won[0]["kept"]
    assert won[0]["kind"] == record["MachineLearningAlgorithm"]
    assert round(won[0]["accuracy"], 3) == record["Forecastaccuracy"]
    assert won[0]["settings"] == record["ParameterEstimates"] or won[0]["short"] == "linreg"
    # The winner's R² is the one of the predictions file, which holds the same model's test predictions.
    with open(record["TestResultsFile"]) as f:
        rows = list(csv.reader(f))
    actual = [float(r[-2]) for r in rows[1:]]
    predicted = [float(r[-1]) for r in rows[1:]]
    assert math.isclose(won[0]["r2"], r_squared(actual, predicted), abs_tol=2e-3)

    # A second training re-scores the stored models first: candidate 0 of every searching kind.
    train(server, str(server.workdir / "sales.csv"), "Sales", modelruns="2")
    again = get(server, "/leaderboard", algokey="sales_json").json()["entries"]
    stored = sorted(e["short"] for e in again if e["candidate"] == 0)
    assert stored == sorted(kept), (stored, kept)
    assert sum(e["won"] for e in again) == 1


def test_classifier_leaderboard_has_test_accuracy(avlo_server):
    lines = ["Date,a,b,Label"] + [f"2024-01-{i % 28 + 1:02d},{i},{(i * 7) % 13},{int(i + (i * 7) % 13 > 25)}"
                                  for i in range(40)]
    server = avlo_server(env_text=ENV, files={"cls.csv": "\n".join(lines) + "\n"})
    train(server, str(server.workdir / "cls.csv"), "Label", classify="1")
    board = get(server, "/leaderboard", algokey="cls_json").json()
    assert board["task"] == "classifier"
    entries = board["entries"]
    assert [e["candidate"] for e in entries] == [1, 2, 3] and {e["short"] for e in entries} == {"lgt"}
    for e in entries:
        assert e["r2"] is None and 0 <= e["testaccuracy"] <= 1 and 0 <= e["accuracy"] <= 1
    assert sum(e["won"] for e in entries) == 1


def test_unknown_or_unsafe_keys(avlo_server):
    server = avlo_server(env_text=ENV)
    for key in ("nothing_json", "../avlo", ""):
        assert get(server, "/leaderboard", algokey=key).text == "{Error:Key not found}"
    assert get(server, "/trainingstatus", algokey="nothing_json").json() == {
        "algokey": "nothing_json", "state": "none", "elapsed": None, "best": None, "kinds": []}
    # None of the operator's endpoints makes the server busy.
    get(server, "/metrics")
    assert requests.get(server.url + "/areyoubusy", timeout=10).text.startswith("avlo,no,")


def test_training_status_while_running_and_after(avlo_server):
    server = avlo_server(env_text=ENV, files={"sales.csv": SAMPLE})
    done = {}
    t = threading.Thread(target=lambda: done.setdefault(
        "record", train(server, str(server.workdir / "sales.csv"), "Sales", modelruns="12")))
    t.start()
    running = wait_until(lambda: (s := get(server, "/trainingstatus", algokey="sales_json").json())["state"] ==
                         "running" and s, timeout=300, step=0.02)
    t.join()  # trainings run in the idle class: on a busy machine they take minutes
    assert running, "the training was never seen running"
    assert running["elapsed"] >= 0 and all(0 <= k["candidate"] <= k["of"] for k in running["kinds"])
    final = get(server, "/trainingstatus", algokey="sales_json").json()
    assert final["state"] == "done" and final["elapsed"] >= running["elapsed"]
    kinds = {k["short"]: k for k in final["kinds"]}
    assert set(kinds) >= {"linreg", "lingradient", "nn", "xp", "ridge"}
    for short in ("lingradient", "nn", "xp", "ridge"):
        assert kinds[short]["state"] == "done" and kinds[short]["candidate"] == kinds[short]["of"] == 12
    assert kinds["linreg"]["of"] == 1
    assert final["best"] == max(k["best"] for k in final["kinds"] if k["best"] is not None)
    assert round(final["best"], 3) >= done["record"]["Forecastaccuracy"]


def samples(text):
    """Every sample of a scrape, parsed by the Prometheus client's text parser: {(name, labels): value}."""
    from prometheus_client.parser import text_string_to_metric_families
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return out


def test_metrics_scraped_with_the_token(avlo_server):
    token = "op-metrics-token"
    server = avlo_server(env_text=ENV + f"AVLO_TOKEN={token}\n", files={"sales.csv": SAMPLE})
    assert requests.get(server.url + "/metrics", timeout=10).status_code == 401
    auth = {"avlotoken": token}
    before = samples(get(server, "/metrics", **auth).text)
    assert before[("avlo_trainings_running", ())] == 0
    assert before[("avlo_models_stored", ())] == 0

    record = train(server, str(server.workdir / "sales.csv"), "Sales", **auth)
    r = requests.get(server.url + "/hyperpredict", timeout=30, params={
        "algokey": "sales_json", "inputdata": "20,50", "islogistic": "0", "avlotoken": token,
        "fullpathtomodels": record["Fullpathtomodels"], "minmax": record["Minmax"]})
    assert "Hyperprediction" in r.text
    scrape = get(server, "/metrics", **auth)
    assert scrape.headers["Content-Type"].startswith("text/plain; version=0.0.4")
    got = samples(scrape.text)
    assert got[("avlo_http_requests_total", (("endpoint", "/training"), ("status", "200")))] == 1
    assert got[("avlo_http_requests_total", (("endpoint", "/metrics"), ("status", "401")))] == 1
    assert got[("avlo_http_request_duration_seconds_count", (("endpoint", "/training"),))] == 1
    assert got[("avlo_http_request_duration_seconds_bucket", (("endpoint", "/training"), ("le", "+Inf")))] == 1
    assert got[("avlo_http_request_duration_seconds_sum", (("endpoint", "/training"),))] > 0
    assert got[("avlo_trainings_total", (("result", "done"),))] == 1
    assert got[("avlo_trainings_total", (("result", "failed"),))] == 0
    assert got[("avlo_trainings_running", ())] == 0
    for kind in ("lingradient", "nn", "xp", "ridge"):
        assert got[("avlo_candidates_total", (("kind", kind),))] == 3
        assert got[("avlo_training_seconds_total", (("kind", kind),))] > 0
    assert got[("avlo_candidates_total", (("kind", "linreg"),))] == 1
    assert got[("avlo_models_stored", ())] == 1
    assert got[("avlo_predictions_total", ())] == 1
    assert got[("process_resident_memory_bytes", ())] > 1e6
    assert got[("process_threads", ())] >= 1 and got[("process_open_fds", ())] >= 3
    # A scrape writes nothing to the console.
    assert "[metrics]" not in server.stdout()
