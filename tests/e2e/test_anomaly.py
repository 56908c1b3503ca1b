"""Anomaly endpoints against a real broker: events -> peer groups -> new events -> risk results."""
import json
import uuid

import requests

ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=none\n"


def events(fields, key="ev-1"):
    """An event-data message: {field: [values]} as "Independentvariable" objects (the first as JSON text)."""
    objs = [{"Independentvariable": name, "Values": values} for name, values in fields.items()]
    return json.dumps({"RowsAlignedData": [{"Kafkakey": key, "TrainingData": json.dumps(objs)}]})


def training_events(prefix=""):
    amounts = [100, 101] * 10
    amounts.insert(15, 900)  # a z-score outlier
    cities = ["Paris"] * 8 + ["Rome"] * 6 + ["Lyon"]
    return {prefix + "amount": amounts, prefix + "city": cities, "note": ["a", "b"]}


TEST_FLAGS = "complete=and~riskscore=0.7~topic={p}amount,topictype=numeric,sc>0.045~topic={p}city,topictype=string,sc>0.5"


def server(avlo_server, broker):
    srv = avlo_server(env_text=ENV, files={"torva.env": f"KAFKA_CONNECT_BOOTSTRAP_SERVERS={broker.bootstrap}\n"})
    return srv, str(srv.workdir / "torva.env")


def check_results(results, prefix=""):
    details = results["Riskdetails"]
    assert details[f"Anomaly_{prefix}amount"] == [5000]
    assert details[f"Anomaly_{prefix}city"] == ["Ulaanbaatar"]
    assert sorted(details[f"Peers_{prefix}amount"]) == [100] * 10 + [101] * 10
    assert details[f"Peers_{prefix}city"] == ["PARIS", "ROME"]
    # 100: half its peers' ratios reach 0.045 (below the 0.7 needed); 5000: all of them.
    assert results["Riskresults"] == {f"{prefix}amount": 0.5, f"{prefix}city": 0.5, "Riskscore": 0.5,
                                      "Riskscorethreshold": 0.7, "Status": 0}
    assert results["TransactionCounts"] == {f"{prefix}amount": 2, f"{prefix}city": 2}
    assert results["AnomalyCounts"] == {f"{prefix}amount": 1, f"{prefix}city": 1}


def test_events_to_peer_groups_to_risk_results(avlo_server, kafka_broker):
    run = uuid.uuid4().hex[:8]
    names = {k: f"{k}-{run}" for k in ("events", "peers", "tests", "risk")}
    for t in names.values():
        kafka_broker.create_topic(t, partitions=1)
    srv, config = server(avlo_server, kafka_broker)
    kafka_broker.produce(names["events"], [events({"amount": [1, 2]}), events(training_events(), key="k\"7")])

    r = requests.get(f"{srv.url}/torvaanomalytrainavlo", params={
        "consumefrom": names["events"], "produceto": names["peers"], "partition": "0", "companyname": "acme",
        "torvaconfigfile": config, "producerid": "p1",
        "flags": "topic=Amount,topictype=numeric~topic=city,topictype=string,threshnumber=0.8"}, timeout=120)
    reply = json.loads(r.text)
    assert reply["Partition"] == 0 and reply["Offset"] == 0 and reply["TrainingData_Partition"] == 0
    assert reply[names["events"] + "_Kafkakey"] == "k\"7"
    assert reply["Kafkakey"].startswith("ZQX-") and len(reply["Kafkakey"]) == 34
    numeric = reply["numericstreams"]
    assert numeric["amount_lag"] == 5 and numeric["amount_zthresh"] == 3.5 and numeric["amount_influence"] == 0.5
    assert numeric["amount"] == [100, 101] * 10  # in input order, without 900
    # "note" has too few values: an empty group, though it has no flags.
    assert reply["stringstreams"] == {"city_threshnumber": 0.8, "city": ["PARIS", "ROME"], "note": []}

    stored = kafka_broker.consume_all(names["peers"])
    assert len(stored) == 1 and stored[0]["key"] == reply["Kafkakey"]
    message = json.loads(stored[0]["value"])
    assert {k: v for k, v in reply.items() if k not in ("Partition", "Offset", "TrainingData_Partition")} == message

    kafka_broker.produce(names["tests"], [events({"amount": [100, 5000], "city": ["paris", "Ulaanbaatar"]})])
    r = requests.get(f"{srv.url}/torvaanomalypredictavlo", params={
        "consumefrom": names["peers"], "inputstream": names["tests"], "produceto": names["risk"],
        "companyname": "acme", "torvaconfigfile": config, "producerid": "p2",
        "flags": TEST_FLAGS.format(p="")}, timeout=120)
    results = json.loads(r.text)
    check_results(results)
    assert results["Consumefrom"] == names["peers"] and results["Inputstream"] == names["tests"]
    stored = kafka_broker.consume_all(names["risk"])
    assert len(stored) == 1 and stored[0]["key"] == results["Kafkakey"]
    assert json.loads(stored[0]["value"]) == {k: v for k, v in results.items() if k not in ("Partition", "Offset")}


