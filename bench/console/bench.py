"""Console volume with AVLO_CONSOLELISTS=full and =summary: one training of many rows, one
/avlooptimize on a neural model. The console goes to a file, as on a server whose log is kept."""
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


def get(url, timeout=3600):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def write_data(path, rows, inputs, scale, seed):
    """rows of `inputs` values in [1, 10]; Y = (50 + sum((i + 1) * x_i) + noise) * scale."""
    rnd = random.Random(seed)
    cols = [f"x{i}" for i in range(inputs)]
    lines = ["Date," + ",".join(cols) + ",Y"]
    for r in range(rows):
        xs = [rnd.uniform(1, 10) for _ in cols]
        y = (50 + sum((i + 1) * x for i, x in enumerate(xs)) + rnd.gauss(0, 1)) * scale
        lines.append(f"d{r}," + ",".join(f"{x:.4f}" for x in xs) + f",{y:.4f}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


class Server:
    def __init__(self, work, lists):
        with open(os.path.join(work, "avlo.env"), "w") as f:
            f.write(f"TORVADEBUG=1\nMODELPASSPHRASE=bench-pass\nAVLO_SEED=11\nAVLO_CONSOLELISTS={lists}\n")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        self.out = os.path.join(work, "avlo.out")
        self.console = open(self.out, "w")
        # AVLO_BENCH_PREFIX, e.g. "chrt -f 10": the server runs ahead of the machine's other work, as on
        # an idle machine (the seconds of a shared, busy machine say little).
        prefix = os.environ.get("AVLO_BENCH_PREFIX", "").split()
        self.proc = subprocess.Popen(prefix + [BIN, "127.0.0.1", str(port)], cwd=work, stdout=self.console,
                                     stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                get(self.base + "/areyoubusy", 2)
                return
            except OSError:
                time.sleep(0.1)

    def cpu(self):
        """The server's CPU seconds so far (user + system, every thread)."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def size(self):
        return os.path.getsize(self.out)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.console.close()


def run(lists, modelruns, rows):
    work = tempfile.mkdtemp(prefix="avlo-bench-console-")
    write_data(os.path.join(work, "big.csv"), rows, 3, 1, 5)
    write_data(os.path.join(work, "optsmall.csv"), 400, 10, 0.001, 3)
    srv = Server(work, lists)
    try:
        before = srv.size()
        t0 = time.perf_counter()
        q = urllib.parse.urlencode({"csvfile": os.path.join(work, "big.csv"), "depvar": "Y",
                                    "modelruns": str(modelruns)})
        rec = json.loads(get(f"{srv.base}/training?{q}").partition("\n")[2])
        train_s = time.perf_counter() - t0
        train_bytes = srv.size() - before
        # A neural model for the optimizer (the sigmoid output needs small targets).
        q = urllib.parse.urlencode({"csvfile": os.path.join(work, "optsmall.csv"), "depvar": "Y", "modelruns": "5"})
        small = json.loads(get(f"{srv.base}/training?{q}").partition("\n")[2])
        opt_s = opt_bytes = opt_cpu = None
        if os.path.exists(os.path.join(work, "models", "optsmall_jsonnn")):
            with open(os.path.join(work, "models", "optsmall_json_.info"), "w") as f:
                json.dump(dict(small, Algo="optsmall_jsonnn", MachineLearningAlgorithm="Neural Networks"), f, indent=1)
            q = urllib.parse.urlencode({"algokey": "optsmall_json", "constraints": "Best", "ismin": "1"})
            times, cpus = [], []
            for _ in range(OPT_REPEATS):
                before = srv.size()
                c0 = srv.cpu()
                t0 = time.perf_counter()
                get(f"{srv.base}/avlooptimize?{q}")
                times.append(time.perf_counter() - t0)
                cpus.append(srv.cpu() - c0)
                opt_bytes = srv.size() - before
            opt_s = sorted(times)[len(times) // 2]
            opt_cpu = sorted(cpus)[len(cpus) // 2]
        return rec["MachineLearningAlgorithm"], train_s, train_bytes, opt_s, opt_bytes, opt_cpu
    finally:
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)


# The optimizer's figures are the median of this many calls.
OPT_REPEATS = int(os.environ.get("AVLO_BENCH_REPEATS", "7"))


def mb(n):
    return "-" if n is None else f"{n / 1e6:.3f}"


def main():
    modelruns = int(sys.argv[1]) if len(sys.argv) > 1 else 25
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    modes = sys.argv[3].split(",") if len(sys.argv) > 3 else ["full", "summary"]
    print(f"training: {rows} rows, 3 inputs, modelruns={modelruns}; optimizer: a 10-input neural model")
    print(f"{'lists':<8} {'train s':>8} {'train MB':>9} {'best kind':<18} {'optimize s':>10} {'optimize MB':>11}"
          f" {'opt CPU s':>9}  (optimize s and its CPU: median of {OPT_REPEATS})")
    for lists in modes:
        kind, ts, tb, os_, ob, oc = run(lists, modelruns, rows)
        print(f"{lists:<8} {ts:8.1f} {mb(tb):>9} {kind:<18} "
              f"{'-' if os_ is None else f'{os_:.3f}':>10} {mb(ob):>11} {'-' if oc is None else f'{oc:.2f}':>9}")


if __name__ == "__main__":
    sys.exit(main())
