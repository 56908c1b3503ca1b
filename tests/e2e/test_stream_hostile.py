"""The three stream endpoints under hostile or careless input, against the real binary and a real
broker: every case gets a clear error (a reply or, where the endpoint stops without a body, an ERROR
line naming the fault) and the server keeps serving."""
import json
import os
import time
import uuid

import pytest
import requests

ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=none\n"
DEEP = 150_000  # nesting levels: about 300 KB of brackets
CANNOT_PARSE = "AVLO cannot parse the json in topic:"


def deep_object():
    return '{"a":' + "[" * DEEP + "]" * DEEP + "}"


def events(fields, key="ev-1", as_text=True):
    objs = [{"Independentvariable": name, "Values": values} for name, values in fields.items()]
    return json.dumps({"RowsAlignedData": [{"Kafkakey": key, "TrainingData": json.dumps(objs) if as_text else objs}]})


def deep_training_text():
    """A training-data message whose "TrainingData" is the JSON text of a deeply nested array."""
    return json.dumps({"RowsAlignedData": [{"TrainingData": "[" * DEEP + "]" * DEEP}]})


def quoted(path, text):
    path.write_text(json.dumps(text))
    return str(path)


@pytest.fixture
def hostile(avlo_server, kafka_broker):
    srv = avlo_server(env_text=ENV,
                      files={"torva.env": f"KAFKA_CONNECT_BOOTSTRAP_SERVERS={kafka_broker.bootstrap}\n"})
    work = srv.workdir
    os.mkfifo(work / "topicid7_fifo.json")
    os.symlink("/dev/zero", work / "topicid7_zero.json")
    return srv, str(work / "torva.env")


def still_serving(srv):
    assert srv.proc.poll() is None, srv.stderr()[-2000:]
    r = requests.get(f"{srv.url}/areyoubusy", timeout=10)
    assert r.status_code == 200


def check(srv, path, params, reply=None, line=None, timeout=60):
    """One hostile request: the reply (a JSON object, or "" for none) and a console line."""
    before = len(srv.stdout())
    started = time.monotonic()
    r = requests.get(f"{srv.url}/{path}", params=params, timeout=timeout)
    assert r.status_code == 200, (path, params, r.text)
    assert time.monotonic() - started < 30, (path, params)  # nothing waits for ever
    if reply == "":
        assert r.text == "", (path, params, r.text[:300])
    elif reply is not None:
        assert json.loads(r.text) == reply, (path, params, r.text[:300])
    if line is not None:
        printed = srv.stdout()[before:]
        assert line in printed, (line, printed[-2000:])
    still_serving(srv)
    return r


def test_torvatraining_hostile_inputs(hostile, kafka_broker):
    srv, config = hostile
    work = srv.workdir
    base = {"produceto": "unused", "consumerid": "plant", "producerid": "p1", "companyname": "acme",
            "torvaconfigfile": config, "modelruns": "1"}
    deep_topic = kafka_broker.create_topic(f"deep-{uuid.uuid4().hex[:8]}", partitions=1)
    kafka_broker.produce(deep_topic, [deep_object()])
    text_topic = kafka_broker.create_topic(f"deeptext-{uuid.uuid4().hex[:8]}", partitions=1)
    kafka_broker.produce(text_topic, [deep_training_text()])
    three = kafka_broker.create_topic(f"three-{uuid.uuid4().hex[:8]}", partitions=3)
    deep_file = quoted(work / "topicid7_deep.json", deep_object())
    deep_text_file = quoted(work / "topicid7_deeptext.json", deep_training_text())
    fifo, zero = str(work / "topicid7_fifo.json"), str(work / "topicid7_zero.json")
    err = "torvatraining Cannot read Training datafile for Topicid=7 from: "
    cases = [
        # nesting, in the message and in the JSON text of its "TrainingData" (parsed a second time)
        ({"consumefrom": deep_topic, "partition": "0"}, {"ERROR": CANNOT_PARSE + deep_topic},
         "ERROR [torvatraining Cannot parse JSON]"),
        ({"consumefrom": text_topic, "partition": "0"}, {"ERROR": CANNOT_PARSE + text_topic},
         "ERROR [torvatraining Cannot parse JSON]"),
        ({"topicid": "7", "trainingdatafilepath": deep_file}, {"ERROR": CANNOT_PARSE + deep_file},
         "ERROR [torvatraining Cannot parse JSON]"),
        ({"topicid": "7", "trainingdatafilepath": deep_text_file}, {"ERROR": CANNOT_PARSE + deep_text_file},
         "ERROR [torvatraining Cannot parse JSON]"),
        # huge numpartition, and more partitions than the topic has (the broker is asked)
        ({"consumefrom": three, "partition": "-1", "numpartition": "100000000"},
         {"ERROR": "AVLO numpartition=100000000 is above 256, the most partitions one read covers"},
         "ERROR [torvatraining numpartition=100000000 is above 256"),
        ({"consumefrom": three, "partition": "-1", "numpartition": "5"},
         {"ERROR": f"AVLO numpartition=5 is above the 3 partitions of topic {three}"},
         f"ERROR [torvatraining numpartition=5 is above the 3 partitions of topic {three}]"),
        # device and FIFO data files: the endpoint stops without a body, the line says why
        ({"topicid": "7", "trainingdatafilepath": zero}, "",
         err + zero + "; Error=" + zero + " is a character device, not a regular file"),
        ({"topicid": "7", "trainingdatafilepath": fifo}, "",
         err + fifo + "; Error=" + fifo + " is a FIFO, not a regular file"),
    ]
    for params, reply, line in cases:
        check(srv, "torvatraining", {**base, **params}, reply, line, timeout=120)


