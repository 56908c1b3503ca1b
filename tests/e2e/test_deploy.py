"""Deployment over loopback: local deploy copies and SFTP to a real sshd."""
import json
import os

import pytest
import requests

from sshd_peer import SshServer

MODEL_BYTES = bytes(range(256)) * 300  # 76.8 KB: more than two SFTP chunks
ALGOKEY = "sales_json"
MODELKEY = "sales_jsonlrg"
INFO = ('{\n "Algokey": "sales_json",\n "Algo": "sales_jsonlrg",\n "DependentVariable": "Sales",\n'
        ' "Forecastaccuracy": 0.9,\n "Filename": "sales.csv",\n "Fieldnames": "Date,Temperature,Sales",\n'
        ' "TestResultsFile": "x",\n "Deployed": 0,\n "DeployedTo": "models",\n'
        ' "Created": "2026-01-01T00:00:00Z"\n}')


@pytest.fixture(scope="module")
def sshd():
    if os.geteuid() != 0:
        pytest.skip("the sshd peer needs root to create its test account")
    server = SshServer().start()
    yield server
    server.stop()


def start_with_model(avlo_server, known_hosts="", creds="", extra_files=None):
    files = {f"models/{MODELKEY}": MODEL_BYTES, f"models/{ALGOKEY}_.info": INFO}
    if creds:
        files["creds.txt"] = creds
    if known_hosts:
        files["known_hosts"] = known_hosts
    files.update(extra_files or {})
    env = "TORVADEBUG=1\n" + ("SFTPKNOWNHOSTS=known_hosts\n" if known_hosts else "SFTPKNOWNHOSTS=/nonexistent\n")
    srv = avlo_server(env_text=env, files=files)
    # /algoinfo stores the info file's record in avlo.db, where /movetodeploy looks the key up.
    r = requests.get(f"{srv.url}/algoinfo", params={"algokey": ALGOKEY}, timeout=30)
    assert r.status_code == 200 and '"Algo"' in r.text, r.text
    return srv


def creds_for(sshd, password=None):
    return (f"FTPHost:127.0.0.1\nFTPPort:{sshd.port}\nFTPUser:{sshd.user.pw_name}\n"
            f"FTPPass:{password or sshd.password}:this part is never sent\n")


def deploy(srv, mode, **extra):
    params = {"algokey": ALGOKEY, "mode": mode, "credsfile": "creds.txt", **extra}
    return requests.get(f"{srv.url}/movetodeploy", params=params, timeout=60)


@pytest.mark.parametrize("mode,sub", [(2, "deploy"), (3, "models")])
def test_remote_modes_deliver_model_and_info_byte_identical(avlo_server, sshd, mode, sub):
    for f in (MODELKEY, f"{ALGOKEY}_.info"):
        if os.path.exists(sshd.remote(sub, f)):
            os.remove(sshd.remote(sub, f))
    srv = start_with_model(avlo_server, sshd.known_hosts_line(), creds_for(sshd))
    r = deploy(srv, mode, avloremoterootfolder=sshd.root)
    assert r.text == f"{{Deploy:{mode}}}"
    with open(sshd.remote(sub, MODELKEY), "rb") as f:
        assert f.read() == MODEL_BYTES
    with open(sshd.remote(sub, f"{ALGOKEY}_.info"), "rb") as f:
        assert f.read() == INFO.encode()
    out = srv.stdout()
    assert "Checking Remote File Details: name=sales_jsonlrg size=76800" in out
    assert sshd.password not in out and sshd.password not in srv.stderr()


def test_unknown_host_key_refuses_and_sends_nothing(avlo_server, sshd):
    target = sshd.remote("deploy", MODELKEY)
    if os.path.exists(target):
        os.remove(target)
    other = "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDw1cl1lSfnM2vZy5m4fYcmwqbwl6e7oX1hCnkG6FxJ3\n"
    srv = start_with_model(avlo_server, other, creds_for(sshd))
    r = deploy(srv, 2, avloremoterootfolder=sshd.root)
    assert r.text.startswith("{Error:") and "unknown" in r.text, r.text
    assert not os.path.exists(target)


def test_wrong_password_is_an_error(avlo_server, sshd):
    srv = start_with_model(avlo_server, sshd.known_hosts_line(), creds_for(sshd, password="wrong"))
    r = deploy(srv, 2, avloremoterootfolder=sshd.root)
    assert r.text.startswith("{Error:") and "authenticate" in r.text, r.text


def test_unreadable_credentials_file(avlo_server):
    srv = start_with_model(avlo_server)
    r = requests.get(f"{srv.url}/movetodeploy",
                     params={"algokey": ALGOKEY, "mode": 2, "credsfile": "missing.txt"}, timeout=30)
    assert r.text == "{Error:ERROR: Cannot make FTP connection. Check credentials.}"


def test_local_mode_needs_deploy_folder(avlo_server):
    srv = start_with_model(avlo_server)
    r = deploy(srv, 1)
    # The bare write error, naming the real target and the folder to create.
    assert r.status_code == 200 and r.text == (f"open ./deploy/{MODELKEY}: No such file or directory "
                                               "(the folder ./deploy must exist)"), r.text
    (srv.workdir / "deploy").mkdir()
    r = deploy(srv, 1)
    assert r.text == "{Deploy:1}"
    assert (srv.workdir / "deploy" / MODELKEY).read_bytes() == MODEL_BYTES
    assert (srv.workdir / "deploy" / f"{ALGOKEY}_.info").read_text() == INFO


def test_other_mode_empty_body_sets_busy_and_unknown_key(avlo_server):
    srv = start_with_model(avlo_server)
    r = deploy(srv, 5)
    assert r.status_code == 200 and r.text == ""
    assert requests.get(f"{srv.url}/areyoubusy", timeout=10).text.startswith("avlo,yes,")
    r = requests.get(f"{srv.url}/movetodeploy", params={"algokey": "nosuch_json", "mode": 1}, timeout=10)
    assert r.text == "{Error:Key not found}"


def test_training_deploy_mode_2_sends_model_and_info(avlo_server, sshd):
    lines = ["Date,a,b,Y"] + [f"2024-01-{i + 1:02d},{i % 5},{(i * 3) % 7},{10 + 2 * (i % 5) - (i * 3) % 7}"
                              for i in range(20)]
    srv = avlo_server(env_text="TORVADEBUG=1\nMODELPASSPHRASE=e2e-pass\nSFTPKNOWNHOSTS=known_hosts\n",
                      files={"plant.csv": "\n".join(lines) + "\n", "known_hosts": sshd.known_hosts_line(),
                             "creds.txt": creds_for(sshd)})
    for f in ("plant_jsonlrg", "plant_json_.info"):
        if os.path.exists(sshd.remote("deploy", f)):
            os.remove(sshd.remote("deploy", f))
    r = requests.get(f"{srv.url}/training", timeout=300, params={
        "csvfile": str(srv.workdir / "plant.csv"), "depvar": "Y", "modelruns": "2", "deploy": "2",
        "credsfile": "creds.txt", "avloremoterootpath": sshd.root})
    record = json.loads(r.text.partition("\n")[2])
    assert record["DeployedTo"] == f"Remote Machine Deploy Folder: 127.0.0.1:{sshd.port}"
    model = record["Algo"]
    with open(sshd.remote("deploy", model), "rb") as f:
        assert f.read() == (srv.workdir / "models" / model).read_bytes()
    with open(sshd.remote("deploy", "plant_json_.info"), "rb") as f:
        assert f.read() == (srv.workdir / "models" / "plant_json_.info").read_bytes()
