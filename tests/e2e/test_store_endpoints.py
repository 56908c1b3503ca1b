"""Info files, the key database and the two store endpoints, against the real binary."""
import json
import os
import shutil
import socket
import struct
import subprocess
import time
import urllib.parse
import urllib.request

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
AVLO_BIN = os.environ.get("AVLO_BIN", os.path.join(ROOT, "build", "release", "avlo"))
AVLO_TOOLS = os.environ.get("AVLO_TOOLS", os.path.join(ROOT, "build", "release"))
PAGE = 4096


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _get(base, path, **query):
    url = base + path + ("?" + urllib.parse.urlencode(query) if query else "")
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.status, r.read().decode("utf-8")


@pytest.fixture
def store_server(tmp_path):
    """The server in a fresh working directory with an empty models folder."""
    if not os.access(AVLO_BIN, os.X_OK):
        pytest.fail(f"server binary not built: {AVLO_BIN}")
    env_src = os.path.join(ROOT, "config", "avlo.env")
    if os.path.exists(env_src):
        shutil.copy(env_src, tmp_path / "avlo.env")
    with open(tmp_path / "avlo.env", "a") as f:
        f.write("\nTORVADEBUG=1\n")
    (tmp_path / "models").mkdir()
    port = _free_port()
    log = open(tmp_path / "console.txt", "w")
    env = {k: v for k, v in os.environ.items() if k not in ("TORVADEBUG", "MODELPASSPHRASE")}
    proc = subprocess.Popen([AVLO_BIN, "127.0.0.1", str(port)], cwd=tmp_path, stdout=log,
                            stderr=subprocess.STDOUT, env=env)
    base = f"http://127.0.0.1:{port}"
    deadline = time.time() + 20
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                break
        except OSError:
            if proc.poll() is not None or time.time() > deadline:
                proc.kill()
                pytest.fail("server did not start: " + (tmp_path / "console.txt").read_text())
            time.sleep(0.1)
    try:
        yield base, tmp_path
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()


def _record(key, algo, accuracy):
    # A regression record as the training run writes it (member order matters to nobody here).
    return {
        "Algokey": key, "Algo": algo, "DependentVariable": "Units<&>", "Forecastaccuracy": accuracy,
        "Filename": f"/data/{key[:-5]}.csv", "Fieldnames": "Date,Units", "TestResultsFile": "p.csv",
        "Deployed": 0, "DeployedTo": "Local Machine Models Folder",
        "Created": "2023-07-08T14:03:05.042013-04:00", "Fullpathtomodels": "/m", "YMean": 1.5,
        "YStd": 0.5, "Identifier": "", "AccuracyThreshold": 0.8, "Minmax": "0.000:1.000",
        "MachineLearningAlgorithm": "Ridge Regression", "ParameterEstimates": "1,2", "HasConstantTerm": 0,
    }


