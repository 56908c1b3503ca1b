"""What one stream request names, reads or configures stays with it: its data file stays in
its folder, the settings database is only read (and its lock holds no one for ever), the
stored credentials never travel in clear text to a host named by a query, and log
messages go where the request's own settings say."""
import fcntl
import json
import os
import socket
import threading
import time

import pytest
import requests

import kafka_peer
from conftest import wait_until
from test_stream import ENV, certificates, stream_dir, topic_name, torvatraining, training_message


def quoted(text):
    return json.dumps(text)


# --- consumerid names a file -----------------------------------------------

ESCAPING_IDS = ["../../x", "..\\x", "a/b", "..", "../data/models/y"]


def test_consumerid_never_leads_the_data_file_out_of_its_folder(avlo_server, tmp_path):
    files = {"data/torva.env": "KAFKA_CONNECT_BOOTSTRAP_SERVERS=127.0.0.1:1\n",
             "data/topicid7_x.json": quoted(training_message()),
             "outside.csv": "kept"}
    server = avlo_server(env_text=ENV + "AVLO_DATAROOT=data\n", files=files)
    (server.workdir / "data" / "models").mkdir()
    base = {"torvaconfigfile": "data/torva.env", "topicid": 7, "trainingdatafilepath": "data/topicid7_x.json",
            "trainingdatafilepathonly": "data/models"}
    for cid in ESCAPING_IDS:
        r = torvatraining(server, timeout=30, consumerid=cid, **base)
        assert r.status_code == 200, (cid, r.text)
        assert json.loads(r.text) == {
            "ERROR": 'AVLO consumerid must be a plain name without "/", "\\" or "..": it names a file.'}, cid
    # A plain name whose file is a link out of the data root.
    (server.workdir / "data" / "models" / "link_topicid7.csv").symlink_to(server.workdir / "outside.csv")
    r = torvatraining(server, timeout=30, consumerid="link", **base)
    error = json.loads(r.text)["ERROR"]
    assert error.startswith("AVLO consumerid ") and "is outside the data root" in error, error
    assert (server.workdir / "outside.csv").read_text() == "kept"
    # Nothing was written anywhere (every escape above stays inside the working
    # directory; other tests' folders beside it hold files of their own), and
    # nothing ran: the server is not even busy.
    written = [p for p in server.workdir.rglob("*topicid7.csv") if not p.is_symlink()]
    assert written == []
    assert requests.get(server.url + "/areyoubusy", timeout=5).text.startswith("avlo,no,")
    out = server.stdout()
    assert out.count("ERROR [torvatraining Data entry - consumerid") == len(ESCAPING_IDS) + 1


# --- torva.db is only read ---------------------------------------------------

def test_settings_database_is_never_created_and_read_only_one_works(avlo_server, tmp_path, kafka_broker):
    server = avlo_server(env_text=ENV)
    # No torva.db: refused as without certificates, and none is created.
    bare = stream_dir(tmp_path, "127.0.0.1:1", onprem="1")
    r = torvatraining(server, timeout=30, torvaconfigfile=bare, consumefrom="t", enabletls=1)
    assert json.loads(r.text) == {"ERROR": "AVLO Invalid certificates."}
    assert not (bare.parent / "torva.db").exists()

    # A read-only torva.db in a read-only folder, under another reader's shared lock,
    # is read (the request then stops at its numbered topic's file name, without a body).
    settings = stream_dir(tmp_path, "127.0.0.1:1", onprem="1", db=certificates(kafka_broker))
    db = settings.parent / "torva.db"
    before = db.read_bytes()
    db.chmod(0o444)
    settings.parent.chmod(0o555)
    try:
        with open(db, "rb") as reader:
            fcntl.flock(reader, fcntl.LOCK_SH)
            r = torvatraining(server, timeout=30, torvaconfigfile=settings, enabletls=1, topicid=7,
                              trainingdatafilepath="nothing.json")
    finally:
        settings.parent.chmod(0o755)
    assert r.status_code == 200 and r.text == "", r.text
    assert db.read_bytes() == before
    assert "torvatraining AVLO SSL/TLS enabled" in server.stdout()


