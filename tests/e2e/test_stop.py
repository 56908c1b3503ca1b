"""SIGTERM stops the server in order: no new connection, the requests under way answered or
cut off within AVLO_STOP_SECONDS, no temporary file left, exit status 0."""
import glob
import json
import random
import signal
import socket
import threading
import time

import requests

import crash_driver

ENV = crash_driver.ENV


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def temporaries(workdir):
    return glob.glob(str(workdir / "**" / "*.tmp.*"), recursive=True)


def test_sigterm_closes_idle_connections_and_exits_0(avlo_server):
    # No idle bound: only the stop can end the kept-alive connection.
    server = avlo_server(env_text=ENV + "AVLO_IDLE_TIMEOUT=0\nAVLO_STOP_SECONDS=30\n")
    session = requests.Session()
    assert session.get(server.url + "/areyoubusy", timeout=5).text.startswith("avlo,no,")
    silent = socket.create_connection(("127.0.0.1", server.port))  # connected, never sends
    t0 = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=20) == 0
    # Nothing was under way: the stop did not wait for its bound.
    assert time.monotonic() - t0 < 10
    assert silent.recv(1) == b""
    silent.close()
    assert not connects(server.port)
    assert "INFO [main AVLO stopped]" in server.stdout()


def test_sigterm_answers_the_request_under_way_and_refuses_new_ones(avlo_server):
    server = avlo_server(env_text=ENV + "AVLO_STOP_SECONDS=60\n")
    body = b"probe=1234"
    under_way = socket.create_connection(("127.0.0.1", server.port))
    under_way.sendall(b"POST /areyoubusy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Content-Type: application/x-www-form-urlencoded\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(body) + body[:4])
    time.sleep(0.5)  # the server reads the head and waits for the rest of the body
    server.proc.send_signal(signal.SIGTERM)
    deadline = time.monotonic() + 10
    while connects(server.port) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not connects(server.port)
    assert server.proc.poll() is None
    under_way.sendall(body[4:])
    reply = b""
    while chunk := under_way.recv(4096):
        reply += chunk
    under_way.close()
    assert reply.startswith(b"HTTP/1.1 200"), reply
    assert b"\r\n\r\navlo,no," in reply, reply
    assert server.proc.wait(timeout=30) == 0


def wait_busy(server, timeout=20):
    """Waits until the server reports work under way."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if requests.get(server.url + "/areyoubusy", timeout=5).text.startswith("avlo,yes,"):
            return True
        time.sleep(0.05)
    return False


def test_sigterm_cuts_a_long_training_short_and_keeps_the_previous_model(avlo_server, tmp_path):
    crash_driver.write_data(tmp_path, random.Random(3))
    for folder in ("models", "deploy", "models/deploy"):
        (tmp_path / folder).mkdir(parents=True, exist_ok=True)
    server = avlo_server(env_text=ENV + "AVLO_STOP_SECONDS=1\n", workdir=tmp_path)
    first = crash_driver.operation(server, "training", "plant_json")
    complete = {"plant_json": json.loads(first.text.partition("\n")[2])}

    long_training = threading.Thread(target=lambda: _quietly(
        requests.get, server.url + "/training", timeout=600,
        params={"csvfile": "plant.csv", "depvar": "y", "modelruns": "5000"}))
    long_training.start()
    assert wait_busy(server)
    time.sleep(1.5)
    t0 = time.monotonic()
    server.proc.send_signal(signal.SIGTERM)
    assert server.proc.wait(timeout=30) == 0
    # One second for the request, at most two for the last writes, and the exit.
    assert time.monotonic() - t0 < 10
    long_training.join(timeout=30)
    assert temporaries(tmp_path) == []
    assert crash_driver.check_files(tmp_path) == []
    again = avlo_server(env_text=ENV, workdir=tmp_path)
    assert crash_driver.check_served(again, complete) == []


def _quietly(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except requests.RequestException:
        pass
