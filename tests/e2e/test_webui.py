"""The web page in a real browser (Debian's chromium, headless, driven by Playwright), and its
endpoints ("/models", "/predictions", "/ui", "/") over plain HTTP."""
import csv
import io
import json
import os
import pathlib

import pytest
import requests

from test_training import ENV

ROOT = pathlib.Path(__file__).resolve().parents[2]
SALES = (ROOT / "samples" / "sales.csv").read_text()
CHROMIUM = "/usr/bin/chromium"
TOKEN = "page-t0ken&odd=chars"

# A record and predictions file as a training leaves them, for the tests that need no training.
RECORD = {
    "Algokey": "plant_json", "Algo": "plant_jsonrdg", "DependentVariable": "Y", "Forecastaccuracy": 0.9,
    "Filename": "plant.csv", "Fieldnames": "Date,a,b", "TestResultsFile": "", "Deployed": 0, "DeployedTo": "",
    "Created": "2024-05-01T10:00:00+00:00", "Fullpathtomodels": "models", "YMean": 3, "YStd": 1, "Identifier": "",
    "AccuracyThreshold": 0, "Minmax": "1.000:5.000,-2.500:2.500", "MachineLearningAlgorithm": "Ridge Regression",
    "ParameterEstimates": "", "HasConstantTerm": 0,
}
PREDICTIONS = "Date,a,b,Actuals,Predicted\nr1,1,2,1,1.5\nr2,2,1,2,2\nr3,3,0,3,2.5\nr4,4,-1,6,6\n"
# A classifier's record has no YMean.
CLASSIFIER = {"Algokey": "labels_json", "Algo": "labels_jsonlgt", "Forecastaccuracy": 0.75, "DependentVariable": "L",
              "Filename": "labels.csv", "Fieldnames": "Id,x", "Created": "2024-05-02T10:00:00+00:00",
              "Fullpathtomodels": "models", "Minmax": "0.000:1.000", "MachineLearningAlgorithm": "Logistic Regression"}


BROWSER_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync"]


@pytest.fixture
def browser(tmp_path):
    """Debian's chromium under Playwright, with a fresh profile; Playwright never downloads a browser."""
    if not os.path.exists(CHROMIUM):
        pytest.fail(f"{CHROMIUM} is missing: scripts/setup installs it")
    from playwright.sync_api import sync_playwright
    pw = sync_playwright().start()
    profile = tmp_path / "profile"
    profile.mkdir()
    # A fresh profile per test, handed over as the context's user-data-dir.
    ctx = pw.chromium.launch_persistent_context(str(profile), executable_path=CHROMIUM, headless=True,
                                                args=BROWSER_ARGS, viewport={"width": 1280, "height": 900})
    try:
        yield ctx
    finally:
        ctx.close()
        pw.stop()


def busy(server):
    return requests.get(server.url + "/areyoubusy", timeout=5).text.split(",")[1]


def read_predictions(path):
    rows = list(csv.reader(io.StringIO(path.read_text())))
    head = rows[0]
    ia, ip = head.index("Actuals"), head.index("Predicted")
    return [[float(r[ia]), float(r[ip])] for r in rows[1:]]


