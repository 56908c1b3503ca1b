"""Kills the server with SIGKILL at random moments of trainings, optimisations and deployments,
then checks that every state file is whole and that a restarted server serves each key.

Used by tests/e2e/test_crash_safety.py (a few kills) and bench/crash/run.sh (many):
  crash_driver.py KILLS [SEED]      (AVLO_BIN, AVLO_TOOLS as for the e2e tests)
"""
import glob
import hashlib
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import requests
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = pathlib.Path(__file__).resolve().parents[2]
AVLO_BIN = os.environ.get("AVLO_BIN", str(ROOT / "build" / "release" / "avlo"))
AVLO_TOOLS = os.environ.get("AVLO_TOOLS", os.path.dirname(AVLO_BIN))
PASSPHRASE = "crash-pass"
ENV = f"TORVADEBUG=0\nCOMPRESSIONTYPE=none\nMODELPASSPHRASE={PASSPHRASE}\n"
MODEL_SUFFIXES = ("lrg", "rdg", "lgr", "nn", "lgt", "gp", "gb")
KEYS = {"plant_json": ("plant.csv", "y", "0"), "grade_json": ("grade.csv", "pass", "1")}
PARAM_LINE = re.compile(r"^(?:(?:penalty|alpha),-?\d+\.\d{3},)?mape,-?\d+\.\d{3}")


def write_data(workdir, rng):
    with open(workdir / "plant.csv", "w") as f:
        f.write("Id,a,b,c,y\n")
        for i in range(240):
            a, b, c = rng.uniform(0, 10), rng.uniform(0, 5), rng.uniform(1, 3)
            f.write(f"{i},{a:.3f},{b:.3f},{c:.3f},{3 + 2 * a - b * c + rng.gauss(0, 0.3):.3f}\n")
    with open(workdir / "grade.csv", "w") as f:
        f.write("Id,h,s,pass\n")
        for i in range(240):
            h, s = rng.uniform(0, 10), rng.uniform(0, 10)
            f.write(f"{i},{h:.3f},{s:.3f},{1 if h + 0.5 * s + rng.gauss(0, 1) > 7 else 0}\n")


def free_port():
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))  # free on every address, as the server checks it
        return s.getsockname()[1]


class Server:
    """One server process in its own process group; kill() stops the group (the server and
    anything it started) and reaps it. Every server ever started is in `running` until then."""

    running = set()

    def __init__(self, workdir):
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        env = {k: v for k, v in os.environ.items() if not k.startswith("AVLO_") and k != "MODELPASSPHRASE"}
        with open(workdir / "stdout.txt", "ab") as out:
            self.proc = subprocess.Popen([AVLO_BIN, "127.0.0.1", str(self.port)], cwd=workdir, env=env,
                                         stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        Server.running.add(self)
        try:
            self._wait_ready()
        except BaseException:
            self.kill()
            raise

    def _wait_ready(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # the group id is the server's pid
        except ProcessLookupError:
            pass
        self.proc.wait()
        Server.running.discard(self)

    @classmethod
    def kill_all(cls):
        for server in list(cls.running):
            server.kill()


def operation(server, kind, key):
    csv, depvar, classify = KEYS[key]
    if kind == "training":
        return requests.get(server.url + "/training", timeout=600, params={
            "csvfile": csv, "depvar": depvar, "modelruns": "4", "classify": classify, "deploy": "1"})
    if kind == "optimize":
        return requests.get(server.url + "/avlooptimize", timeout=600,
                            params={"algokey": key, "ismin": "1", "constraints": "Best"})
    return requests.get(server.url + "/movetodeploy", timeout=600, params={"algokey": key, "mode": "1"})


def model_opens(path):
    data = open(path, "rb").read()
    key = hashlib.md5(PASSPHRASE.encode()).hexdigest().encode()
    AESGCM(key).decrypt(data[:12], data[12:], None)  # raises on a damaged file


def check_files(workdir):
    """Problems found in the state files; empty when every file is whole."""
    problems = []
    db = workdir / "avlo.db"
    if db.exists():
        r = subprocess.run([os.path.join(AVLO_TOOLS, "avlodb"), "check", str(db)], capture_output=True, text=True)
        if r.returncode != 0:
            problems.append(f"avlodb check: {r.stdout}{r.stderr}")
    for folder in ("models", "deploy", "models/deploy"):
        for path in sorted(glob.glob(str(workdir / folder / "*"))):
            name = os.path.basename(path)
            try:
                if name.endswith(("_.info", "_.infow")):
                    json.loads(open(path).read())
                elif name.endswith("_.param"):
                    if not PARAM_LINE.match(open(path).read()):
                        problems.append(f"{path}: not a parameter file")
                elif name.endswith(tuple("_json" + s for s in MODEL_SUFFIXES)):
                    model_opens(path)
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                problems.append(f"{path}: {type(e).__name__} {e}")
    return problems


def check_served(server, last_complete):
    """The restarted server answers every completed key with that record or a newer one."""
    problems = []
    for key, record in last_complete.items():
        r = requests.get(server.url + "/algoinfo", params={"algokey": key}, timeout=30)
        try:
            served = json.loads(r.text)
        except ValueError:
            problems.append(f"/algoinfo {key}: {r.text[:200]!r}")
            continue
        if served.get("Algokey") != key or served.get("Created", "") < record["Created"]:
            problems.append(f"/algoinfo {key}: {served} older than {record['Created']}")
        inputs = "5,2.5,2" if key == "plant_json" else "5,5"
        p = requests.get(server.url + "/hyperpredict", timeout=30,
                         params={"algokey": key, "inputdata": inputs, "islogistic": KEYS[key][2]})
        if p.status_code != 200 or "Error" in p.text or "ERROR" in p.text:
            problems.append(f"/hyperpredict {key}: {p.status_code} {p.text[:200]!r}")
    return problems


def run(kills, seed=1, workdir=None, log=print):
    """Kills and checks in `workdir`; without one, in a temporary folder that is removed at the
    end. Every server started is stopped before this returns or raises."""
    own = workdir is None
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="avlo-crash-") if own else workdir)
    try:
        return _run(kills, seed, workdir, log)
    finally:
        Server.kill_all()
        if own:
            shutil.rmtree(workdir, ignore_errors=True)


