"""A real OpenSSH server on loopback for SFTP tests.

Runs /usr/sbin/sshd in the foreground with its own configuration, host key and
port. Password logins go to a dedicated local test account, created on first use
(the tests run as root, as CI does).

The account is machine-wide, and several test runs (other worktrees, a full run beside
a single file) may use it at once: every server gets a remote root folder of its own
in the account's home, so that no run removes or overwrites the files another run has
just sent. sshd's log goes to a file (never to a pipe nobody reads, which would stall
sshd once full) and is shown by failing tests (conftest.py).
"""
import fcntl
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

TEST_USER = "avlosftptest"
TEST_PASSWORD = "S3cret:pass-w0rd"  # the colon is cut off by the credentials reader
_ACCOUNT_LOCK = "/run/lock/avlo-sshd-account.lock"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run_retrying(args, **kw):
    # useradd and chpasswd refuse while another program holds the password files' lock.
    for attempt in range(10):
        r = subprocess.run(args, capture_output=True, text=True, **kw)
        if r.returncode == 0:
            return
        time.sleep(0.2 * (attempt + 1))
    raise RuntimeError(f"{args[0]} failed: {r.stderr}")


def _ensure_user():
    # Serialised across test processes: two runs setting up the account at once would
    # otherwise meet on the password files' lock.
    with open(_ACCOUNT_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            pwd.getpwnam(TEST_USER)
        except KeyError:
            _run_retrying(["useradd", "-m", "-s", "/bin/sh", TEST_USER])
        # Only the part before the second colon is ever sent: that is the password.
        _run_retrying(["chpasswd"], input=f"{TEST_USER}:{TEST_PASSWORD.split(':')[0]}\n")
    return pwd.getpwnam(TEST_USER)


class SshServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="avlo-sshd-")
        os.chmod(self.dir, 0o755)
        self.user = _ensure_user()
        self.password = TEST_PASSWORD.split(":")[0]
        self.root = tempfile.mkdtemp(prefix="avloroot-", dir=self.user.pw_dir)
        for sub in ("", "deploy", "models"):
            path = os.path.join(self.root, sub)
            os.makedirs(path, exist_ok=True)
            os.chmod(path, 0o755)
            os.chown(path, self.user.pw_uid, self.user.pw_gid)
        self.host_key = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.host_key], check=True)
        os.makedirs("/run/sshd", exist_ok=True)
        self.config = os.path.join(self.dir, "sshd_config")
        self.log_path = os.path.join(self.dir, "sshd.log")
        self.port = None
        self.proc = None

    def _write_config(self):
        with open(self.config, "w") as f:
            f.write(
                f"Port {self.port}\n"
                "ListenAddress 127.0.0.1\n"
                f"HostKey {self.host_key}\n"
                f"PidFile {self.dir}/sshd.pid\n"
                "PasswordAuthentication yes\n"
                "KbdInteractiveAuthentication no\n"
                "PubkeyAuthentication no\n"
                "UsePAM no\n"
                "PermitRootLogin no\n"
                f"AllowUsers {TEST_USER}\n"
                "StrictModes no\n"
                "Subsystem sftp internal-sftp\n"
                # Each connection, login and session with the bytes it moved.
                "LogLevel VERBOSE\n"
            )

    def known_hosts_line(self):
        with open(self.host_key + ".pub") as f:
            kind, key = f.read().split()[:2]
        return f"[127.0.0.1]:{self.port} {kind} {key}\n"

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _serves_our_key(self):
        # Ready when the server on the port completes a key exchange with our host key:
        # a port that only accepts TCP (or is some other program's) is not.
        r = subprocess.run(["ssh-keyscan", "-T", "2", "-t", "ed25519", "-p", str(self.port), "127.0.0.1"],
                           capture_output=True, text=True)
        return self.known_hosts_line().strip() in r.stdout.splitlines()

    def start(self):
        # A free port can be taken by another program before sshd binds it: then sshd
        # exits, and another port is tried.
        for _ in range(3):
            self.port = _free_port()
            self._write_config()
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", self.config],
                                             stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and self.proc.poll() is None:
                if self._serves_our_key():
                    return self
                time.sleep(0.05)
            if self.proc.poll() is None:
                self._fail("sshd did not start")
            if "Address already in use" not in self.log():
                self._fail("sshd exited")
        self._fail("sshd found no free port")

    def _fail(self, what):
        log = self.log()
        self.stop()
        raise RuntimeError(f"{what}:\n{log}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def remote(self, *parts):
        return os.path.join(self.root, *parts)
