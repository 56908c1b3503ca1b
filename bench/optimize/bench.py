"""Times one /avlooptimize request for each model kind on a 10-input model."""
import json
import os
import random
import shutil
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


def cpu_seconds(pid):
    """The process's user + system processor time so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def get(url, timeout=600):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def write_data(path, scale):
    """400 rows of 10 inputs in [1, 10]; Y = (50 + sum((i + 1) * x_i) + noise) * scale."""
    rnd = random.Random(3)
    cols = [f"x{i}" for i in range(10)]
    lines = ["Date," + ",".join(cols) + ",Y"]
    for r in range(400):
        xs = [rnd.uniform(1, 10) for _ in cols]
        y = (50 + sum((i + 1) * x for i, x in enumerate(xs)) + rnd.gauss(0, 1)) * scale
        lines.append(f"d{r}," + ",".join(f"{x:.4f}" for x in xs) + f",{y:.4f}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def train(base, work, name):
    q = urllib.parse.urlencode({"csvfile": os.path.join(work, name + ".csv"), "depvar": "Y", "modelruns": "5"})
    return json.loads(get(f"{base}/training?{q}").partition("\n")[2])


def main():
    repeat = int(sys.argv[sys.argv.index("--repeat") + 1]) if "--repeat" in sys.argv else 1
    work = tempfile.mkdtemp(prefix="avlo-bench-opt-")
    write_data(os.path.join(work, "opt.csv"), 1)
    # The same data with targets in thousandths: the neural kind (a sigmoid
    # output) finds no usable model for targets in the hundreds.
    write_data(os.path.join(work, "optsmall.csv"), 0.001)
    with open(os.path.join(work, "avlo.env"), "w") as f:
        # A fixed seed: every run trains the same models (the neural kind finds one with this seed).
        f.write("TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\nAVLO_SEED=11\n")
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
        records = {}
        for data in ("opt", "optsmall"):
            records[data] = train(base, work, data)
            record = records[data]
            print(f"trained {data}: best {record['MachineLearningAlgorithm']} ({record['Forecastaccuracy']})")
        print(f"{'kind':<20} {'seconds':>8} {'cpu s':>8}  objective")
        for suffix, name in KINDS.items():
            # Each kind's model from the first data set that gave it one.
            data = next((d for d in records if os.path.exists(os.path.join(work, "models", d + "_json" + suffix))), None)
            if data is None:
                print(f"{name:<20} {'-':>8} {'-':>8}  (no model file: the kind found no usable model)")
                continue
            model = data + "_json" + suffix
            rec = dict(records[data], Algo=model, MachineLearningAlgorithm=name)
            with open(os.path.join(work, "models", data + "_json_.info"), "w") as f:
                json.dump(rec, f, indent=1)
            q = urllib.parse.urlencode({"algokey": data + "_json", "constraints": "Best", "ismin": "1"})
            # The processor time is counted in clock ticks: --repeat N gives it N requests to average over.
            c0, t0 = cpu_seconds(proc.pid), time.perf_counter()
            for _ in range(repeat):
                body = get(f"{base}/avlooptimize?{q}")
            dt, cpu = (time.perf_counter() - t0) / repeat, (cpu_seconds(proc.pid) - c0) / repeat
            value = json.loads(body)["OptimizedValues"]["ObjectiveFunctionValue"] if body else "empty reply"
            print(f"{name:<20} {dt:8.3f} {cpu:8.3f}  {value}" + ("" if data == "opt" else f"  ({data}.csv)"))
    finally:
        proc.terminate()
        proc.wait()
        console.close()
        # The neural kind's console alone is a few hundred megabytes per request.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