def _run(kills, seed, workdir, log):
    rng = random.Random(seed)
    for folder in ("models", "deploy", "models/deploy"):
        (workdir / folder).mkdir(parents=True, exist_ok=True)
    (workdir / "avlo.env").write_text(ENV)
    write_data(workdir, rng)

    # Complete runs first: every key has a record, and each operation a typical duration.
    last_complete, durations = {}, {}
    server = Server(workdir)
    try:
        for key in KEYS:
            t0 = time.monotonic()
            r = operation(server, "training", key)
            durations[("training", key)] = time.monotonic() - t0
            last_complete[key] = json.loads(r.text.partition("\n")[2])
            for kind in ("optimize", "deploy"):
                t0 = time.monotonic()
                operation(server, kind, key)
                durations[(kind, key)] = time.monotonic() - t0
    finally:
        server.kill()

    problems, temporaries = [], 0
    kinds = ["training", "training", "optimize", "deploy"]
    for i in range(kills):
        kind, key = rng.choice(kinds), rng.choice(list(KEYS))
        delay = rng.uniform(0, durations[(kind, key)] * 1.1)
        server = Server(workdir)
        reply = {}

        def call():
            try:
                reply["r"] = operation(server, kind, key)
            except requests.RequestException:
                pass

        caller = threading.Thread(target=call, daemon=True)
        try:
            caller.start()
            time.sleep(delay)
        finally:
            server.kill()
            caller.join()
        r = reply.get("r")
        if kind == "training" and r is not None and r.status_code == 200 and r.text.count("\n") >= 1:
            try:
                last_complete[key] = json.loads(r.text.partition("\n")[2])
            except ValueError:
                pass
        temporaries += len(glob.glob(str(workdir / "**" / "*.tmp.*"), recursive=True))
        found = check_files(workdir)
        server = Server(workdir)
        try:
            found += check_served(server, last_complete)
        finally:
            server.kill()
        log(f"kill {i + 1:3d}: {kind:8s} {key:10s} after {delay:6.2f} s: {'ok' if not found else found}")
        problems += [f"kill {i + 1} ({kind} {key} after {delay:.2f} s): {p}" for p in found]
    left = [os.path.relpath(p, workdir) for p in glob.glob(str(workdir / "**" / "*.tmp.*"), recursive=True)]
    return {"problems": problems, "temporaries_after_kills": temporaries, "temporaries_left": left}


def _exit_on_term(signum, _frame):
    raise SystemExit(128 + signum)  # unwinds through run(), which stops its servers


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _exit_on_term)
    signal.signal(signal.SIGHUP, _exit_on_term)
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    t0 = time.monotonic()
    result = run(n, seed)
    print(f"{n} kills in {time.monotonic() - t0:.0f} s: {len(result['problems'])} problems; "
          f"{result['temporaries_after_kills']} temporary files found right after the kills, "
          f"{len(result['temporaries_left'])} left after the restarts")
    for p in result["problems"]:
        print("  " + p)
    sys.exit(1 if result["problems"] or result["temporaries_left"] else 0)