def test_a_locked_settings_database_holds_only_its_own_request(avlo_server, tmp_path, kafka_broker):
    server = avlo_server(env_text=ENV)
    locked = stream_dir(tmp_path, "127.0.0.1:1", onprem="1", db=certificates(kafka_broker))
    free = stream_dir(tmp_path, "127.0.0.1:1", onprem="1")
    result = {}

    def locked_request():
        result["r"] = torvatraining(server, timeout=60, torvaconfigfile=locked, consumefrom="t", enabletls=1)

    with open(locked.parent / "torva.db", "rb+") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX)
        waiter = threading.Thread(target=locked_request)
        waiter.start()
        assert wait_until(lambda: "opendb" in server.stdout() or "EnvVariable" in server.stdout(), timeout=10)
        time.sleep(0.3)
        # Another stream request, of another settings folder, answers meanwhile.
        other = torvatraining(server, timeout=30, torvaconfigfile=free, topicid=7, trainingdatafilepath="x.json")
        assert other.status_code == 200 and other.text == ""
        assert waiter.is_alive()
        waiter.join(timeout=30)
    assert not waiter.is_alive()
    assert json.loads(result["r"].text) == {"ERROR": "AVLO Invalid certificates."}
    assert "held by another process for more than 5000 ms" in server.stdout()


# --- credentials never in clear text to a query-named host ------------------