def test_page_and_its_endpoints_over_http(avlo_server):
    server = avlo_server(env_text=ENV, files={"models/plant_json_.info": json.dumps(RECORD, indent=1),
                                              "models/plant_json_predictions.csv": PREDICTIONS,
                                              "models/labels_json_.info": json.dumps(CLASSIFIER),
                                              "models/labels_json_predictions.csv": "Id,x,Actuals,Predicted\na,0,1,0.6\n"})
    r = requests.get(server.url + "/", allow_redirects=False, timeout=5)
    assert r.status_code == 302 and r.headers["Location"] == "/ui"
    page = requests.get(server.url + "/ui", timeout=5)
    assert page.status_code == 200 and page.headers["Content-Type"].startswith("text/html")
    assert page.headers["Cache-Control"] == "no-cache" and page.headers["ETag"]
    again = requests.get(server.url + "/ui", headers={"If-None-Match": page.headers["ETag"]}, timeout=5)
    assert again.status_code == 304 and again.content == b""
    script = page.text.split('<script src="')[1].split('"')[0]
    assert script.startswith("/ui/app.js?v=")
    js = requests.get(server.url + script, timeout=5)
    assert js.status_code == 200 and "immutable" in js.headers["Cache-Control"]

    listing = requests.get(server.url + "/models", timeout=5)
    assert listing.status_code == 200 and listing.headers["Content-Type"] == "application/json"
    models = listing.json()["models"]
    assert [m["algokey"] for m in models] == ["labels_json", "plant_json"]
    c, m = models
    assert (c["task"], c["r2"], c["kind"]) == ("classification", None, "Logistic Regression")
    assert (m["kind"], m["task"], m["accuracy"], m["created"]) == ("Ridge Regression", "regression", 0.9,
                                                                  "2024-05-01T10:00:00+00:00")
    # Residuals -0.5, 0, 0.5, 0 about a mean of 3: 1 - 0.5 / 14.
    assert m["r2"] == pytest.approx(1 - 0.5 / 14)
    assert m["inputs"] == [{"name": "a", "min": 1, "max": 5}, {"name": "b", "min": -2.5, "max": 2.5}]
    points = requests.get(server.url + "/predictions", params={"algokey": "plant_json"}, timeout=5).json()
    assert points["actual"] == [1, 2, 3, 6] and points["predicted"] == [1.5, 2, 2.5, 6]
    assert points["rows"] == ["r1", "r2", "r3", "r4"] and points["count"] == 4 and points["dependent"] == "Y"
    for key in ("nothere_json", "../models/plant_json", ""):
        r = requests.get(server.url + "/predictions", params={"algokey": key}, timeout=5)
        assert r.text == "{Error: Key not found}", key
    # Neither the listing, the points nor the page mark the server busy.
    assert busy(server) == "no"


def test_page_and_files_load_without_the_token_data_calls_need_it(avlo_server):
    server = avlo_server(env_text=ENV + f"AVLO_TOKEN='{TOKEN}'\n")
    for path in ("/ui", "/ui/app.js", "/ui/app.css"):
        assert requests.get(server.url + path, timeout=5).status_code == 200, path
    for path in ("/models", "/predictions?algokey=x"):
        assert requests.get(server.url + path, timeout=5).status_code == 401, path
        r = requests.get(server.url + path, params={"avlotoken": TOKEN}, timeout=5)
        assert r.status_code == 200, path


def test_token_is_asked_once_and_sent_with_every_data_call(avlo_server, browser):
    server = avlo_server(env_text=ENV + f"AVLO_TOKEN='{TOKEN}'\n",
                         files={"models/plant_json_.info": json.dumps(RECORD, indent=1),
                                "models/plant_json_predictions.csv": PREDICTIONS})
    page = browser.new_page()
    calls = []
    page.on("request", lambda req: calls.append(req.url))
    page.goto(server.url + "/ui")
    page.wait_for_selector("#token-form", state="visible")
    page.fill("#token-input", "wrong")
    page.click("#token-submit")
    page.wait_for_selector("#token-message:has-text('refused')")
    page.fill("#token-input", TOKEN)
    page.click("#token-submit")
    page.wait_for_selector("#models-table tbody tr[data-key='plant_json']")
    page.click("#models-table tbody tr[data-key='plant_json']")
    page.wait_for_selector("#plot-scatter circle.pt")
    assert page.is_hidden("#token-form")
    data = [u for u in calls if "/ui" not in u]
    assert any("/models?" in u for u in data) and any("/predictions?" in u for u in data)
    good = [u for u in data if "avlotoken=page-t0ken%26odd%3Dchars" in u]
    # Two calls went out before the right token was known (the first without one, one with "wrong").
    assert len(data) - len(good) == 2, data
    # A reload in the same tab does not ask again.
    page.reload()
    page.wait_for_selector("#models-table tbody tr[data-key='plant_json']")
    assert page.is_hidden("#token-form")


