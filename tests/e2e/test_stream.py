"""Stream training against a real Kafka broker: newest-message reads, the CSV file,
the algorithm details, coefficient and log messages, and every security mode."""
import json
import os
import pathlib
import subprocess
import time
import uuid

import pytest
import requests

import kafka_peer

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = pathlib.Path(os.environ.get("AVLO_TOOLS", ROOT / "build" / "release"))
ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=gzip\nMODELPASSPHRASE=e2e-pass\n"


def topic_name(prefix):
    return f"{prefix}-{uuid.uuid4().hex[:10]}"


def training_message(rows=16, scale=1, short_column=None):
    """y = 3 + 2a - 5b (times scale) as the platform lays it out: one element per
    variable group, TrainingData once as an array and once as the text of one."""
    a = [20 + (i * 7) % 11 for i in range(rows)]
    b = [1 + (i * 3) % 7 for i in range(rows)]
    y = [scale * (3 + 2 * ai - 5 * bi) for ai, bi in zip(a, b)]
    bvals = b[:-1] if short_column == "b" else b
    first = [{"Dependentvariable": "y", "Values": y, "rows": str(rows)},
             {"Independentvariable": "a", "Values": a, "rows": rows}]
    second = [{"Independentvariable": "b", "Values": bvals, "rows": rows}]
    return json.dumps({"RowsAlignedData": [{"TrainingData": first}, {"TrainingData": json.dumps(second)}]})


def stream_dir(tmp_path, brokers, logtopic="", mechanism="", onprem="", db=None, extra=()):
    """A settings file (with the extra lines) and, when db is given, a torva.db beside it."""
    folder = tmp_path / f"torva-{uuid.uuid4().hex[:6]}"
    folder.mkdir()
    lines = [f"KAFKA_CONNECT_BOOTSTRAP_SERVERS={brokers}", f"LOGSTREAMTOPIC={logtopic}", *extra]
    if mechanism:
        lines.append(f"SASLMECHANISM={mechanism}")
    if onprem:
        lines.append(f"ONPREM={onprem}")
    (folder / "torva.env").write_text("\n".join(lines) + "\n")
    for name, value in (db or {}).items():
        subprocess.run([str(TOOLS / "avlodb"), "put", str(folder / "torva.db"), name, value], check=True)
    return folder / "torva.env"


def torvatraining(server, timeout=180, **params):
    base = {"produceto": "unused-out", "consumerid": "plant", "producerid": "p1", "companyname": "acme",
            "modelruns": "2"}
    base.update({k: str(v) for k, v in params.items()})
    return requests.get(server.url + "/torvatraining", params=base, timeout=timeout)


def by_partition(messages):
    return sorted(messages, key=lambda m: (m["partition"], m["offset"]))


@pytest.fixture
def plain(kafka_broker, avlo_server, tmp_path):
    """A server and a settings file for the plaintext listener, with a log topic."""
    logtopic = topic_name("log")
    settings = stream_dir(tmp_path, kafka_broker.address("PLAINTEXT"), logtopic=logtopic, onprem="1")
    return avlo_server(env_text=ENV), settings, logtopic


