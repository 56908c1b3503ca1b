"""A real Apache Kafka broker on loopback for the stream tests.

One combined KRaft node (broker and controller) in a temporary folder, with four
client listeners on free ports:

  PLAINTEXT        no security
  SASL_PLAINTEXT   PLAIN, SCRAM-SHA-256 and SCRAM-SHA-512 (users added at format time)
  SASL_SSL         the same users over TLS
  SSL              TLS with a required client certificate

The certificates come from a throw-away CA made with openssl; the broker's
certificate carries IP:127.0.0.1 so that clients can verify the host name.
Topics are auto-created with three partitions.

The jars are fetched by `scripts/kafka fetch VERSION` (run by scripts/setup) into a
per-machine cache. Run this file directly for a broker to try things by hand:
    .venv/bin/python tests/e2e/kafka_peer.py [VERSION]
"""
import base64
import ctypes
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = pathlib.Path(__file__).resolve().parents[2]
FULL_VERSION = "3.9.1"
SMOKE_VERSION = "4.3.1"

USER = "avlotest"
PASSWORD = "Br0ker-pass-w0rd"


def kafka_cache():
    base = os.environ.get("AVLO_KAFKA_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "avlo-kafka")
    return pathlib.Path(base)


def jars_dir(version):
    return kafka_cache() / version / "lib"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(folder):
    """A CA, a broker certificate for 127.0.0.1 and a client certificate, all PEM.
    Also a second, unrelated CA that signed nothing the broker uses."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    for name in ("ca", "otherca"):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=AVLO test {name}",
                 "-keyout", f"{name}.key.pem", "-out", f"{name}.pem", cwd=folder)
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    for name, ext in (("broker", ["-extfile", "san.ext"]), ("client", [])):
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN=avlo-{name}", "-keyout", f"{name}.key.pem",
                 "-out", f"{name}.csr", cwd=folder)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key.pem", "-CAcreateserial",
                 "-days", "2", "-out", f"{name}.cer.pem", *ext, cwd=folder)
    # The broker reads its key and certificate chain from one PEM file (PKCS#8 key).
    _openssl("pkcs8", "-topk8", "-nocrypt", "-in", "broker.key.pem", "-out", "broker.pk8.pem", cwd=folder)
    (folder / "broker.keystore.pem").write_text((folder / "broker.pk8.pem").read_text() +
                                               (folder / "broker.cer.pem").read_text())
    return folder


def _die_with_parent():
    # The broker must never outlive the test process, even when it is killed.
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    os.setsid()


class KafkaBroker:
    def __init__(self, version=FULL_VERSION, workdir=None):
        self.version = version
        self.major = int(version.split(".")[0])
        self.lib = jars_dir(version)
        if not any(self.lib.glob("kafka_2.13-*.jar")):
            raise RuntimeError(f"Kafka {version} jars missing in {self.lib}: run scripts/setup "
                               f"(or scripts/kafka fetch {version})")
        self.dir = pathlib.Path(workdir or tempfile.mkdtemp(prefix=f"avlo-kafka-{version}-"))
        self.certs = make_certificates(self.dir / "certs")
        self.ports = {name: _free_port() for name in ("PLAINTEXT", "SASL_PLAINTEXT", "SASL_SSL", "SSL", "CONTROLLER")}
        self.proc = None
        self.log_path = self.dir / "broker.log"
        self._write_config()

    def address(self, listener="PLAINTEXT"):
        return f"127.0.0.1:{self.ports[listener]}"

    @property
    def bootstrap(self):
        return self.address("PLAINTEXT")

    def _write_config(self):
        p = self.ports
        c = self.certs
        plain_users = f'username="{USER}" password="{PASSWORD}" user_{USER}="{PASSWORD}";'
        lines = [
            "process.roles=broker,controller",
            "node.id=1",
            f"controller.quorum.voters=1@127.0.0.1:{p['CONTROLLER']}",
            "controller.listener.names=CONTROLLER",
            "inter.broker.listener.name=PLAINTEXT",
            "listeners=" + ",".join(f"{n}://127.0.0.1:{port}" for n, port in p.items()),
            "advertised.listeners=" + ",".join(f"{n}://127.0.0.1:{port}" for n, port in p.items()
                                               if n != "CONTROLLER"),
            "listener.security.protocol.map=PLAINTEXT:PLAINTEXT,SASL_PLAINTEXT:SASL_PLAINTEXT,"
            "SASL_SSL:SASL_SSL,SSL:SSL,CONTROLLER:PLAINTEXT",
            "sasl.enabled.mechanisms=PLAIN,SCRAM-SHA-256,SCRAM-SHA-512",
            f"log.dirs={self.dir / 'data'}",
            "num.partitions=3",
            "auto.create.topics.enable=true",
            "offsets.topic.replication.factor=1",
            "offsets.topic.num.partitions=1",
            "transaction.state.log.replication.factor=1",
            "transaction.state.log.min.isr=1",
            "group.initial.rebalance.delay.ms=0",
            "log.cleaner.dedupe.buffer.size=4194304",
            "log.cleaner.threads=1",
            "num.network.threads=2",
            "num.io.threads=2",
            "message.max.bytes=2100000",
            "ssl.keystore.type=PEM",
            f"ssl.keystore.location={c / 'broker.keystore.pem'}",
            "ssl.truststore.type=PEM",
            f"ssl.truststore.location={c / 'ca.pem'}",
            "listener.name.ssl.ssl.client.auth=required",
            "listener.name.sasl_ssl.ssl.client.auth=none",
        ]
        for listener in ("sasl_plaintext", "sasl_ssl"):
            lines.append(f"listener.name.{listener}.plain.sasl.jaas.config="
                         f"org.apache.kafka.common.security.plain.PlainLoginModule required {plain_users}")
            for mech in ("scram-sha-256", "scram-sha-512"):
                lines.append(f"listener.name.{listener}.{mech}.sasl.jaas.config="
                             "org.apache.kafka.common.security.scram.ScramLoginModule required;")
        self.config = self.dir / "server.properties"
        self.config.write_text("\n".join(lines) + "\n")
        # Logging to standard output only, at INFO, for both logging back ends.
        (self.dir / "log4j.properties").write_text(
            "log4j.rootLogger=INFO, stdout\n"
            "log4j.appender.stdout=org.apache.log4j.ConsoleAppender\n"
            "log4j.appender.stdout.layout=org.apache.log4j.PatternLayout\n"
            "log4j.appender.stdout.layout.ConversionPattern=[%d] %p %m (%c)%n\n")
        (self.dir / "log4j2.properties").write_text(
            "appender.stdout.type=Console\nappender.stdout.name=STDOUT\n"
            "appender.stdout.layout.type=PatternLayout\nappender.stdout.layout.pattern=[%d] %p %m (%c)%n\n"
            "rootLogger.level=INFO\nrootLogger.appenderRef.stdout.ref=STDOUT\n")

    def _java(self, main, *args):
        return ["java", "-Xmx128m", "-Xms32m", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-Xshare:auto",
                "-Djava.awt.headless=true", f"-Dlog4j.configuration=file:{self.dir / 'log4j.properties'}",
                f"-Dlog4j2.configurationFile={self.dir / 'log4j2.properties'}",
                "-cp", str(self.lib / "*"), main, *args]

    def start(self, timeout=60.0):
        scram = [f"SCRAM-SHA-{n}=[name={USER},password={PASSWORD}]" for n in (256, 512)]
        # The storage tool reads an id that starts with "-" as an option: draw again.
        cluster = "-"
        while cluster.startswith("-"):
            cluster = base64.urlsafe_b64encode(uuid.uuid4().bytes).decode().rstrip("=")
        fmt = [*self._java("kafka.tools.StorageTool"), "format", "-t", cluster, "-c", str(self.config)]
        for s in scram:
            fmt += ["-S", s]
        r = subprocess.run(fmt, capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"formatting the Kafka storage failed:\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}")
        log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(self._java("kafka.Kafka", str(self.config)), stdout=log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        log.close()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log_path.read_text(errors="replace")
            if "Kafka Server started" in text or "[KafkaRaftServer nodeId=1] Kafka Server started" in text:
                return self
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        out = self.log_path.read_text(errors="replace")
        self.stop()
        raise RuntimeError(f"Kafka {self.version} did not start:\n{out[-4000:]}")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=10)
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- helpers for tests, over the PLAINTEXT listener ---

    def _conf(self):
        return {"bootstrap.servers": self.bootstrap}

    def create_topic(self, name, partitions=3):
        from confluent_kafka.admin import AdminClient, NewTopic
        admin = AdminClient(self._conf())
        fut = admin.create_topics([NewTopic(name, num_partitions=partitions, replication_factor=1)])
        fut[name].result(timeout=30)
        # Wait until the topic's partitions have leaders.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            md = admin.list_topics(topic=name, timeout=10)
            t = md.topics.get(name)
            if t and t.error is None and len(t.partitions) == partitions and all(
                    p.leader >= 0 for p in t.partitions.values()):
                return name
            time.sleep(0.05)
        raise RuntimeError(f"topic {name} has no leaders")

    def produce(self, topic, values, partition=None, key=None):
        """Writes each value (str or bytes) in order; returns [(partition, offset), ...]."""
        from confluent_kafka import Producer
        prod = Producer({**self._conf(), "acks": "all", "linger.ms": 0})
        out = []

        def report(err, msg):
            if err is not None:
                raise RuntimeError(str(err))
            out.append((msg.partition(), msg.offset()))

        for v in values:
            kw = {"partition": partition} if partition is not None else {}
            prod.produce(topic, value=v, key=key, on_delivery=report, **kw)
            prod.flush(30)
        if len(out) != len(values):
            raise RuntimeError("not every message was delivered")
        return out

    def consume_all(self, topic, timeout=10.0):
        """Every message of every partition of the topic: list of dicts with partition, offset, key, value."""
        from confluent_kafka import Consumer, TopicPartition
        cons = Consumer({**self._conf(), "group.id": "avlo-tests-" + uuid.uuid4().hex, "enable.auto.commit": False})
        try:
            md = cons.list_topics(topic, timeout=10)
            if topic not in md.topics or md.topics[topic].error is not None:
                return []
            parts = sorted(md.topics[topic].partitions)
            want = {}
            for p in parts:
                low, high = cons.get_watermark_offsets(TopicPartition(topic, p), timeout=10)
                if high > low:
                    want[p] = high
            if not want:
                return []
            cons.assign([TopicPartition(topic, p, 0) for p in want])
            got = []
            seen = {p: -1 for p in want}
            deadline = time.monotonic() + timeout
            while any(seen[p] < want[p] - 1 for p in want) and time.monotonic() < deadline:
                m = cons.poll(0.2)
                if m is None or m.error():
                    continue
                seen[m.partition()] = m.offset()
                got.append({"partition": m.partition(), "offset": m.offset(),
                            "key": m.key().decode() if m.key() is not None else None,
                            "value": m.value().decode(errors="replace") if m.value() is not None else ""})
            return got
        finally:
            cons.close()


def main(argv):
    version = argv[1] if len(argv) > 1 else FULL_VERSION
    broker = KafkaBroker(version).start()
    print(f"Kafka {version} running in {broker.dir}")
    for name, port in broker.ports.items():
        print(f"  {name:15} 127.0.0.1:{port}")
    print(f"  user {USER!r} password {PASSWORD!r}; CA {broker.certs / 'ca.pem'}; "
          f"client {broker.certs / 'client.cer.pem'} {broker.certs / 'client.key.pem'}")
    print("Ctrl-C stops it.")
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass
    finally:
        broker.cleanup()


if __name__ == "__main__":
    main(sys.argv)
