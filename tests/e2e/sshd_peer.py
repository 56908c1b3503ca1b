"""A real OpenSSH server on loopback for SFTP tests.

Runs /usr/sbin/sshd in the foreground with its own configuration, host key and
port. Password logins go to a dedicated local test account, created on first use
(the tests run as root, as CI does).
"""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

TEST_USER = "avlosftptest"
TEST_PASSWORD = "S3cret:pass-w0rd"  # the colon is cut off by the credentials reader


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ensure_user():
    try:
        pwd.getpwnam(TEST_USER)
    except KeyError:
        subprocess.run(["useradd", "-m", "-s", "/bin/sh", TEST_USER], check=True)
    # Only the part before the second colon is ever sent: that is the password.
    subprocess.run(["chpasswd"], input=f"{TEST_USER}:{TEST_PASSWORD.split(':')[0]}\n", text=True, check=True)
    return pwd.getpwnam(TEST_USER)


class SshServer:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="avlo-sshd-")
        os.chmod(self.dir, 0o755)
        self.port = _free_port()
        self.user = _ensure_user()
        self.password = TEST_PASSWORD.split(":")[0]
        self.root = os.path.join(self.user.pw_dir, "avloroot")
        for sub in ("deploy", "models"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        for dirpath, _, files in os.walk(self.root):
            os.chown(dirpath, self.user.pw_uid, self.user.pw_gid)
            for f in files:
                os.remove(os.path.join(dirpath, f))
        self.host_key = os.path.join(self.dir, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.host_key], check=True)
        os.makedirs("/run/sshd", exist_ok=True)
        self.config = os.path.join(self.dir, "sshd_config")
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
                "LogLevel ERROR\n"
            )
        self.proc = None

    def known_hosts_line(self):
        with open(self.host_key + ".pub") as f:
            kind, key = f.read().split()[:2]
        return f"[127.0.0.1]:{self.port} {kind} {key}\n"

    def start(self):
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", self.config],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + 10
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("sshd exited: " + self.proc.stderr.read().decode())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return self
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("sshd did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def remote(self, *parts):
        return os.path.join(self.root, *parts)