def test_training_from_a_topic_publishes_details_coefficients_and_logs(kafka_broker, plain):
    server, settings, logtopic = plain
    data, out, coefs = topic_name("data"), topic_name("algo"), topic_name("coef")
    for t in (data, out, coefs, logtopic):
        kafka_broker.create_topic(t)
    # An older, different data set first: only the newest message counts.
    kafka_broker.produce(data, [training_message(scale=7), training_message()], partition=1)
    models = server.workdir / "streammodels"
    r = torvatraining(server, torvaconfigfile=settings, consumefrom=data, produceto=out, sendcoefto=coefs,
                      coeftoprocess="1,0,9", coefsubtopicnames="first,second", identifier="id<&>1",
                      trainingdatafilepathonly=models, modelsearchtuner=150)
    assert r.status_code == 200, r.text
    reply = json.loads(r.text)
    assert reply["ConsumingFrom"] == data and reply["ProduceTo"] == out
    assert reply["ModelSearchTuner"] == 80 and reply["TrainingData_Partition"] == -1
    assert reply["Numberofmessages"] > 0 and reply["kafkakey"].startswith("ZQX-") and len(reply["kafkakey"]) == 34

    csv = (models / "plant.csv").read_text().splitlines()
    assert csv[0] == "Date,y,a,b"
    assert len(csv) == 17
    date = time.strftime("%m/%d/%Y")
    assert csv[1] == f"{date},{3 + 2 * 20 - 5 * 1},20,1"

    algo = kafka_broker.consume_all(out)
    assert len(algo) == 1
    msg = algo[0]
    assert msg["key"] == reply["kafkakey"]
    assert (reply["Partition"], reply["Offset"]) == (msg["partition"], msg["offset"])
    published = json.loads(msg["value"])
    assert {k: v for k, v in reply.items() if k not in ("Partition", "Offset")} == published
    # BytesWritten counts the text up to the closing quote of Coefsubtopicnames.
    text = msg["value"]
    assert published["BytesWritten"] == text.index(',"BytesWritten"')

    # Positions 1, 0 and 9 with two names: each position in range with a name goes out.
    params = published["ParameterEstimates"].split(",")
    names = ["first", "second"]
    expected = [(names[i], params[p]) for i, p in enumerate([1, 0, 9]) if p < len(params) and i < len(names)]
    sent = [json.loads(m["value"]) for m in by_partition(kafka_broker.consume_all(coefs))]
    assert expected and sorted((c["Preprocesstype"], c["hyperprediction"]) for c in sent) == sorted(expected)
    for c in sent:
        assert c["Topic"] == coefs and "Maintopic" not in c and c["Identifier"] == "id<&>1"
        assert c["Conditions"] == "AlgorithmEstimation" and c["Numberofmessages"] == reply["Numberofmessages"]

    logs = [json.loads(m["value"]) for m in kafka_broker.consume_all(logtopic)]
    texts = [m["MESSAGE"] for m in logs]
    assert all(m["SERVICE"] == "AVLO" and m["KAFKA_CONNECT_BOOTSTRAP_SERVERS"] == kafka_broker.bootstrap
               for m in logs)
    assert any("successfully initiated Model Training. Consuming from=" + data in t for t in texts), texts
    assert any("Runallxp Algorithm Details: BEST Algorithm=" in t for t in texts), texts
    assert any("Algo file generated with name=plant_json" in t for t in texts), texts

    # The model listing of the web page shows the stream training's model, kept in its own folder,
    # with its test rows and leaderboard.
    listed = {m["algokey"]: m for m in requests.get(server.url + "/models", timeout=10).json()["models"]}
    assert "plant_json" in listed, listed
    assert listed["plant_json"]["dependent"] == "y" and listed["plant_json"]["r2"] is not None
    assert [i["name"] for i in listed["plant_json"]["inputs"]] == ["a", "b"]
    points = requests.get(server.url + "/predictions", params={"algokey": "plant_json"}, timeout=10).json()
    assert points["algokey"] == "plant_json" and points["count"] == len(points["actual"]) > 0
    board = requests.get(server.url + "/leaderboard", params={"algokey": "plant_json"}, timeout=10)
    assert board.status_code == 200 and board.json(), board.text

    # The optimizer's log message goes where the last stream request pointed.
    opt = requests.get(server.url + "/avlooptimize", params={"algokey": "plant_json", "constraints": "Best",
                                                             "ismin": "1", "fullpathtomodels": str(models)},
                       timeout=120)
    assert opt.status_code == 200 and json.loads(opt.text)
    logs = [json.loads(m["value"])["MESSAGE"] for m in kafka_broker.consume_all(logtopic)]
    assert any(t.startswith("Optimization Details: Objective=Minimization") for t in logs), logs


@pytest.mark.parametrize("case", ["one", "ten", "empty", "three"])
def test_newest_message_reads(kafka_broker, plain, case):
    server, settings, _ = plain
    data = kafka_broker.create_topic(topic_name("reads"))
    extra = {}
    if case == "one":
        kafka_broker.produce(data, [training_message(short_column="b")], partition=0)
        extra = {"partition": 0}
    elif case == "ten":
        kafka_broker.produce(data, ["{}"] * 9 + [training_message(short_column="b")], partition=2)
        extra = {"partition": 2}
    elif case == "three":
        kafka_broker.produce(data, ["not json"], partition=0)
        kafka_broker.produce(data, [training_message(short_column="b")], partition=2)
    else:
        kafka_broker.produce(data, [training_message()], partition=0)
        extra = {"partition": 1}
    started = time.monotonic()
    r = torvatraining(server, torvaconfigfile=settings, consumefrom=data, **extra)
    took = time.monotonic() - started
    assert r.status_code == 200
    if case == "empty":
        # An empty partition gives no text at once.
        assert json.loads(r.text) == {"ERROR": "Could not retrieve data from Kafka - may want to increase your "
                                               "delay parameter or check if Kafka running"}
        assert took < 5
    elif case == "three":
        # Partition 0's text is no JSON object, partition 1 is empty; the data comes from partition 2.
        assert json.loads(r.text) == {"ERROR": "AVLO training data: column b has 15 values for 16 rows"}
    else:
        # The newest message was read: its short column is refused with a clear reply.
        assert json.loads(r.text) == {"ERROR": "AVLO training data: column b has 15 values for 16 rows"}


