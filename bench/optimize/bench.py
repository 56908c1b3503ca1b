"""Times one /avlooptimize request for each model kind on a 10-input model."""
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("AVLO_BIN", os.path.join(ROOT, "build", "release", "avlo"))
KINDS = {"lrg": "Linear Regression", "lgr": "Linear Gradient", "nn": "Neural Networks",
         "gp": "Gradient Program", "rdg": "Ridge Regression"}


def get(url, timeout=600):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def main():
    work = tempfile.mkdtemp(prefix="avlo-bench-opt-")
    rnd = random.Random(3)
    cols = [f"x{i}" for i in range(10)]
    lines = ["Date," + ",".join(cols) + ",Y"]
    for r in range(400):
        xs = [rnd.uniform(1, 10) for _ in cols]
        y = 50 + sum((i + 1) * x for i, x in enumerate(xs)) + rnd.gauss(0, 1)
        lines.append(f"d{r}," + ",".join(f"{x:.4f}" for x in xs) + f",{y:.4f}")
    with open(os.path.join(work, "opt.csv"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(work, "avlo.env"), "w") as f:
        f.write("TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\n")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # The console goes to a file, as on a server whose log is kept.
    console = open(os.path.join(work, "avlo.out"), "w")
    proc = subprocess.Popen([BIN, "127.0.0.1", str(port)], cwd=work, stdout=console, stderr=subprocess.STDOUT)
    try:
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                get(base + "/areyoubusy", 2)
                break
            except OSError:
                time.sleep(0.1)
        q = urllib.parse.urlencode({"csvfile": os.path.join(work, "opt.csv"), "depvar": "Y", "modelruns": "5"})
        reply = get(f"{base}/training?{q}")
        record = json.loads(reply.partition("\n")[2])
        info_path = os.path.join(work, "models", "opt_json_.info")
        print(f"trained: best {record['MachineLearningAlgorithm']} ({record['Forecastaccuracy']})")
        print(f"{'kind':<20} {'seconds':>8}  objective")
        for suffix, name in KINDS.items():
            model = "opt_json" + suffix
            if not os.path.exists(os.path.join(work, "models", model)):
                print(f"{name:<20} {'-':>8}  (no model file: the kind found no usable model)")
                continue
            rec = dict(record, Algo=model, MachineLearningAlgorithm=name)
            with open(info_path, "w") as f:
                json.dump(rec, f, indent=1)
            q = urllib.parse.urlencode({"algokey": "opt_json", "constraints": "Best", "ismin": "1"})
            t0 = time.perf_counter()
            body = get(f"{base}/avlooptimize?{q}")
            dt = time.perf_counter() - t0
            value = json.loads(body)["OptimizedValues"]["ObjectiveFunctionValue"] if body else "empty reply"
            print(f"{name:<20} {dt:8.3f}  {value}")
    finally:
        proc.terminate()
        proc.wait()
        console.close()


if __name__ == "__main__":
    sys.exit(main())
