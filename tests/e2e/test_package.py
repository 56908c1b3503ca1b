"""The Debian package, unpacked into a throwaway root: its unit checks clean, and its server,
started the way the unit starts it (working directory, settings link, passphrase file in the
environment), trains, predicts and stops in order on SIGTERM."""
import configparser
import glob
import json
import os
import pathlib
import re
import secrets
import shutil
import signal
import subprocess

import pytest
import requests

from conftest import ROOT, free_port, server_env, wait_for_port

UNIT = "lib/systemd/system/avlo.service"


def package():
    given = os.environ.get("AVLO_DEB")
    if given:
        return pathlib.Path(given)
    built = sorted(glob.glob(str(ROOT / "build" / "release" / "deb" / "avlo_*.deb")))
    if not built:
        pytest.skip("no package built (make deb, or set AVLO_DEB)")
    return pathlib.Path(built[-1])


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    deb = package()
    assert deb.exists(), deb
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    control = tmp_path_factory.mktemp("control")
    subprocess.run(["dpkg-deb", "-e", str(deb), str(control)], check=True)
    return root, control


def read_unit(path):
    unit = configparser.ConfigParser(strict=False, interpolation=None, delimiters=("=",))
    unit.optionxform = str
    unit.read(path)
    return unit["Service"]


def test_package_holds_the_settings_as_conffile_and_the_documents(unpacked):
    root, control = unpacked
    assert (control / "conffiles").read_text().split() == ["/etc/avlo/avlo.env"]
    settings = (root / "etc/avlo/avlo.env").read_text()
    assert "\nAVLO_IP=127.0.0.1\n" in settings and "\nAVLO_PORT=8000\n" in settings
    for name in ("avlo", "avlodb"):
        assert os.access(root / "usr/bin" / name, os.X_OK)
    for name in ("README.md", "LICENSE", "copyright", "changelog.Debian.gz"):
        assert (root / "usr/share/doc/avlo" / name).is_file(), name
    assert "Apache License" in (root / "usr/share/doc/avlo/LICENSE").read_text()
    depends = subprocess.run(["dpkg-deb", "-f", str(package()), "Depends"], capture_output=True, text=True,
                             check=True).stdout
    # From the linked libraries.
    assert "libc6" in depends and "libssl3" in depends, depends


def test_unit_verifies_clean_and_its_exposure_is_low(unpacked):
    root, _ = unpacked
    if shutil.which("systemd-analyze") is None:
        pytest.fail("systemd-analyze is missing (scripts/setup installs systemd)")
    # The throwaway root holds the package alone; the system's own units (the targets the
    # service names) come from this machine.
    shutil.copytree("/lib/systemd/system", root / "lib/systemd/system", symlinks=True, dirs_exist_ok=True)
    r = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "/" + UNIT], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.strip() == "" and r.stderr.strip() == "", r.stdout + r.stderr
    r = subprocess.run(["systemd-analyze", "security", "--offline=true", f"--root={root}", "--no-pager",
                        "avlo.service"], capture_output=True, text=True)
    level = re.search(r"Overall exposure level for avlo.service: (\d+\.\d+)", r.stdout)
    assert level and float(level.group(1)) <= 2.0, r.stdout[-2000:] + r.stderr


def test_server_runs_trains_predicts_and_stops_as_the_unit_starts_it(unpacked):
    root, _ = unpacked
    service = read_unit(root / UNIT)
    workdir = root / service["WorkingDirectory"].lstrip("/")
    conf = root / "etc/avlo"
    # What the package's first install lays out.
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "avlo.env").symlink_to(conf / "avlo.env")
    passphrase_file = root / service["EnvironmentFile"].lstrip("-/")
    passphrase = secrets.token_hex(32)
    passphrase_file.write_text(f"MODELPASSPHRASE={passphrase}\n")
    shutil.copy(ROOT / "samples" / "sales.csv", workdir / "sales.csv")

    env = dict(line.split("=", 1) for line in service["Environment"].split())
    env["MODELPASSPHRASE"] = passphrase
    # Port 8000 of the packaged settings may be taken on a shared machine; the environment
    # wins over avlo.env.
    port = free_port()
    env["AVLO_PORT"] = str(port)
    binary = root / service["ExecStart"].split()[0].lstrip("/")
    out = open(workdir.parent / "stdout.txt", "wb")
    proc = subprocess.Popen([str(binary)], cwd=workdir, env=server_env(env), stdout=out,
                            stderr=subprocess.STDOUT)
    out.close()
    try:
        assert wait_for_port(port, proc), (workdir.parent / "stdout.txt").read_text()
        url = f"http://127.0.0.1:{port}"
        assert (workdir / "avlo.txt").read_text() == f"127.0.0.1,{port}"
        r = requests.get(url + "/training", timeout=600,
                         params={"csvfile": "sales.csv", "depvar": "Sales", "modelruns": "3"})
        record = json.loads(r.text.partition("\n")[2])
        assert record["Algokey"] == "sales_json"
        p = requests.get(url + "/hyperpredict", timeout=60, params={
            "algokey": "sales_json", "inputdata": "20,50", "islogistic": "0", "fullpathtomodels": "models",
            "minmax": record["Minmax"]})
        assert p.status_code == 200 and "Error" not in p.text and "ERROR" not in p.text, p.text
        json.loads(p.text)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    console = (workdir.parent / "stdout.txt").read_text()
    # The generated passphrase is in use, not the public one of the settings file.
    assert "passphrase shipped in avlo.env" not in console
    assert glob.glob(str(workdir / "**" / "*.tmp.*"), recursive=True) == []
    assert (workdir / "avlo.db").is_file() and (workdir / "avlologs" / "avlologs.txt").is_file()