def test_anomaly_training_hostile_inputs(hostile, kafka_broker):
    srv, config = hostile
    work = srv.workdir
    base = {"produceto": "unused", "companyname": "acme", "torvaconfigfile": config, "partition": "0",
            "flags": "topic=amount,topictype=numeric"}
    deep_topic = kafka_broker.create_topic(f"adeep-{uuid.uuid4().hex[:8]}", partitions=1)
    kafka_broker.produce(deep_topic, [deep_training_text()])
    deep_file = quoted(work / "topicid7_deep.json", deep_object())
    deep_text_file = quoted(work / "topicid7_deeptext.json", deep_training_text())
    big_file = quoted(work / "topicid7_big.json", events({"amount": [1, 2, "1e999", 3, 4]}))
    fifo, zero = str(work / "topicid7_fifo.json"), str(work / "topicid7_zero.json")
    err = "torvaanomalytrainavlo Cannot read Training datafile for Topicid=7 from: "
    cases = [
        ({"consumefrom": deep_topic}, {"ERROR": CANNOT_PARSE + deep_topic},
         "ERROR [torvaanomalytrainavlo Cannot parse JSON]"),
        ({"topicid": "7", "maintrainingfile": deep_file}, {"ERROR": CANNOT_PARSE + deep_file},
         "ERROR [torvaanomalytrainavlo Cannot parse JSON]"),
        ({"topicid": "7", "maintrainingfile": deep_text_file}, {"ERROR": CANNOT_PARSE + deep_text_file},
         "ERROR [torvaanomalytrainavlo Cannot parse JSON]"),
        # the partition list is built on every path: a numbered topic is refused as well
        ({"topicid": "7", "maintrainingfile": deep_file, "partition": "-1", "numpartition": "4000000000"},
         {"ERROR": "AVLO numpartition=4000000000 is above 256, the most partitions one read covers"},
         "ERROR [torvaanomalytrainavlo numpartition=4000000000 is above 256"),
        ({"topicid": "7", "maintrainingfile": zero}, "", err + zero + "; Error=" + zero + " is a character device"),
        ({"topicid": "7", "maintrainingfile": fifo}, "", err + fifo + "; Error=" + fifo + " is a FIFO"),
        ({"topicid": "7", "maintrainingfile": big_file},
         {"ERROR": "AVLO field amount holds a value that is not a finite number: 1e999"},
         "ERROR [torvaanomalytrainavlo field amount holds a value that is not a finite number: 1e999]"),
    ]
    for params, reply, line in cases:
        check(srv, "torvaanomalytrainavlo", {**base, **params}, reply, line)

    # Values beyond 1e154 keep finite distance ratios and stay in the peer group.
    huge = quoted(work / "topicid7_huge.json", events({"topicid7_amount": [1e200, 1.1e200, 0.9e200, 1e200, 1.05e200]}))
    r = check(srv, "torvaanomalytrainavlo", {**base, "topicid": "7", "maintrainingfile": huge,
                                              "flags": "topic=amount,topictype=numeric,threshnumber=0.5"})
    assert json.loads(r.text)["numericstreams"]["topicid7_amount"] == [1e200, 1.1e200, 0.9e200, 1e200, 1.05e200]


