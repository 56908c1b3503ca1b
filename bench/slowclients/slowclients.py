"""Slow clients against a running server: many connections from one address that send one
header byte every few seconds, a prober on another address timing /areyoubusy, and a long
/training that must still complete. Standard library only.

  slowclients.py BASE_URL WORKDIR  (settings in the environment, see run.sh)
"""
import http.client
import json
import os
import random
import socket
import statistics
import sys
import threading
import time
import urllib.parse
import urllib.request

BASE = sys.argv[1]
WORK = sys.argv[2]
HOST, PORT = urllib.parse.urlsplit(BASE).hostname, urllib.parse.urlsplit(BASE).port
SLOW = int(os.environ.get("SLOW_CLIENTS", "1000"))
SLOW_FROM = os.environ.get("SLOW_FROM", "127.0.0.2")
BYTE_EVERY = float(os.environ.get("BYTE_EVERY", "5"))
ROWS = int(os.environ.get("TRAIN_ROWS", "3000"))
RUNS = os.environ.get("TRAIN_MODELRUNS", "400")
HOLD = float(os.environ.get("HOLD_SECONDS", "60"))  # probing time when the training is quicker

stop = threading.Event()
stats = {"connects": 0, "closed_by_server": 0, "refused": 0}
HEADER = b"GET /areyoubusy HTTP/1.1\r\nHost: slow\r\nX-Slow: "


def slow_clients():
    socks = [None] * SLOW
    sent = [0] * SLOW

    def open_one(i):
        s = socket.socket()
        s.setblocking(True)
        s.bind((SLOW_FROM, 0))
        try:
            s.connect((HOST, PORT))
        except OSError:
            stats["refused"] += 1
            s.close()
            return None
        stats["connects"] += 1
        s.setblocking(False)
        sent[i] = 0
        return s

    for i in range(SLOW):
        socks[i] = open_one(i)
    # Spread the bytes over the period so the server sees a steady trickle.
    while not stop.is_set():
        period_start = time.monotonic()
        for i in range(SLOW):
            if stop.is_set():
                break
            s = socks[i]
            if s is None:
                socks[i] = open_one(i)
                continue
            byte = HEADER[sent[i]:sent[i] + 1] if sent[i] < len(HEADER) else b"a"
            try:
                s.send(byte)
                sent[i] += 1
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                stats["closed_by_server"] += 1
                s.close()
                socks[i] = open_one(i)
            target = period_start + BYTE_EVERY * (i + 1) / SLOW
            delay = target - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    for s in socks:
        if s is not None:
            s.close()


def probe_once():
    started = time.perf_counter()
    conn = http.client.HTTPConnection(HOST, PORT, timeout=10, source_address=("127.0.0.1", 0))
    try:
        conn.request("GET", "/areyoubusy")
        body = conn.getresponse().read()
        ok = body.startswith(b"avlo,")
    except OSError:
        ok = False
    finally:
        conn.close()
    return time.perf_counter() - started, ok


def write_csv(path):
    rng = random.Random(7)
    with open(path, "w") as f:
        f.write("Id,a,b,c,d,y\n")
        for i in range(ROWS):
            a, b, c, d = (rng.uniform(0, 10) for _ in range(4))
            f.write(f"{i},{a:.4f},{b:.4f},{c:.4f},{d:.4f},{3 + 2 * a - b * c + 0.5 * d * d + rng.gauss(0, 1):.4f}\n")


def main():
    csv = os.path.join(WORK, "slow.csv")
    write_csv(csv)
    training = {}

    def train():
        q = urllib.parse.urlencode({"csvfile": csv, "depvar": "y", "modelruns": RUNS})
        t0 = time.monotonic()
        try:
            with urllib.request.urlopen(f"{BASE}/training?{q}", timeout=3600) as r:
                body = r.read().decode()
            record = json.loads(body.partition("\n")[2])
            training["ok"] = record.get("Algokey") == "slow_json"
            training["kind"] = record.get("MachineLearningAlgorithm")
        except Exception as e:  # the figure reports it
            training["ok"] = False
            training["error"] = repr(e)
        training["seconds"] = time.monotonic() - t0

    slow = threading.Thread(target=slow_clients)
    slow.start()
    time.sleep(BYTE_EVERY + 1)  # every slow client has connected and sent a byte
    trainer = threading.Thread(target=train)
    trainer.start()
    t0 = time.monotonic()
    latencies, failures = [], 0
    while trainer.is_alive() or time.monotonic() - t0 < HOLD:
        took, ok = probe_once()
        latencies.append(took)
        failures += not ok
        time.sleep(0.5)
    stop.set()
    slow.join()
    trainer.join()

    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    print(f"slow clients:      {SLOW} from {SLOW_FROM}, one header byte every {BYTE_EVERY:g} s")
    print(f"                   {stats['connects']} connections opened, {stats['closed_by_server']} closed by the server,"
          f" {stats['refused']} refused")
    print(f"/areyoubusy:       {len(latencies)} probes from 127.0.0.1, {failures} failed; "
          f"median {statistics.median(latencies) * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
          f"max {latencies[-1] * 1000:.1f} ms (goal: max < 1000 ms)")
    print(f"/training:         {'completed' if training.get('ok') else 'FAILED'} in {training['seconds']:.0f} s "
          f"({ROWS} rows, modelruns {RUNS}) {training.get('kind') or training.get('error', '')}")
    return 0 if failures == 0 and latencies[-1] < 1.0 and training.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
