"""Info files, the key database and the two store endpoints, against the real binary."""
import json
import os
import struct
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest
from conftest import DEFAULT_ENV

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
AVLO_TOOLS = os.environ.get("AVLO_TOOLS", os.path.join(ROOT, "build", "release"))
PAGE = 4096


def _get(base, path, **query):
    url = base + path + ("?" + urllib.parse.urlencode(query) if query else "")
    with urllib.request.urlopen(url, timeout=30) as r:
        return r.status, r.read().decode("utf-8")


@pytest.fixture
def store_server(avlo_server):
    """The server in a fresh working directory with an empty models folder."""
    srv = avlo_server(env_text=DEFAULT_ENV + "MODELPASSPHRASE=Tqv5713#&\n", files={"models/.keep": ""})
    return srv.url, srv.workdir, srv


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


def _pages_check(db):
    """Reads the file by the page layout and checks its invariants: both metas, every page below the
    high-water mark either reached once from the active meta or free (never both), keys ascending."""
    data = db.read_bytes()

    def header(pg):
        return struct.unpack_from("<QHHI", data, pg * PAGE)

    metas = []
    for n in (0, 1):
        body = data[n * PAGE + 16:n * PAGE + 72]
        magic, version, psize, _, root, _, freelist, pgid, txid = struct.unpack("<IIIIQQQQQ", body)
        (checksum,) = struct.unpack_from("<Q", data, n * PAGE + 72)
        if magic == 0xED0CDAED and version == 2 and psize == PAGE and checksum == _fnv1a64(body):
            metas.append((txid, root, freelist, pgid))
    assert metas, "no valid meta page"
    _, root, freelist, pgid = max(metas)
    assert len(data) >= pgid * PAGE

    seen = {0: "meta", 1: "meta"}

    def mark(pg, what):
        _, _, _, overflow = header(pg)
        for p in range(pg, pg + overflow + 1):
            assert p < pgid, f"{what} page {p} beyond the high-water mark {pgid}"
            assert p not in seen, f"page {p} used twice ({seen[p]}, {what})"
            seen[p] = what

    def elements(buf, base, count, leaf):
        out = []
        for i in range(count):
            at = base + 16 + 16 * i
            if leaf:
                flags, pos, ksize, vsize = struct.unpack_from("<IIII", buf, at)
                key = buf[at + pos:at + pos + ksize]
                out.append((flags, key, buf[at + pos + ksize:at + pos + ksize + vsize]))
            else:
                pos, ksize, child = struct.unpack_from("<IIQ", buf, at)
                out.append((None, buf[at + pos:at + pos + ksize], child))
        keys = [k for _, k, _ in out]
        assert keys == sorted(keys) and len(set(keys)) == len(keys), f"keys out of order: {keys}"
        return out

    def bucket_items(items):
        for flags, _, value in items:
            if flags == 1:
                broot, _ = struct.unpack_from("<QQ", value, 0)
                if broot == 0:
                    _, pflags, count, _ = struct.unpack_from("<QHHI", value, 16)
                    assert pflags == 0x02, "inline bucket page is not a leaf"
                    bucket_items(elements(value, 16, count, True))
                else:
                    walk(broot)

    def walk(pg):
        mark(pg, "tree")
        _, flags, count, _ = header(pg)
        if flags == 0x01:
            for _, _, child in elements(data, pg * PAGE, count, False):
                walk(child)
        else:
            assert flags == 0x02, f"page {pg} has flags {flags:#x}"
            bucket_items(elements(data, pg * PAGE, count, True))

    walk(root)
    mark(freelist, "freelist")
    _, flags, count, _ = header(freelist)
    assert flags == 0x10
    at = freelist * PAGE + 16
    if count == 0xFFFF:
        (count,) = struct.unpack_from("<Q", data, at)
        at += 8
    free = struct.unpack_from(f"<{count}Q", data, at)
    for p in free:
        assert p < pgid and p not in seen, f"free page {p} is also in use or beyond the end"
        seen[p] = "free"
    assert sorted(seen) == list(range(pgid)), "pages lost: neither used nor free"


def _avlodb_check(db):
    _pages_check(db)
    # The project's own inspector, when it is built.
    tool = os.path.join(AVLO_TOOLS, "avlodb")
    if os.access(tool, os.X_OK):
        r = subprocess.run([tool, "check", str(db)], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr


def test_info_files_are_stored_listed_in_byte_order_and_the_file_checks(store_server):
    base, wd, srv = store_server
    status, body = _get(base, "/getalgokeys", algokey="all")
    assert (status, body) == (200, '{"AVLOALGOKEYS":[]}')
    assert "INFO [getalgokeys]" in srv.stdout()

    # No info file: the error text, and the busy flag is left alone.
    _, busy_before = _get(base, "/areyoubusy")
    assert _get(base, "/algoinfo", algokey="nothing_json") == (200, "{Error:Key not found}")
    assert _get(base, "/areyoubusy")[1] == busy_before
    assert "ERROR [algoinfo Key not found]" in srv.stdout()
    # usedeploy is bound as an integer: a malformed one is a bad request.
    with pytest.raises(urllib.error.HTTPError) as bad:
        _get(base, "/algoinfo", algokey="sales_json", usedeploy="one")
    assert bad.value.code == 400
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
    base, wd, _ = store_server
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
