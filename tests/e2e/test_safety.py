"""Running it safely: access token, data root, passphrase warning, stale temporary files."""
import os
import subprocess

import requests

from conftest import ROOT
from test_training import ENV, plant_csv

TOKEN = "t0k&en=with%odd chars"
PASSPHRASE_WARNING = "WARN [main - models are sealed with the passphrase shipped in avlo.env: set MODELPASSPHRASE"


def test_token_guards_every_endpoint_but_the_busy_probe_and_is_never_printed(avlo_server):
    server = avlo_server(env_text=ENV + f"AVLO_TOKEN='{TOKEN}'\n")
    assert requests.get(server.url + "/areyoubusy", timeout=5).text.startswith("avlo,no,")
    for path in ("/getalgokeys?algokey=all", "/algoinfo?algokey=x", "/training?csvfile=x.csv&depvar=y",
                 "/hyperpredict?algokey=x&inputdata=1", "/movetodeploy?algokey=x&mode=1"):
        for headers in ({}, {"Authorization": "Bearer wrong"}):
            r = requests.get(server.url + path, headers=headers, timeout=10)
            assert r.status_code == 401, (path, headers, r.text)
    # Nothing ran: the server is still not busy.
    assert requests.get(server.url + "/areyoubusy", timeout=5).text.startswith("avlo,no,")

    r = requests.get(server.url + "/getalgokeys", params={"algokey": "all"},
                     headers={"Authorization": f"Bearer {TOKEN}"}, timeout=10)
    assert r.status_code == 200
    text, _ = plant_csv()
    (server.workdir / "plant.csv").write_text(text)
    r = requests.get(server.url + "/training", timeout=120, params={
        "csvfile": str(server.workdir / "plant.csv"), "depvar": "Sales", "modelruns": "2", "avlotoken": TOKEN})
    assert r.status_code == 200 and '"Algokey": "plant_json"' in r.text
    server.stop()
    for name in ("stdout.txt", "stderr.txt", "avlologs/avlologs.txt"):
        assert "t0k" not in (server.workdir / name).read_text(), name


def test_a_token_appended_below_the_shipped_empty_line_guards_the_server(avlo_server):
    # Operators append settings at the end of the shipped file; the last line of a
    # repeated key wins, and the start says so without printing the value.
    shipped = (ROOT / "config" / "avlo.env").read_text()
    server = avlo_server(env_text=shipped + f"AVLO_TOKEN='{TOKEN}'\n")
    r = requests.get(server.url + "/getalgokeys", params={"algokey": "all"}, timeout=10)
    assert r.status_code == 401, r.text
    r = requests.get(server.url + "/getalgokeys", params={"algokey": "all"},
                     headers={"Authorization": f"Bearer {TOKEN}"}, timeout=10)
    assert r.status_code == 200, r.text
    server.stop()
    first = 1 + shipped.splitlines().index("AVLO_TOKEN=")
    last = len(shipped.splitlines()) + 1
    assert f"WARN [main - avlo.env sets AVLO_TOKEN on lines {first} and {last}; the value of line {last} is used]" \
        in server.stdout()
    assert "t0k" not in server.stdout()


def test_data_root_refuses_paths_outside_it(avlo_server, tmp_path):
    outside = tmp_path / "outside.csv"
    text, _ = plant_csv()
    outside.write_text(text)
    server = avlo_server(env_text=ENV + "AVLO_DATAROOT=data\n", files={"data/plant.csv": text})
    for csvfile in (str(outside), "data/../../outside.csv", "data/nothere/../../x.csv"):
        r = requests.get(server.url + "/training", params={"csvfile": csvfile, "depvar": "Sales"}, timeout=30)
        assert r.status_code == 403, r.text
        assert "outside the data root" in r.text or '".."' in r.text
    r = requests.get(server.url + "/training", timeout=120,
                     params={"csvfile": "data/plant.csv", "depvar": "Sales", "modelruns": "2"})
    assert r.status_code == 200 and '"Algokey": "plant_json"' in r.text
    r = requests.get(server.url + "/movetodeploy", params={"algokey": "plant_json", "mode": "2",
                                                           "credsfile": "/etc/passwd"}, timeout=30)
    assert r.status_code == 403