def _avlodb_check(db):
    tool = os.path.join(AVLO_TOOLS, "avlodb")
    if not os.access(tool, os.X_OK):
        pytest.skip(f"database tool not built: {tool}")
    r = subprocess.run([tool, "check", str(db)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr


def test_info_files_are_stored_listed_in_byte_order_and_the_file_checks(store_server):
    base, wd = store_server
    status, body = _get(base, "/getalgokeys", algokey="all")
    assert (status, body) == (200, '{"AVLOALGOKEYS":[]}')

    # No info file: the error text, and the busy flag is left alone.
    _, busy_before = _get(base, "/areyoubusy")
    assert _get(base, "/algoinfo", algokey="nothing_json") == (200, "{Error:Key not found}")
    assert _get(base, "/areyoubusy")[1] == busy_before
    # A key that would leave the models folder is not found either.
    (wd / "x_.info").write_text(json.dumps(_record("x", "xnn", 0.5)))
    assert _get(base, "/algoinfo", algokey="../x")[1] == "{Error:Key not found}"

    accuracies = {"sales_json": 0.917, "Rain_json": 0.5, "apple_json": -3.25}
    for key, acc in accuracies.items():
        (wd / "models" / f"{key}_.info").write_text(json.dumps(_record(key, key + "rdg", acc), indent=1))
    # Only the fallback exists for one key: it is promoted and read.
    os.rename(wd / "models" / "apple_json_.info", wd / "models" / "apple_json_.infow")

    for key, acc in accuracies.items():
        status, body = _get(base, "/algoinfo", algokey=key)
        assert status == 200
        assert body.startswith('{\n "Algokey": "' + key + '",\n "Algo": ')
        assert body.endswith('\n "Created": "2023-07-08T14:03:05.042013-04:00"\n}')
        assert "\\u003c\\u0026\\u003e" in body
        pairs = json.loads(body, object_pairs_hook=lambda p: p)
        assert [k for k, _ in pairs] == ["Algokey", "Algo", "DependentVariable", "Forecastaccuracy", "Filename",
                                         "Fieldnames", "TestResultsFile", "Deployed", "DeployedTo", "Created"]
        assert dict(pairs)["Forecastaccuracy"] == acc
        assert dict(pairs)["Algo"] == key + "rdg"
    assert not (wd / "models" / "apple_json_.infow").exists()
    assert (wd / "models" / "apple_json_.info").exists()

    want = '{"AVLOALGOKEYS":[{"key1":"Rain_json"},{"key2":"apple_json"},{"key3":"sales_json"}]}'
    assert _get(base, "/getalgokeys", algokey="all") == (200, want)
    assert _get(base, "/getalgokeys") == (200, want)
    assert oct((wd / "avlo.db").stat().st_mode & 0o777) == "0o600"
    _avlodb_check(wd / "avlo.db")


# ---- an independent writer of the database page layout ----

def _fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def _meta(pgid_self, txid, root, freelist, pgid):
    body = struct.pack("<IIIIQQQQQ", 0xED0CDAED, 2, PAGE, 0, root, 0, freelist, pgid, txid)
    page = struct.pack("<QHHI", pgid_self, 0x04, 0, 0) + body + struct.pack("<Q", _fnv1a64(body))
    return page.ljust(PAGE, b"\0")


def _leaf(page_id, items):
    """items: (flags, key, value) in ascending key order; returns header + elements + data."""
    out = struct.pack("<QHHI", page_id, 0x02, len(items), 0)
    data = b""
    for i, (flags, key, value) in enumerate(items):
        elem_at = 16 + 16 * i
        key_at = 16 + 16 * len(items) + len(data)
        out += struct.pack("<IIII", flags, key_at - elem_at, len(key), len(value))
        data += key + value
    return out + data


def _inline_bucket(pairs):
    return struct.pack("<QQ", 0, 0) + _leaf(0, [(0, k, v) for k, v in sorted(pairs.items())])


def _write_db(path):
    record = {b"Algokey": b"a_json", b"Algo": b"a_jsonnn", b"Forecastaccuracy": b"9.17E-01"}
    big = {b"Algokey": b"Big_json", b"Fieldnames": b"f" * 1500}  # over P/4: its own leaf page
    top = [
        (1, b"Big_json", struct.pack("<QQ", 4, 0)),
        (1, b"a_json", _inline_bucket(record)),
        (1, b"rain_json", _inline_bucket({b"Algokey": b"rain_json"})),
    ]
    pages = [
        _meta(0, 0, 3, 2, 5),
        _meta(1, 1, 3, 2, 5),
        struct.pack("<QHHI", 2, 0x10, 0, 0).ljust(PAGE, b"\0"),
        _leaf(3, top).ljust(PAGE, b"\0"),
        _leaf(4, [(0, k, v) for k, v in sorted(big.items())]).ljust(PAGE, b"\0"),
    ]
    with open(path, "wb") as f:
        f.write(b"".join(pages))


def test_a_database_from_another_writer_is_listed_and_extended(store_server):
    base, wd = store_server
    _write_db(wd / "avlo.db")
    want = '{"AVLOALGOKEYS":[{"key1":"Big_json"},{"key2":"a_json"},{"key3":"rain_json"}]}'
    assert _get(base, "/getalgokeys", algokey="all") == (200, want)

    # The server adds a record to the foreign file and leaves it valid.
    (wd / "models" / "new_json_.info").write_text(json.dumps(_record("new_json", "new_jsonlrg", 0.25)))
    status, body = _get(base, "/algoinfo", algokey="new_json")
    assert status == 200 and json.loads(body)["Forecastaccuracy"] == 0.25
    want = ('{"AVLOALGOKEYS":[{"key1":"Big_json"},{"key2":"a_json"},{"key3":"new_json"},'
            '{"key4":"rain_json"}]}')
    assert _get(base, "/getalgokeys", algokey="x") == (200, want)
    _avlodb_check(wd / "avlo.db")
