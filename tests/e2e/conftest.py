"""Shared fixtures: start the real avlo binary in a fresh working directory."""
import os
import pathlib
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
AVLO_BIN = pathlib.Path(os.environ.get("AVLO_BIN", ROOT / "build" / "release" / "avlo"))

# Settings keys a caller's environment could leak into the server under test.
_SCRUBBED = ("AVLO_IP", "AVLO_PORT", "KUBERNETES", "TORVADEBUG", "COMPRESSIONTYPE", "LOGSENDTOEMAILS",
             "LOGSENDTOEMAILSSUBJECT", "LOGSENDTOEMAILFOOTER", "COMPANYNAME", "MAILSERVER", "MAILPORT",
             "FROMADDR", "SMTP_SSLTLS", "SMTP_USERNAME", "SMTP_PASSWORD", "MAILCAFILE", "MODELPASSPHRASE",
             "AVLO_PLAUSIBILITYCHECK", "AVLO_MAXCSVBYTES", "AVLO_MAXMODELRUNS", "AVLO_TOKEN", "AVLO_POLISH")

DEFAULT_ENV = "TORVADEBUG=1\nCOMPRESSIONTYPE=none\n"


def free_port():
    # Free on every address: the server checks its port on all interfaces, and a port that
    # only 127.0.0.1 has free (a client socket of 127.0.0.2 holds it, say) would be refused.
    with socket.socket() as s:
        s.bind(("0.0.0.0", 0))
        return s.getsockname()[1]


def server_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
    env.update(extra or {})
    return env


def wait_for_port(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_until(predicate, timeout=20.0, step=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class AvloServer:
    """A running server: base URL, working directory and what it printed."""

    def __init__(self, proc, workdir, host, port, scheme):
        self.proc = proc
        self.workdir = workdir
        self.host = host
        self.port = port
        self.url = f"{scheme}://{host}:{port}"

    def stdout(self):
        return (self.workdir / "stdout.txt").read_text(errors="replace")

    def stderr(self):
        return (self.workdir / "stderr.txt").read_text(errors="replace")

    def stop(self):
        # SIGKILL: SIGTERM would give the requests a test left running time to finish.
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def run_avlo(workdir, args, env=None, timeout=30):
    """Runs avlo to completion (for commands that end, such as "help")."""
    return subprocess.run([str(AVLO_BIN), *args], cwd=workdir, env=server_env(env), capture_output=True,
                          text=True, timeout=timeout)


@pytest.fixture
def avlo_server(tmp_path_factory, request):
    """Factory: avlo_server(env_text=..., files={name: text or bytes}, args=None, secure=False,
    env=None, wait=True, workdir=None) starts build/release/avlo (or $AVLO_BIN) with "127.0.0.1 <free port>"
    in a new working directory (or the given one) holding avlo.env (unless env_text is None) and the
    given files. Returns an AvloServer; every server is stopped at the end of the test."""
    started = []
    request.node.avlo_servers = started  # shown when the test fails (pytest_runtest_makereport)

    def start(env_text=DEFAULT_ENV, files=None, args=None, secure=False, env=None, wait=True, workdir=None):
        if not AVLO_BIN.exists():
            pytest.fail(f"server binary {AVLO_BIN} not built (make build, or set AVLO_BIN)")
        workdir = workdir or tmp_path_factory.mktemp("avlo")
        if env_text is not None:
            (workdir / "avlo.env").write_text(env_text)
        for name, content in (files or {}).items():
            path = workdir / name
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            else:
                path.write_text(content)
        port = free_port()
        if args is None:
            args = ["127.0.0.1", str(port)] + (["1"] if secure else [])
        out = open(workdir / "stdout.txt", "wb")
        err = open(workdir / "stderr.txt", "wb")
        proc = subprocess.Popen([str(AVLO_BIN), *args], cwd=workdir, env=server_env(env), stdout=out, stderr=err)
        out.close()
        err.close()
        server = AvloServer(proc, workdir, "127.0.0.1", port, "https" if secure else "http")
        started.append(server)
        if wait and not wait_for_port(port, proc):
            server.stop()
            pytest.fail(f"avlo did not start listening on {port}:\n{server.stdout()}\n{server.stderr()}")
        return server

    yield start
    for server in started:
        server.stop()


def _tail(text, limit=30000):
    return text if len(text) <= limit else "[...]\n" + text[-limit:]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failing test shows what its servers printed and, when it used one, sshd's log: a
    failure that depends on a peer explains itself without a rerun."""
    report = (yield).get_result()
    if report.when != "call" or not report.failed:
        return
    for server in getattr(item, "avlo_servers", ()):
        try:
            console = server.stdout() + server.stderr()
        except OSError as e:
            console = f"(console not readable: {e})"
        report.sections.append((f"avlo console {server.url}", _tail(console)))
    sshd = getattr(item, "funcargs", {}).get("sshd")
    if sshd is not None:
        report.sections.append((f"sshd log (port {sshd.port})", _tail(sshd.log())))


# Tests run in parallel over pytest-xdist workers (make test: "-n 2 --dist loadgroup"). The
# peers a test shares with others (one Kafka broker per version for the whole run, the sshd
# whose test account the deployment tests share) are started once per worker: every test
# that uses one runs on the same worker, so each starts once.
_SHARED_PEERS = {"kafka_broker": "broker", "kafka_broker_smoke": "broker", "sshd": "sshd"}


def pytest_collection_modifyitems(config, items):
    for item in items:
        groups = {_SHARED_PEERS[f] for f in item.fixturenames if f in _SHARED_PEERS}
        if groups:
            item.add_marker(pytest.mark.xdist_group("+".join(sorted(groups))))


def _start_broker(request, version):
    import kafka_peer
    broker = kafka_peer.KafkaBroker(version)
    # Registered before the start, so that a broker that fails half-way is stopped too.
    request.addfinalizer(broker.cleanup)
    return broker.start()


@pytest.fixture(scope="session")
def kafka_broker(request):
    """One real Kafka broker (the version of the full stream matrix) for the whole session."""
    import kafka_peer
    return _start_broker(request, kafka_peer.FULL_VERSION)


@pytest.fixture(scope="session")
def kafka_broker_smoke(request):
    """A broker of the newest Kafka line, for the smoke tests."""
    import kafka_peer
    return _start_broker(request, kafka_peer.SMOKE_VERSION)