def test_refusals_without_reading(kafka_broker, plain):
    server, settings, _ = plain
    r = torvatraining(server, torvaconfigfile=settings, consumefrom="x", producerid="")
    assert json.loads(r.text) == {"ERROR": "AVLO must specify produceto,torvaconfigfile,companyname,consumerid,"
                                           "producerid."}
    assert "torvatraining Data entry" in server.stdout()
    r = torvatraining(server, torvaconfigfile=settings, topicid=7, trainingdatafilepath="/nowhere/topicid8_x.json")
    assert r.status_code == 200 and r.text == ""
    r = torvatraining(server, torvaconfigfile=settings, topicid=8, trainingdatafilepath="/nowhere/topicid8_x.json")
    assert r.status_code == 200 and r.text == ""
    assert ("torvatraining Cannot read Training datafile for Topicid=8 from: /nowhere/topicid8_x.json; Error="
            in server.stdout())
    data = kafka_broker.create_topic(topic_name("array"))
    kafka_broker.produce(data, ["[1,2,3]"], partition=0)
    r = torvatraining(server, torvaconfigfile=settings, consumefrom=data, partition=0)
    assert json.loads(r.text) == {"ERROR": "AVLO cannot parse the json in topic:" + data}
    assert "torvatraining Cannot parse JSON" in server.stdout()


def test_file_mode_numbered_topic(kafka_broker, plain, tmp_path):
    server, settings, _ = plain
    out = kafka_broker.create_topic(topic_name("algo7"))
    coefs = kafka_broker.create_topic(topic_name("coef7"))
    datafile = tmp_path / "topicid7_plant.json"
    datafile.write_text(json.dumps(training_message()) + "\n")  # a quoted string literal
    models = server.workdir / "m7"
    r = torvatraining(server, torvaconfigfile=settings, topicid=7, trainingdatafilepath=datafile, produceto=out,
                      sendcoefto=coefs, coeftoprocess="0", coefsubtopicnames="price", trainingdatafilepathonly=models)
    reply = json.loads(r.text)
    assert reply["Topicid"] == 7 and reply["ConsumingFrom"] == str(datafile)
    assert (models / "plant_topicid7.csv").read_text().startswith("Date,y,a,b\n")
    coef = json.loads(kafka_broker.consume_all(coefs)[0]["value"])
    assert coef["Topic"] == "topicid7_price_preprocessed_AlgorithmParameter" and coef["Maintopic"] == coefs


# --- security modes -------------------------------------------------------

def certificates(broker, ca="ca.pem"):
    c = broker.certs
    return {"SSL_CLIENT_CERT_FILE": str(c / "client.cer.pem"), "SSL_CLIENT_KEY_FILE": str(c / "client.key.pem"),
            "SSL_SERVER_CERT_FILE": str(c / ca)}


# (listener, SASLMECHANISM, ONPREM, with credentials, enabletls)
MODES = {
    "plain-sasl-ssl": ("SASL_SSL", "PLAIN", "0", True, 1),
    "scram256-sasl-ssl": ("SASL_SSL", "SCRAM256", "0", True, 1),
    "scram512-sasl-ssl": ("SASL_SSL", "SCRAM512", "0", True, 1),
    "plain-sasl-plaintext": ("SASL_PLAINTEXT", "PLAIN", "0", True, 1),
    "scram256-sasl-plaintext": ("SASL_PLAINTEXT", "SCRAM256", "0", True, 1),
    "scram512-sasl-plaintext": ("SASL_PLAINTEXT", "SCRAM512", "0", True, 1),
    "tls-client-certificate": ("SSL", "", "1", False, 1),
    "plaintext": ("PLAINTEXT", "", "1", False, 0),
}


