"""Broker overhead of stream training on loopback.

1. "/torvatraining" (read of a three-partition topic, CSV, training, algorithm
   details message, two coefficient messages, JSON log messages; one producer per
   message) against "/training" on the same CSV with the same settings: the
   difference of the medians is the broker overhead.
2. One newest-message read of a three-partition topic: a request whose data is
   refused right after the read (no training, no log topic).
Every topic is created and written before the timed runs."""
import json
import os
import pathlib
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import kafka_peer  # noqa: E402

BIN = os.environ.get("AVLO_BIN", str(ROOT / "build" / "release" / "avlo"))


def get(url, timeout=600):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def message(rows, short=False):
    a = [20 + (i * 7) % 11 for i in range(rows)]
    b = [1 + (i * 3) % 7 for i in range(rows)]
    y = [3 + 2 * ai - 5 * bi for ai, bi in zip(a, b)]
    return json.dumps({"RowsAlignedData": [{"TrainingData": [
        {"Dependentvariable": "y", "Values": y, "rows": rows},
        {"Independentvariable": "a", "Values": a, "rows": rows},
        {"Independentvariable": "b", "Values": b[:-1] if short else b, "rows": rows}]}]})


def timed(fn, repeats):
    out = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return out


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    broker = kafka_peer.KafkaBroker(kafka_peer.FULL_VERSION).start()
    proc = None
    try:
        work = pathlib.Path(tempfile.mkdtemp(prefix="avlo-bench-stream-"))
        (work / "avlo.env").write_text("TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\n")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        proc = subprocess.Popen([BIN, "127.0.0.1", str(port)], cwd=work, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                get(base + "/areyoubusy", 2)
                break
            except OSError:
                time.sleep(0.1)
        topics = {n: broker.create_topic(f"bench-{n}") for n in ("data", "short", "algo", "coef", "log")}
        broker.produce(topics["data"], [message(40)], partition=1)
        broker.produce(topics["short"], [message(40, short=True)], partition=2)
        # Warm the topics the server writes to (the first produce costs metadata).
        for n in ("algo", "coef", "log"):
            broker.produce(topics[n], ["{}"], partition=0)
        with_log = work / "with-log.env"
        with_log.write_text(f"KAFKA_CONNECT_BOOTSTRAP_SERVERS={broker.bootstrap}\nLOGSTREAMTOPIC={topics['log']}\n"
                            "ONPREM=1\n")
        no_log = work / "no-log.env"
        no_log.write_text(f"KAFKA_CONNECT_BOOTSTRAP_SERVERS={broker.bootstrap}\nONPREM=1\n")
        models = work / "models"
        stream = {"consumefrom": topics["data"], "produceto": topics["algo"], "sendcoefto": topics["coef"],
                  "coeftoprocess": "0,1", "coefsubtopicnames": "a,b", "consumerid": "bench", "producerid": "p",
                  "companyname": "c", "modelruns": "2", "torvaconfigfile": str(with_log),
                  "trainingdatafilepathonly": str(models)}
        url = base + "/torvatraining?" + urllib.parse.urlencode(stream)
        reply = json.loads(get(url))  # first run: writes the CSV and the models
        train = base + "/training?" + urllib.parse.urlencode(
            {"csvfile": str(models / "bench.csv"), "depvar": "y", "modelruns": "2"})
        get(train)
        read = base + "/torvatraining?" + urllib.parse.urlencode(dict(stream, consumefrom=topics["short"],
                                                                      torvaconfigfile=str(no_log)))
        assert "values for" in get(read)

        t_stream = timed(lambda: json.loads(get(url)), repeats)
        t_train = timed(lambda: get(train), repeats)
        t_read = timed(lambda: get(read), repeats)
        med = statistics.median
        print(f"Kafka {broker.version}, {repeats} runs each, medians (min) in seconds")
        print(f"  /torvatraining (40 rows, modelruns 2)   {med(t_stream):7.3f} ({min(t_stream):.3f})")
        print(f"  /training on the same CSV              {med(t_train):7.3f} ({min(t_train):.3f})")
        print(f"  broker overhead (difference)           {med(t_stream) - med(t_train):7.3f}")
        print(f"  newest-message read, 3 partitions      {med(t_read):7.3f} ({min(t_read):.3f})")
        print(f"  (algorithm {reply['MachineLearningAlgorithm']}, "
              f"{len(broker.consume_all(topics['log']))} log messages so far)")
    finally:
        if proc is not None:
            proc.terminate()
            proc.wait()
        broker.cleanup()


if __name__ == "__main__":
    sys.exit(main())