def quoted(path, text):
    path.write_text(json.dumps(text))
    return str(path)


def test_numbered_topic_reads_files(avlo_server, kafka_broker):
    risk = kafka_broker.create_topic(f"risk12-{uuid.uuid4().hex[:8]}", partitions=1)
    srv, config = server(avlo_server, kafka_broker)
    data = quoted(srv.workdir / "topicid12_events.json", events(training_events("topicid12_")))
    r = requests.get(f"{srv.url}/torvaanomalytrainavlo", params={
        "topicid": "12", "partition": "0", "maintrainingfile": data, "fullpathtotrainingdata": "C:\\data", "produceto": "unused",
        "companyname": "acme", "torvaconfigfile": config,
        "flags": "topic=amount,topictype=numeric~topic=city,topictype=string,threshnumber=0.8"}, timeout=120)
    reply = json.loads(r.text)
    assert reply["Produceto"] == "C:/data/anomaly_peergroup_topicid12_.json"
    assert reply["Topicid"] == 12 and reply["Consumefrom"] == data
    assert reply["Partition"] == -1 and reply["Offset"] == -1 and "Kafkakey" not in reply
    assert "PARIS" in reply["stringstreams"]["topicid12_city"]

    peers = quoted(srv.workdir / "peers.json", r.text)
    tests = quoted(srv.workdir / "tests.json",
                   events({"topicid12_amount": [100, 5000], "topicid12_city": ["paris", "Ulaanbaatar"]}))
    r = requests.get(f"{srv.url}/torvaanomalypredictavlo", params={
        "topicid": "12", "fullpathtopeergroupdata": peers, "fullpathtotestdata": tests, "produceto": risk,
        "companyname": "acme", "torvaconfigfile": config, "flags": TEST_FLAGS.format(p="")}, timeout=120)
    results = json.loads(r.text)
    check_results(results, prefix="topicid12_")
    assert results["Topicid"] == 12 and results["Peergroup"] == peers and results["Consumefrom"] == tests
    assert results["Partition"] == 0 and results["Offset"] == 0
    # A peer-group or test file that cannot be read ends the request without a body or a message.
    for missing in ({"fullpathtopeergroupdata": "nopeers.json"}, {"fullpathtotestdata": "notests.json"}):
        r = requests.get(f"{srv.url}/torvaanomalypredictavlo", params={
            "topicid": "12", "fullpathtopeergroupdata": peers, "fullpathtotestdata": tests, "produceto": risk,
            "companyname": "acme", "torvaconfigfile": config, "flags": TEST_FLAGS.format(p=""), **missing},
            timeout=120)
        assert r.status_code == 200 and r.text == ""
        line = f"torvaanomalypredictavlo Cannot read Training datafile for Topicid=12 from: {[*missing.values()][0]}; Error="
        assert line in srv.stdout(), line
    assert len(kafka_broker.consume_all(risk)) == 1


def test_requests_that_stop_without_a_body(avlo_server, kafka_broker):
    srv, config = server(avlo_server, kafka_broker)
    base = {"companyname": "acme", "torvaconfigfile": config, "produceto": "x", "consumefrom": "y"}
    cases = [
        ("torvaanomalypredictavlo", {}, "torvaanomalypredictavlo Empty flags"),
        ("torvaanomalypredictavlo", {"flags": "topic=a,topictype=numeric"},
         "torvaanomalypredictavlo incomplete flags Score value not found"),
        ("torvaanomalytrainavlo", {"partition": "-1"}, "torvaanomalytrainavlo AVLO Cannot not get partitions"),
        ("torvaanomalytrainavlo", {"topicid": "3", "partition": "0", "maintrainingfile": "missing.json"},
         "torvaanomalytrainavlo Cannot read Training datafile for Topicid=3 from: missing.json"),
    ]
    for path, params, line in cases:
        r = requests.get(f"{srv.url}/{path}", params={**base, **params}, timeout=60)
        assert r.status_code == 200 and r.text == "", (path, r.text)
        assert line in srv.stdout(), line
    r = requests.get(f"{srv.url}/torvaanomalytrainavlo", params={"companyname": "acme"}, timeout=60)
    assert json.loads(r.text) == {"ERROR": "AVLO must specify produceto,torvaconfigfile,companyname."}
    assert "torvaanomalytrainavlo Data entry" in srv.stdout()
    r = requests.get(f"{srv.url}/torvaanomalypredictavlo", params={"companyname": "acme", "produceto": "x"}, timeout=60)
    assert json.loads(r.text) == {"ERROR": "AVLO must specify torvaconfigfile,companyname."}
    assert "torvaanomalypredictavlo Data entry" in srv.stdout()