def run_mode(broker, avlo_server, tmp_path, mode, password=kafka_peer.PASSWORD, ca="ca.pem"):
    listener, mechanism, onprem, creds, enabletls = MODES[mode]
    db = certificates(broker, ca)
    if creds:
        db.update({"CLOUD_USERNAME": kafka_peer.USER, "CLOUD_PASSWORD": password})
    logtopic = topic_name("log")
    # SASL without TLS: the settings file asks for it, and the request does not ask for TLS.
    extra = ["AVLO_SASLPLAINTEXT=1"] if listener == "SASL_PLAINTEXT" else []
    settings = stream_dir(tmp_path, broker.address(listener), logtopic=logtopic, mechanism=mechanism,
                          onprem=onprem, db=db, extra=extra)
    data = broker.create_topic(topic_name("sec"))
    broker.create_topic(logtopic)
    broker.produce(data, [training_message(short_column="b")], partition=1)
    server = avlo_server(env_text=ENV)
    if listener == "SASL_PLAINTEXT":
        enabletls = 0
    started = time.monotonic()
    r = torvatraining(server, torvaconfigfile=settings, consumefrom=data, enabletls=enabletls, timeout=60)
    return server, r, time.monotonic() - started, logtopic


@pytest.mark.parametrize("mode", list(MODES))
def test_security_modes_connect(kafka_broker, avlo_server, tmp_path, mode):
    server, r, _, logtopic = run_mode(kafka_broker, avlo_server, tmp_path, mode)
    # The data was read (and refused for its short column) ...
    assert json.loads(r.text) == {"ERROR": "AVLO training data: column b has 15 values for 16 rows"}, \
        server.stdout()[-3000:]
    # ... and the log message went out with the same security settings.
    logs = [json.loads(m["value"])["MESSAGE"] for m in kafka_broker.consume_all(logtopic)]
    assert any("column b has 15 values" in m for m in logs), server.stdout()[-3000:]
    assert kafka_peer.PASSWORD not in server.stdout() + server.stderr()


@pytest.mark.parametrize("mode,failure", [("plain-sasl-ssl", "password"), ("scram512-sasl-plaintext", "password"),
                                          ("tls-client-certificate", "untrusted")])
def test_security_failures_end_quickly(kafka_broker, avlo_server, tmp_path, mode, failure):
    kw = {"password": "wrong-password"} if failure == "password" else {"ca": "otherca.pem"}
    server, r, took, _ = run_mode(kafka_broker, avlo_server, tmp_path, mode, **kw)
    assert json.loads(r.text)["ERROR"].startswith("Could not retrieve data from Kafka")
    assert took < 15
    out = server.stdout()
    assert "getClient Cannot create client on " + kafka_broker.address(MODES[mode][0]) in out
    assert "wrong-password" not in out + server.stderr()


def test_unreachable_broker(kafka_broker, avlo_server, tmp_path):
    settings = stream_dir(tmp_path, "127.0.0.1:1", onprem="1")
    server = avlo_server(env_text=ENV)
    started = time.monotonic()
    r = torvatraining(server, torvaconfigfile=settings, consumefrom="t", partition=0)
    assert time.monotonic() - started < 35
    assert json.loads(r.text)["ERROR"].startswith("Could not retrieve data from Kafka")
    assert "getClient Cannot create client on 127.0.0.1:1" in server.stdout()


def test_missing_certificates(kafka_broker, avlo_server, tmp_path):
    settings = stream_dir(tmp_path, kafka_broker.address("SSL"), onprem="1",
                          db={"SSL_CLIENT_CERT_FILE": "/x.pem"})
    server = avlo_server(env_text=ENV)
    r = torvatraining(server, torvaconfigfile=settings, consumefrom="t", enabletls=1)
    assert json.loads(r.text) == {"ERROR": "AVLO Invalid certificates."}
    assert "torvatraining Invalid certificates" in server.stdout()


@pytest.mark.parametrize("mode", ["plaintext", "plain-sasl-ssl", "tls-client-certificate"])
def test_newest_kafka_smoke(kafka_broker_smoke, avlo_server, tmp_path, mode):
    server, r, _, logtopic = run_mode(kafka_broker_smoke, avlo_server, tmp_path, mode)
    assert json.loads(r.text) == {"ERROR": "AVLO training data: column b has 15 values for 16 rows"}, \
        server.stdout()[-3000:]
    assert kafka_broker_smoke.consume_all(logtopic)