class RecordingProxy:
    """A TCP proxy on loopback in front of a broker listener that records every byte the
    clients send through it."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = bytearray()
        self.connections = 0
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def recorded(self):
        with self.lock:
            return bytes(self.received)

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            host, port = self.target.rsplit(":", 1)
            try:
                up = socket.create_connection((host, int(port)), timeout=5)
            except OSError:
                conn.close()
                continue
            threading.Thread(target=self._pump, args=(conn, up, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(up, conn, False), daemon=True).start()

    def _pump(self, src, dst, record):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if record:
                    with self.lock:
                        self.received += data
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.closed = True
        self.listener.close()


@pytest.fixture
def proxy(kafka_broker):
    p = RecordingProxy(kafka_broker.address("SASL_PLAINTEXT"))
    yield p
    p.close()


def cloud_db(broker):
    return dict(certificates(broker), CLOUD_USERNAME=kafka_peer.USER, CLOUD_PASSWORD=kafka_peer.PASSWORD)


def test_plain_sasl_asked_by_the_settings_file_reaches_its_own_broker(kafka_broker, avlo_server, tmp_path, proxy):
    # The recorder sees a PLAIN password when the settings file asks for SASL over plain
    # text to its own broker: the check below would see a leak.
    data = kafka_broker.create_topic(topic_name("own"))
    kafka_broker.produce(data, [training_message(short_column="b")], partition=0)
    settings = stream_dir(tmp_path, proxy.address, mechanism="PLAIN", onprem="0", db=cloud_db(kafka_broker),
                          extra=["AVLO_SASLPLAINTEXT=1"])
    server = avlo_server(env_text=ENV)
    r = torvatraining(server, timeout=60, torvaconfigfile=settings, consumefrom=data, partition=0)
    assert json.loads(r.text) == {"ERROR": "AVLO training data: column b has 15 values for 16 rows"}, r.text
    assert kafka_peer.PASSWORD.encode() in proxy.recorded()


@pytest.mark.parametrize("case", ["after-a-tls-request", "plain-sasl-settings-with-brokerhost"])
def test_credentials_never_travel_in_clear_text_to_a_query_named_host(kafka_broker, avlo_server, tmp_path,
                                                                       proxy, case):
    server = avlo_server(env_text=ENV)
    data = kafka_broker.create_topic(topic_name("leak"))
    kafka_broker.produce(data, [training_message()], partition=0)
    host, port = proxy.address.split(":")
    if case == "after-a-tls-request":
        # A TLS request loads its folder's credentials (and reads nothing: no partitions) ...
        cloud = stream_dir(tmp_path, kafka_broker.address("SASL_SSL"), mechanism="PLAIN", onprem="0",
                           db=cloud_db(kafka_broker))
        torvatraining(server, timeout=60, torvaconfigfile=cloud, consumefrom=data, enabletls=1, numpartition=0)
        # ... then a request of another folder names a host in its query, without TLS.
        settings = stream_dir(tmp_path, kafka_broker.address("PLAINTEXT"), mechanism="PLAIN", onprem="0")
    else:
        settings = stream_dir(tmp_path, kafka_broker.address("PLAINTEXT"), mechanism="PLAIN", onprem="0",
                              db=cloud_db(kafka_broker), extra=["AVLO_SASLPLAINTEXT=1"])
    torvatraining(server, timeout=90, torvaconfigfile=settings, consumefrom=data, partition=0,
                  brokerhost=host, brokerport=port)
    recorded = proxy.recorded()
    # The client did talk to the named host ...
    assert proxy.connections > 0 and b"avlo" in recorded, recorded[:200]
    # ... but never with the password.
    assert kafka_peer.PASSWORD.encode() not in recorded
    assert kafka_peer.PASSWORD not in server.stdout() + server.stderr()
    if case == "plain-sasl-settings-with-brokerhost":
        assert "AVLO credentials are not sent over plain text to brokerhost " + proxy.address in server.stdout()


# --- log messages follow their own request ----------------------------------

def test_log_messages_go_to_their_own_requests_topic(kafka_broker, avlo_server, tmp_path):
    server = avlo_server(env_text=ENV)
    log_a, log_b, data, out = (topic_name(p) for p in ("loga", "logb", "data", "algo"))
    for t in (log_a, log_b, data, out):
        kafka_broker.create_topic(t)
    kafka_broker.produce(data, [training_message(rows=40)], partition=0)
    settings_a = stream_dir(tmp_path, kafka_broker.address("PLAINTEXT"), logtopic=log_a, onprem="1")
    settings_b = stream_dir(tmp_path, kafka_broker.address("PLAINTEXT"), logtopic=log_b, onprem="1")
    result = {}

    def request_a():
        result["a"] = torvatraining(server, timeout=300, torvaconfigfile=settings_a, consumefrom=data,
                                    produceto=out, partition=0, modelruns=40, consumerid="longrun")

    a = threading.Thread(target=request_a)
    a.start()
    assert wait_until(lambda: "torvastarttraining" in server.stdout(), timeout=60), server.stdout()[-2000:]
    # B stops at once, with a log message of its own, while A trains.
    r = torvatraining(server, timeout=60, torvaconfigfile=settings_b, topicid=7,
                      trainingdatafilepath=str(tmp_path / "topicid7_missing.json"))
    assert r.text == ""
    assert a.is_alive(), "the first training ended before the second request: nothing was shown"
    a.join(timeout=300)
    assert "Algo file generated" not in result["a"].text
    assert json.loads(result["a"].text)["ConsumeridFrom"] == "longrun", result["a"].text[:500]

    texts_a = [json.loads(m["value"])["MESSAGE"] for m in kafka_broker.consume_all(log_a)]
    texts_b = [json.loads(m["value"])["MESSAGE"] for m in kafka_broker.consume_all(log_b)]
    assert any("Cannot read Training datafile for Topicid=7" in t for t in texts_b), texts_b
    assert any("Algo file generated with name=longrun_json" in t for t in texts_a), texts_a
    assert any("Runallxp" in t for t in texts_a), texts_a
    assert not any("longrun" in t or "Runallxp" in t for t in texts_b), texts_b
    assert not any("Topicid=7" in t for t in texts_a), texts_a