def test_train_list_plot_and_predict_in_the_browser(avlo_server, browser):
    server = avlo_server(env_text=ENV + "AVLO_SEED=7\n", files={"sales.csv": SALES})
    page = browser.new_page()
    page.goto(server.url + "/")
    assert page.url.endswith("/ui")
    page.wait_for_selector("#models-empty", state="visible")

    page.fill("#train-csvfile", "sales.csv")
    page.fill("#train-depvar", "Sales")
    page.fill("#train-modelruns", "3")
    page.click("#train-submit")
    # The progress shows while the training runs (kinds and candidates where the server tells them).
    page.wait_for_selector("#train-status:has-text('Training')", timeout=10000)
    page.wait_for_selector("#train-result:has-text('Trained sales_json')", timeout=300000)

    # The listing: the row of the new model, as the endpoint and the record give it.
    model = requests.get(server.url + "/models", timeout=10).json()["models"][0]
    row = page.locator("#models-table tbody tr[data-key='sales_json'] td").all_inner_texts()
    assert row[:4] == ["sales_json", model["kind"], f"{model['accuracy']:.3f}", f"{model['r2']:.3f}"]
    assert row[4] == model["created"].replace("T", " ")[:19]

    # The chosen model: its record, and one point per test row of the predictions file.
    page.wait_for_selector("#model-record dt")
    record = dict(zip(page.locator("#model-record dt").all_inner_texts(),
                      page.locator("#model-record dd").all_inner_texts()))
    assert record["Algokey"] == "sales_json" and record["DependentVariable"] == "Sales"
    expected = read_predictions(server.workdir / "models" / "sales_json_predictions.csv")
    page.wait_for_selector("#plot-scatter circle.pt")
    scatter = page.eval_on_selector_all(
        "#plot-scatter circle.pt", "cs => cs.map(c => [Number(c.dataset.x), Number(c.dataset.y)])")
    flat = lambda pairs: [v for pair in pairs for v in pair]  # noqa: E731
    assert len(expected) == 15 and flat(scatter) == pytest.approx(flat(expected))
    residuals = page.eval_on_selector_all(
        "#plot-residuals circle.pt", "cs => cs.map(c => [Number(c.dataset.x), Number(c.dataset.y)])")
    assert flat(residuals) == pytest.approx(flat([[p, a - p] for a, p in expected]))
    assert page.locator("#plot-scatter line.diag").count() == 1
    assert page.locator("#plot-residuals line.zero").count() == 1

    # The leaderboard part: hidden while the server has none, a sortable table when it has.
    board = requests.get(server.url + "/leaderboard", params={"algokey": "sales_json"}, timeout=10)
    if board.status_code == 404:
        assert page.is_hidden("#leaderboard-section")
    else:
        entries = board.json()["entries"]
        page.wait_for_selector("#leaderboard tbody tr")
        assert page.locator("#leaderboard tbody tr").count() == len(entries)
        page.click("#leaderboard th[data-key='accuracy']")
        page.click("#leaderboard th[data-key='accuracy']")
        shown = page.locator("#leaderboard tbody tr td:nth-child(5)").all_inner_texts()
        values = [float(v) for v in shown if v != "—"]
        assert values == sorted(values, reverse=True)
        # Candidates without a model (the sample's neural ones) have no accuracy: a dash, sorted last.
        unscored = sum(e["accuracy"] is None for e in entries)
        assert unscored > 0 and shown.count("—") == unscored
        assert shown[len(shown) - unscored:] == ["—"] * unscored

    # A prediction through the form equals the same request sent by hand.
    labels = page.locator("#predict-form label").all_inner_texts()
    assert labels[0].startswith("Temperature") and "min 5.01" in labels[0].replace("5.010", "5.01")
    page.fill("#predict-form input[name='Temperature']", "20")
    page.fill("#predict-form input[name='Humidity']", "50")
    page.click("#predict-submit")
    page.wait_for_selector("#predict-value")
    direct = requests.get(server.url + "/hyperpredict", timeout=30, params={
        "algokey": "sales_json", "inputdata": "20,50", "islogistic": "0", "fullpathtomodels": model["folder"],
        "minmax": model["minmax"]}).json()
    assert float(page.inner_text("#predict-value")) == direct["Hyperprediction"]

    # The optimizer answers through its form.
    page.click("#optimize-submit")
    page.wait_for_selector("#optimize-value", timeout=120000)
    float(page.inner_text("#optimize-value"))
    assert page.locator("#optimize-result tbody tr").count() == 2

    shot = pathlib.Path(os.environ.get("AVLO_UI_SCREENSHOT", server.workdir / "ui.png"))
    page.screenshot(path=str(shot), full_page=True)
    assert shot.stat().st_size > 10000