def test_anomaly_prediction_hostile_inputs(hostile, kafka_broker):
    srv, config = hostile
    work = srv.workdir
    flags = "topic=amount,topictype=numeric,sc>0.3"
    peers = quoted(work / "peers.json", json.dumps({"numericstreams": {"topicid7_amount": [1, 2, 3]}}))
    tests = quoted(work / "tests.json", events({"topicid7_amount": [1, 2]}))
    deep = quoted(work / "deep.json", deep_object())
    deep_text = quoted(work / "deeptext.json", deep_training_text())
    not_finite = quoted(work / "nan.json", events({"topicid7_amount": [1, "NaN"]}))
    fifo, zero = str(work / "topicid7_fifo.json"), str(work / "topicid7_zero.json")
    base = {"produceto": "unused", "companyname": "acme", "torvaconfigfile": config, "flags": flags, "topicid": "7",
            "fullpathtopeergroupdata": peers, "fullpathtotestdata": tests}
    err = "torvaanomalypredictavlo Cannot read Training datafile for Topicid=7 from: "
    cases = [
        ({"fullpathtopeergroupdata": deep}, {"ERROR": CANNOT_PARSE + deep},
         "ERROR [torvaanomalypredictavlo Cannot parse JSON]"),
        ({"fullpathtotestdata": deep}, {"ERROR": CANNOT_PARSE + deep},
         "ERROR [torvaanomalypredictavlo Cannot parse JSON]"),
        ({"fullpathtotestdata": deep_text}, {"ERROR": CANNOT_PARSE + deep_text},
         "ERROR [torvaanomalypredictavlo Cannot parse JSON]"),
        ({"fullpathtotestdata": not_finite},
         {"ERROR": "AVLO field topicid7_amount holds a value that is not a finite number: NaN"},
         "ERROR [torvaanomalypredictavlo field topicid7_amount holds a value that is not a finite number: NaN]"),
        ({"inputstreampartition": "-1", "numpartition": "1000"},
         {"ERROR": "AVLO numpartition=1000 is above 256, the most partitions one read covers"},
         "ERROR [torvaanomalypredictavlo numpartition=1000 is above 256"),
        ({"fullpathtopeergroupdata": zero}, "", err + zero + "; Error=" + zero + " is a character device"),
        ({"fullpathtotestdata": fifo}, "", err + fifo + "; Error=" + fifo + " is a FIFO"),
    ]
    for params, reply, line in cases:
        check(srv, "torvaanomalypredictavlo", {**base, **params}, reply, line)


def test_partitions_join_in_partition_order(hostile, kafka_broker):
    """The members of every partition's newest object, in partition order, the first value of a member
    winning: the data in partition 2 is found whichever partition's read ends first, and the
    "RowsAlignedData" of partition 0 wins over that of partition 2."""
    srv, config = hostile
    topic = kafka_broker.create_topic(f"join-{uuid.uuid4().hex[:8]}", partitions=3)
    kafka_broker.produce(topic, [json.dumps({"Note": "p0"})], partition=0)
    kafka_broker.produce(topic, [json.dumps({"Other": 1, "Note": "p1"})], partition=1)
    kafka_broker.produce(topic, [events({"amount": [5, 6, 7, 8, 9]})], partition=2)
    params = {"produceto": "unused", "companyname": "acme", "torvaconfigfile": config, "consumefrom": topic,
              "partition": "-1", "numpartition": "3", "flags": "topic=amount,topictype=numeric,threshnumber=0.9"}
    out = kafka_broker.create_topic(f"joinout-{uuid.uuid4().hex[:8]}", partitions=1)
    params["produceto"] = out
    for _ in range(2):
        r = check(srv, "torvaanomalytrainavlo", params)
        assert json.loads(r.text)["numericstreams"]["amount"] == [5, 6, 7, 8, 9]

    kafka_broker.produce(topic, [events({"amount": [1, 2, 3, 4, 5]})], partition=0)
    r = check(srv, "torvaanomalytrainavlo", params)
    assert json.loads(r.text)["numericstreams"]["amount"] == [1, 2, 3, 4, 5]


def test_an_explicit_offset_reads_that_message(hostile, kafka_broker):
    srv, config = hostile
    topic = kafka_broker.create_topic(f"offset-{uuid.uuid4().hex[:8]}", partitions=1)
    out = kafka_broker.create_topic(f"offsetout-{uuid.uuid4().hex[:8]}", partitions=1)
    kafka_broker.produce(topic, [events({"amount": [10 * i + k for k in range(5)]}) for i in range(4)])
    params = {"produceto": out, "companyname": "acme", "torvaconfigfile": config, "consumefrom": topic,
              "partition": "0", "flags": "topic=amount,topictype=numeric,threshnumber=0.9"}
    for offset in (0, 1, 2):
        r = check(srv, "torvaanomalytrainavlo", {**params, "offset": str(offset)})
        assert json.loads(r.text)["numericstreams"]["amount"] == [10 * offset + k for k in range(5)], offset
    r = check(srv, "torvaanomalytrainavlo", params)  # the newest
    assert json.loads(r.text)["numericstreams"]["amount"] == [30, 31, 32, 33, 34]
