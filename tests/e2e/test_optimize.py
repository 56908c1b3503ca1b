"""/avlooptimize on a linear model trained from known data."""
import json
import subprocess
import os

import requests

ENV = "TORVADEBUG=1\nMODELPASSPHRASE=e2e-pass\n"


def corner_csv():
    """y = 100 + 2a - 5b on a two-level design over a, b in [0, 10]."""
    lines = ["Date,a,b,Y"]
    for i in range(40):
        a = 10 * (i % 2)
        b = 10 * ((i // 2) % 2)
        lines.append(f"2024-03-{i % 28 + 1:02d},{a},{b},{100 + 2 * a - 5 * b}")
    return "\n".join(lines) + "\n"


def trained(avlo_server):
    srv = avlo_server(env_text=ENV, files={"plant.csv": corner_csv()})
    r = requests.get(f"{srv.url}/training", params={"csvfile": str(srv.workdir / "plant.csv"), "depvar": "Y",
                                                     "modelruns": "3"}, timeout=300)
    record = json.loads(r.text.partition("\n")[2])
    assert record["Forecastaccuracy"] == 1, r.text
    return srv


def optimize(srv, **params):
    return requests.get(f"{srv.url}/avlooptimize", params={"algokey": "plant_json", **params}, timeout=300)


def values(answer):
    return {k: v for d in answer["OptimizedValues"]["OptimalValues"] for k, v in d.items()}


def test_min_and_max_land_on_the_corners(avlo_server):
    srv = trained(avlo_server)
    r = optimize(srv, constraints="Best")
    assert r.status_code == 200
    answer = json.loads(r.text)
    assert list(answer) == ["UserDetails", "OptimizedValues", "Constraints", "DescriptiveStats"]
    opt = answer["OptimizedValues"]
    assert opt["Objective"] == "Minimization" and opt["Model"] == "plant_json" and opt["DependentVariable"] == "Y"
    v = values(answer)
    # The corner (a=0, b=10) is 50; the plausibility check keeps predictions down to
    # about 47.4, so the refined optimum sits at or just past the corner.
    assert v["a"] <= 1.5 and 8.5 <= v["b"] <= 11, v
    assert 45 <= opt["ObjectiveFunctionValue"] <= 50.5
    assert '"ObjectiveFunctionValue":' + f'{opt["ObjectiveFunctionValue"]:.3f}' in r.text
    details = answer["UserDetails"]
    assert details["ConstraintType"] == "USE min/max for bounds" and details["Epsilon"] == 10
    assert details["Fullpathtomodels"] == "./models" and details["AVLOHOST"] == f"127.0.0.1:{srv.port}"
    assert [c["Variable"] for c in answer["Constraints"]] == ["a", "b"]
    stats = {d["Variable"]: d for d in answer["DescriptiveStats"]}
    assert stats["a"] == {"Max": 10, "Mean": 5, "Min": 0, "STD": 5, "Variable": "a"}

    r = optimize(srv, constraints="Best", ismin="0")
    answer = json.loads(r.text)
    assert answer["OptimizedValues"]["Objective"] == "Maximization" and "Model" not in answer["OptimizedValues"]
    v = values(answer)
    assert 9 <= v["a"] <= 11 and v["b"] <= 0.1, v

    # The answer is the algorithm's "Optimal" entry in avlo.db.
    tool = os.path.join(os.environ.get("AVLO_TOOLS", os.path.dirname(os.environ.get("AVLO_BIN", ""))), "avlodb")
    dump = json.loads(subprocess.run([tool, str(srv.workdir / "avlo.db")], capture_output=True, text=True,
                                     check=True).stdout)
    assert dump["plant_json"]["Optimal"] == r.text


def test_constraints_and_types(avlo_server):
    srv = trained(avlo_server)
    # Only the named sides change: a's upper bound 5, b's lower bound 2.
    answer = json.loads(optimize(srv, constraints="a:none:5,b:2:,x3:1", ismin="0").text)
    v = values(answer)
    assert 4.5 <= v["a"] <= 5.5 and 1.8 <= v["b"] <= 2.2, v
    # Type 2 widens the box by one standard deviation (5) on both sides: [-5, 15].
    answer = json.loads(optimize(srv, constraints="Best", a1constype="2").text)
    assert answer["UserDetails"]["ConstraintType"] == "USE min-std, max+std for bounds"
    # Type 5 draws nothing: empty reply and the ERROR line.
    r = optimize(srv, constraints="Best", a1constype="5")
    assert r.status_code == 200 and r.text == ""
    assert "ERROR [Dooptimize - Empty prediction array]" in srv.stdout()


def test_request_errors(avlo_server):
    srv = avlo_server(env_text=ENV)
    r = optimize(srv, constraints="Best", ismin="abc")
    assert r.status_code == 400 and "abc" in r.text
    r = requests.get(f"{srv.url}/avlooptimize", params={"algokey": "plant_json"}, timeout=30)
    assert r.text == '{"ERROR":"Must enter algokey and inputdata"}'
    r = optimize(srv, constraints="Best")
    assert r.text == "" and "Dooptimize - Getting Optimal algorithm.  Error=" in srv.stdout()
    log = (srv.workdir / "avlologs" / "avlologs.txt").read_text()
    assert "AVLO optimize error" in log and "AVLO optimize started" in log


def test_refusals_and_dropped_candidates(avlo_server):
    srv = trained(avlo_server)
    # a1constype outside an int is a bad integer (it would otherwise wrap to type 1).
    r = optimize(srv, constraints="Best", a1constype="4294967297")
    assert r.status_code == 400 and "4294967297" in r.text
    # Type 4 is the refinement's own: the first pass draws nothing.
    r = optimize(srv, constraints="Best", a1constype="4")
    assert r.status_code == 200 and r.text == ""
    # Bounds that overflow give no finite candidate: no answer rather than inf or NaN values.
    r = optimize(srv, constraints="a:0:1e308", a1constype="3", stretchbounds="100")
    assert r.status_code == 200 and r.text == ""
    assert srv.stdout().count("ERROR [Dooptimize - Empty prediction array]") == 2

    # The record's min-max text scales the candidates: missing or not fitting, an error reply.
    info_path = srv.workdir / "models" / "plant_json_.info"
    original = info_path.read_text()
    for minmax, want in ((None, "the algorithm's record has no Minmax text to scale the candidates with"),
                         ("0.000:10.000", "the algorithm's Minmax text holds 1 min:max pairs but the data has 2 "
                                          "variables")):
        record = json.loads(original)
        if minmax is None:
            del record["Minmax"]
        else:
            record["Minmax"] = minmax
        info_path.write_text(json.dumps(record, indent=1))
        r = optimize(srv, constraints="Best")
        assert r.status_code == 200 and json.loads(r.text) == {"ERROR": want}, r.text
        assert f"WARN [Dooptimize - {want} (plant_json" in srv.stdout()
    info_path.write_text(original)

    # A result that cannot be stored is answered, and the failure is reported.
    db = srv.workdir / "avlo.db"
    db.unlink()
    db.mkdir()
    r = optimize(srv, constraints="Best")
    assert json.loads(r.text)["OptimizedValues"]["Objective"] == "Minimization"
    assert "ERROR [Dooptimize - Cannot store the result in avlo.db - " in srv.stdout()
