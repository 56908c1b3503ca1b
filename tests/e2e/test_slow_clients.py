"""Slow, idle and greedy clients cannot hold the server: deadlines, idle close, per-address bound."""
import socket
import ssl
import struct
import time

import pytest
import requests

from test_server_core import make_cert
from test_training import ENV, plant_csv


def limits(request=2, idle=1, per_address=2048):
    return ENV + (f"AVLO_REQUEST_TIMEOUT={request}\nAVLO_IDLE_TIMEOUT={idle}\n"
                  f"AVLO_MAX_CONNECTIONS_PER_ADDRESS={per_address}\n")


@pytest.fixture
def sockets():
    """Every client socket of a test, closed at its end whatever happened."""
    opened = []
    yield opened
    for s in opened:
        s.close()


def connect(server, opened, source="127.0.0.1"):
    s = socket.socket()
    opened.append(s)
    # Closed with a reset, so that no client port lingers in TIME_WAIT and blocks a later server's port.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.bind((source, 0))
    s.connect((server.host, server.port))
    return s


def closed_by_server_within(sock, seconds, trickle=None):
    """True when the server closes sock within seconds; trickle() is called every 0.25 s."""
    sock.settimeout(0.25)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = sock.recv(4096)
            if data == b"":
                return True
        except socket.timeout:
            pass
        except ConnectionResetError:
            return True
        if trickle:
            try:
                trickle()
            except (BrokenPipeError, ConnectionResetError):
                return True
    return False


def read_reply(sock):
    """One whole reply (header and Content-Length body) from sock."""
    sock.settimeout(5)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")))
    while len(body) < length:
        body += sock.recv(4096)
    return head, body


def assert_served(sock):
    """One /areyoubusy request over sock, answered."""
    sock.sendall(b"GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n")
    head, body = read_reply(sock)
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and body.startswith(b"avlo,no,")


def connect_served(server, opened, wrap=lambda s: s):
    """A connection from 127.0.0.1 that has been served once, so it holds its place. The
    start-up fixture's probe connection may still hold a place for a moment after it
    closed: a refusal then is retried, once that place is freed."""
    deadline = time.monotonic() + 5
    while True:
        sock = wrap(connect(server, opened))
        sock.sendall(b"GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n")
        head, body = read_reply(sock)
        if not head.startswith(b"HTTP/1.1 503 ") or time.monotonic() > deadline:
            assert head.startswith(b"HTTP/1.1 200 OK\r\n") and body.startswith(b"avlo,no,")
            return sock
        sock.close()
        time.sleep(0.05)


def test_trickling_clients_neither_block_others_nor_keep_their_connection(avlo_server, sockets):
    server = avlo_server(env_text=limits(request=2, idle=30))
    # More stalled clients than a fixed pool of workers would have.
    stalled = [connect(server, sockets, "127.0.0.2") for _ in range(300)]
    for s in stalled:
        s.sendall(b"GET /areyoubusy HTTP/1.1\r\nHost: x")
    started = time.monotonic()
    r = requests.get(server.url + "/areyoubusy", timeout=5)
    assert r.status_code == 200 and r.text.startswith("avlo,no,")
    assert time.monotonic() - started < 2

    # One byte every quarter second does not stretch the request's deadline.
    trickler = stalled[0]
    assert closed_by_server_within(trickler, 6, trickle=lambda: trickler.send(b"x"))
    assert all(closed_by_server_within(s, 2) for s in stalled[1:])


def test_idle_kept_alive_connection_is_closed_and_busy_ones_are_not(avlo_server, sockets):
    server = avlo_server(env_text=limits(request=30, idle=1))
    s = connect(server, sockets)
    request = f"GET /areyoubusy HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n\r\n".encode()
    # Requests closer together than the idle time keep the connection open.
    for _ in range(4):
        s.sendall(request)
        head, body = read_reply(s)
        assert head.startswith(b"HTTP/1.1 200 OK\r\n") and body.startswith(b"avlo,no,")
        assert b"Keep-Alive: timeout=1," in head
        time.sleep(0.5)
    assert closed_by_server_within(s, 3)


def test_per_address_bound_refuses_the_extra_connection_only(avlo_server, sockets):
    server = avlo_server(env_text=limits(request=30, idle=30, per_address=3))
    # Answered, so each holds its place before the extra one comes (their threads may
    # start in any order).
    held = [connect_served(server, sockets) for _ in range(3)]
    extra = connect(server, sockets)
    extra.settimeout(5)
    assert extra.recv(4096).startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
    extra.close()
    # Another address is not affected, and a freed place can be taken again.
    other = connect(server, sockets, "127.0.0.2")
    other.sendall(b"GET /areyoubusy HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    other.settimeout(5)
    assert other.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
    other.close()
    held.pop().close()
    time.sleep(0.3)
    assert requests.get(server.url + "/areyoubusy", timeout=5).status_code == 200


@pytest.mark.parametrize("secure", [False, True], ids=["http", "https"])
def test_refused_connection_gets_the_503_reply_after_sending_its_request(avlo_server, sockets, tmp_path, secure):
    files, wrap = {}, (lambda s: s)
    if secure:
        cert, key = make_cert(tmp_path, "client")
        files = {"client.cer.pem": cert.read_bytes(), "client.key.pem": key.read_bytes()}
        context = ssl.create_default_context(cafile=str(cert))

        def wrap(s):
            wrapped = context.wrap_socket(s, server_hostname="localhost")
            sockets.append(wrapped)
            return wrapped
    server = avlo_server(env_text=limits(request=30, idle=30, per_address=1), files=files, secure=secure)
    held = connect_served(server, sockets, wrap)
    extra = wrap(connect(server, sockets))
    # The request is sent before anything is read: the refusal must not reset it away.
    extra.sendall(b"GET /areyoubusy HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(0.3)
    head, body = read_reply(extra)
    assert head.startswith(b"HTTP/1.1 503 Service Unavailable\r\n") and body == b"too many open connections\n"
    assert_served(held)


def test_reply_that_takes_longer_than_the_request_deadline_still_arrives(avlo_server):
    # Big enough that the training outlasts both one-second deadlines on a fast machine.
    text, _ = plant_csv(rows=1500)
    server = avlo_server(env_text=limits(request=1, idle=1), files={"plant.csv": text})
    started = time.monotonic()
    r = requests.get(server.url + "/training", timeout=300,
                     params={"csvfile": str(server.workdir / "plant.csv"), "depvar": "Sales", "modelruns": "40"})
    took = time.monotonic() - started
    assert r.status_code == 200 and '"Algokey": "plant_json"' in r.text, r.text[:300]
    # The figure only shows something when the training outlasted both deadlines.
    assert took > 2, f"training took {took:.1f} s; make it longer"