# Every path key of every endpoint, with a value outside the data root.
OUTSIDE_PATHS = [
    ("/hyperpredict", {"algokey": "plant_json", "inputdata": "1,2"}, "fullpathtomodels", "/tmp"),
    ("/avlooptimize", {"algokey": "plant_json", "constraints": "Best"}, "fullpathtomodels", "data/../.."),
    ("/torvatraining", {}, "torvaconfigfile", "/etc/avlo.env"),
    # The settings-file name is read with its HTML entities unescaped: this is data/../../x.env.
    ("/torvatraining", {}, "torvaconfigfile", "data/&#46;&#46;/&#46;&#46;/x.env"),
    ("/torvatraining", {}, "trainingdatafilepath", "/etc/passwd"),
    ("/torvatraining", {}, "trainingdatafilepathonly", "/tmp/models"),
    ("/torvaanomalytrainavlo", {}, "torvaconfigfile", "/etc/avlo.env"),
    ("/torvaanomalytrainavlo", {"topicid": "3"}, "maintrainingfile", "/etc/passwd"),
    ("/torvaanomalypredictavlo", {}, "torvaconfigfile", "/etc/avlo.env"),
    ("/torvaanomalypredictavlo", {"topicid": "3"}, "fullpathtopeergroupdata", "/etc/passwd"),
    ("/torvaanomalypredictavlo", {"topicid": "3"}, "fullpathtotestdata", "../x.json"),
]


def test_data_root_guards_every_path_key_before_anything_runs(avlo_server):
    server = avlo_server(env_text=ENV + "AVLO_DATAROOT=data\n", files={"data/avlo.env": "ONPREM=1\n"})
    for path, params, key, value in OUTSIDE_PATHS:
        r = requests.get(server.url + path, params=dict(params, **{key: value}), timeout=30)
        assert r.status_code == 403, (path, key, r.text)
        assert r.text.startswith("{Error: " + key + " ") and "outside the data root" in r.text, (path, key, r.text)
    # Nothing ran: the server is still not busy.
    assert requests.get(server.url + "/areyoubusy", timeout=5).text.startswith("avlo,no,")
    # A models folder inside the root, even one that does not exist yet, is let through.
    r = requests.get(server.url + "/hyperpredict", timeout=30,
                     params={"algokey": "plant_json", "inputdata": "1,2", "fullpathtomodels": "data/models"})
    assert r.status_code == 200


def test_missing_data_root_stops_the_start(avlo_server):
    server = avlo_server(env_text=ENV + "AVLO_DATAROOT=/does/not/exist\n", wait=False)
    assert server.proc.wait(timeout=20) == 1
    assert "AVLO_DATAROOT" in server.stdout()


def test_passphrase_warning_only_for_the_shipped_passphrase(avlo_server):
    shipped = open(os.path.join(os.path.dirname(__file__), "..", "..", "config", "avlo.env")).read()
    warned = avlo_server(env_text=shipped)
    assert PASSPHRASE_WARNING in warned.stdout()
    assert "Tqv" not in warned.stdout()
    quiet = avlo_server(env_text=ENV)
    assert PASSPHRASE_WARNING not in quiet.stdout()


def test_start_removes_stale_temporary_files_of_dead_writers(avlo_server, tmp_path):
    dead = subprocess.Popen(["true"])
    dead.wait()
    workdir = tmp_path / "w"
    (workdir / "models").mkdir(parents=True)
    stale = [workdir / "models" / f"plant_json_.info.tmp.{dead.pid}.0", workdir / f"avlo.txt.tmp.{dead.pid}.3"]
    kept = [workdir / "models" / "plant_json_.info", workdir / "models" / "notes.tmp.txt"]
    for p in stale + kept:
        p.write_text("x")
    server = avlo_server(workdir=workdir)
    assert not any(p.exists() for p in stale)
    assert all(p.exists() for p in kept)
    assert server.stdout().count("removed the unfinished temporary file") == 2
