"""Start-up, logging, the HTTP frame, HTTPS and the start e-mail, against the real binary."""
import re
import socket
import ssl
import subprocess
import time
import http.client

import pytest
import requests

from conftest import free_port, run_avlo, wait_for_port, wait_until

LONG_TIME = r"[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}\.\d{4} \S+"
STD_LOG = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
CORS = ("Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Access-Control-Allow-Methods",
        "Access-Control-Allow-Headers")
NOT_AVAILABLE = "{Error: not available yet}"


def test_start_writes_port_file_log_lines_banner_and_console_line(avlo_server):
    s = avlo_server()
    port_file = s.workdir / "avlo.txt"
    assert port_file.read_bytes() == f"127.0.0.1,{s.port}".encode()
    assert port_file.stat().st_mode & 0o777 == 0o666 & ~_umask()

    log = (s.workdir / "avlologs" / "avlologs.txt").read_text()
    assert re.fullmatch(rf"\[{LONG_TIME}\] INFO \[Starting AVLO\]\n\[{LONG_TIME}\] INFO \[AVLO successfully started\]\n",
                        log), log
    assert (s.workdir / "avlologs").stat().st_mode & 0o777 == 0o755 & ~_umask()

    assert re.search(rf"^\[{LONG_TIME}\] INFO \[main AVLO Started\]$", s.stdout(), re.M), s.stdout()
    err = s.stderr()
    assert re.search(rf"^{STD_LOG}Product Version: 8\.8\.53$", err, re.M), err
    assert re.search(rf"^{STD_LOG}-->AVLO is running on Linux \(\w+\) and Listening on 127\.0\.0\.1 port {s.port}$",
                     err, re.M), err
    assert "http" not in err.lower()


def _umask():
    import os
    m = os.umask(0)
    os.umask(m)
    return m


def test_restart_appends_to_the_log_and_rewrites_the_port_file(avlo_server):
    first = avlo_server()
    first.stop()
    (first.workdir / "avlo.txt").write_text("stale,content,longer than the new one")
    second = avlo_server(workdir=first.workdir, env_text=None)
    log = (first.workdir / "avlologs" / "avlologs.txt").read_text()
    assert log.count("INFO [Starting AVLO]") == 2
    assert log.count("INFO [AVLO successfully started]") == 2
    assert (first.workdir / "avlo.txt").read_text() == f"127.0.0.1,{second.port}"
    # The existing log folder is reported and start-up goes on.
    assert re.search(r"WARN \[main - .*[Ff]ile exists", second.stdout()), second.stdout()


def test_help_prints_the_help_screen_and_exits_255(tmp_path):
    r = run_avlo(tmp_path, ["help"])
    assert r.returncode == 255
    for word in ("[executable] [host] [port] [secure]", "/training?", "csvfile", "depvar", "modelruns", "classify",
                 "deploy", "credsfile", "avloremoterootpath", "modelsearchtuner", "FTPHost:", "FTPPass:",
                 "/hyperpredict?", "inputdata", "usedeploy", "/algoinfo?", "/movetodeploy?", "avloremoterootfolder",
                 "/getalgokeys?algokey=all", "/avlooptimize?", "ismin", "constraints", "stretchbounds", "a1constype",
                 "epsilon"):
        assert word in r.stdout, word
    assert r.stdout.lstrip().startswith("*")
    assert "www." not in r.stdout and "@" not in r.stdout
    assert not (tmp_path / "avlo.txt").exists()  # it ended before choosing a port


def test_areyoubusy_reports_the_server_and_becomes_busy_after_work(avlo_server):
    s = avlo_server()
    r = requests.get(s.url + "/areyoubusy")
    assert r.status_code == 200
    assert r.text == f"avlo,no,127.0.0.1,{s.port},Linux,{s.workdir}/127.0.0.1"
    assert not any(h in r.headers for h in CORS)

    # Placeholders for endpoints not built yet do not count as work.
    keys = requests.get(s.url + "/getalgokeys?algokey=all")
    busy = requests.get(s.url + "/areyoubusy").text
    if keys.text == NOT_AVAILABLE:
        assert busy.startswith("avlo,no,")
    else:
        assert busy.startswith("avlo,yes,")
        assert requests.post(s.url + "/areyoubusy").text.startswith("avlo,yes,")


def test_every_method_reaches_the_routes_and_other_paths_are_404(avlo_server):
    s = avlo_server()
    for method in ("GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"):
        r = requests.request(method, s.url + "/areyoubusy")
        assert r.status_code == 200, method
        assert r.text.startswith("avlo,no,"), method
    assert requests.head(s.url + "/areyoubusy").status_code == 200
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    conn.request("TRACE", "/areyoubusy")
    r = conn.getresponse()
    assert (r.status, r.read().decode()[:8]) == (200, "avlo,no,")
    conn.close()
    # ("/" sends a browser to the web page: see test_webui.py.)
    for path in ("/train", "/areyoubusy/", "/AREYOUBUSY", "/ui/", "/areyoubusy/x", "/training.json"):
        assert requests.get(s.url + path).status_code == 404, path
        assert requests.post(s.url + path, data="a=1").status_code == 404, path


def test_keep_alive_connection_serves_many_requests(avlo_server):
    s = avlo_server()
    with requests.Session() as session:
        for _ in range(200):
            assert session.get(s.url + "/areyoubusy").status_code == 200


def _work_endpoint_or_skip(s, path):
    r = requests.get(s.url + path)
    if r.text == NOT_AVAILABLE:
        pytest.skip(f"{path} is not built yet")


def test_bad_percent_escape_is_400_without_cors(avlo_server):
    s = avlo_server()
    _work_endpoint_or_skip(s, "/training")
    # requests would repair the escape; send the target as it is.
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
    conn.request("GET", "/training?csvfile=a%zz.csv&depvar=y")
    r = conn.getresponse()
    text = r.read().decode()
    assert r.status == 400
    assert r.getheader("Content-Type") == "text/plain; charset=utf-8"
    assert text == 'invalid URL escape "%zz"\n'
    assert not any(r.getheader(h) for h in CORS)
    conn.close()


def test_integer_that_is_not_one_is_400_naming_the_value(avlo_server):
    s = avlo_server()
    _work_endpoint_or_skip(s, "/training")
    r = requests.get(s.url + "/training?csvfile=a.csv&depvar=y&modelruns=abc")
    assert r.status_code == 400
    assert "abc" in r.text
    assert r.headers["Access-Control-Allow-Origin"] == "*"


def test_work_endpoints_set_cors_headers(avlo_server):
    s = avlo_server()
    _work_endpoint_or_skip(s, "/getalgokeys")
    r = requests.get(s.url + "/getalgokeys?algokey=all")
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["Access-Control-Allow-Credentials"] == "true"
    assert r.headers["Access-Control-Allow-Methods"] == "GET,HEAD,OPTIONS,POST,PUT"
    assert r.headers["Access-Control-Allow-Headers"].startswith("Access-Control-Allow-Headers, ")


def test_missing_settings_file_fails_the_start_and_says_why(avlo_server):
    s = avlo_server(env_text=None, wait=False)
    assert s.proc.wait(timeout=20) == 1
    err = s.stderr()
    assert "avlo.env could not be read" in err, err
    assert str(s.workdir / "avlo.env") in err
    assert "[EnvVariable - " in s.stdout()


def test_busy_port_fails_the_start_with_status_1(avlo_server):
    with socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        s = avlo_server(args=["127.0.0.1", str(port)], wait=False)
        assert s.proc.wait(timeout=20) == 1
    assert (s.workdir / "avlo.txt").read_text() == "127.0.0.1,-1"
    assert "invalid port" in s.stderr()


def test_settings_file_port_overrides_the_command_line(avlo_server):
    port = free_port()
    s = avlo_server(env_text=f"AVLO_IP=127.0.0.1\nAVLO_PORT={port}\n", args=["10.9.9.9", "1"], wait=False)
    assert wait_for_port(port, s.proc), s.stderr()
    assert (s.workdir / "avlo.txt").read_text() == f"127.0.0.1,{port}"


# ---------------------------------------------------------------- HTTPS


def make_cert(directory, name, cn="localhost"):
    cert, key = directory / f"{name}.cer.pem", directory / f"{name}.key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", f"/CN={cn}",
                    "-addext", f"subjectAltName=DNS:{cn},IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


def test_https_accepts_tls13_and_refuses_tls12(avlo_server, tmp_path):
    cert, key = make_cert(tmp_path, "client")
    s = avlo_server(files={"client.cer.pem": cert.read_bytes(), "client.key.pem": key.read_bytes()}, secure=True)
    assert "INFO [HTTPS secure connection will be used.  Use HTTPS to connect to AVLO.]" in s.stdout()

    tls13 = ssl.create_default_context(cafile=str(cert))
    conn = http.client.HTTPSConnection("127.0.0.1", s.port, context=tls13, timeout=10)
    conn.request("GET", "/areyoubusy")
    reply = conn.getresponse()
    assert reply.status == 200
    assert reply.read().decode().startswith(f"avlo,no,127.0.0.1,{s.port},Linux,")
    assert conn.sock.version() == "TLSv1.3"
    conn.close()

    tls12 = ssl.create_default_context(cafile=str(cert))
    tls12.maximum_version = ssl.TLSVersion.TLSv1_2
    with socket.create_connection(("127.0.0.1", s.port), timeout=10) as raw:
        with pytest.raises(ssl.SSLError):
            with tls12.wrap_socket(raw, server_hostname="localhost"):
                pass


def test_https_without_certificate_fails_the_start(avlo_server):
    s = avlo_server(secure=True, wait=False)
    assert s.proc.wait(timeout=20) == 1
    assert "client.cer.pem" in s.stderr()


# ---------------------------------------------------------------- start e-mail

PASSWORD = "pw-Zq81-never-printed"


class Inbox:
    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope, session.ssl is not None, session.authenticated))
        return "250 OK"


def _authenticator(server, session, envelope, mechanism, auth_data):
    from aiosmtpd.smtp import AuthResult
    ok = auth_data.login == b"avlo@example.com" and auth_data.password == PASSWORD.encode()
    return AuthResult(success=ok)


def _mail_env(port, ca, recipients="ops1@example.com,ops2@example.com", ssltls="true"):
    return (f"TORVADEBUG=1\nLOGSENDTOEMAILS={recipients}\nLOGSENDTOEMAILSSUBJECT=\n"
            f"LOGSENDTOEMAILFOOTER='Sent by AVLO'\nCOMPANYNAME=Acme\nMAILSERVER=localhost\nMAILPORT={port}\n"
            f"FROMADDR=avlo@example.com\nSMTP_SSLTLS={ssltls}\nSMTP_USERNAME=avlo@example.com\n"
            f"SMTP_PASSWORD=\"{PASSWORD}\"\n" + (f"MAILCAFILE={ca}\n" if ca else ""))


def _server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    return ctx


def _check_start_mail(s, inbox, implicit):
    assert wait_until(lambda: len(inbox.messages) >= 2, timeout=30), s.stdout()
    import email
    from email import policy
    rcpts = sorted(env.rcpt_tos[0] for env, _, _ in inbox.messages)
    assert rcpts == ["ops1@example.com", "ops2@example.com"]
    for envelope, over_tls, authenticated in inbox.messages:
        assert over_tls or implicit
        assert authenticated
        assert envelope.mail_from == "avlo@example.com"
        msg = email.message_from_bytes(envelope.original_content, policy=policy.default)
        assert msg["Subject"] == "[ERROR][Acme]"
        assert msg["From"] == "avlo@example.com"
        html = msg.get_body(preferencelist=("html",))
        body = html.get_content()
        assert re.fullmatch(
            rf'\{{"MESSAGE":"\[{LONG_TIME}\] INFO \[main AVLO Started\]","SERVICE":"AVLO","HOST":"127\.0\.0\.1",'
            rf'"PORT":{s.port},"KAFKA_CONNECT_BOOTSTRAP_SERVERS":""\}}<br><br>Sent by AVLO', body.strip()), body
    out = s.stdout() + s.stderr()
    assert PASSWORD not in out
    assert "Cannot connect to mailserver" not in out


def test_start_mail_over_starttls(avlo_server, tmp_path):
    from aiosmtpd.controller import Controller
    cert, key = make_cert(tmp_path, "smtp")
    inbox = Inbox()
    port = free_port()
    ctl = Controller(inbox, hostname="127.0.0.1", port=port, tls_context=_server_context(cert, key),
                     require_starttls=True, authenticator=_authenticator, auth_require_tls=True)
    ctl.start()
    try:
        s = avlo_server(env_text=_mail_env(port, cert))
        _check_start_mail(s, inbox, implicit=False)
    finally:
        ctl.stop()


def test_start_mail_over_implicit_tls_on_465(avlo_server, tmp_path):
    from aiosmtpd.controller import Controller
    try:
        with socket.socket() as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", 465))
    except OSError as e:
        pytest.skip(f"port 465 cannot be bound here ({e}); implicit TLS is covered by the unit tests")
    cert, key = make_cert(tmp_path, "smtp")
    inbox = Inbox()
    ctl = Controller(inbox, hostname="127.0.0.1", port=465, ssl_context=_server_context(cert, key),
                     authenticator=_authenticator, auth_require_tls=False, server_hostname="localhost")
    ctl.start()
    try:
        s = avlo_server(env_text=_mail_env(465, cert, ssltls=""))
        _check_start_mail(s, inbox, implicit=True)
    finally:
        ctl.stop()


def test_start_mail_refuses_an_untrusted_certificate(avlo_server, tmp_path):
    from aiosmtpd.controller import Controller
    cert, key = make_cert(tmp_path, "smtp")
    inbox = Inbox()
    port = free_port()
    ctl = Controller(inbox, hostname="127.0.0.1", port=port, tls_context=_server_context(cert, key),
                     require_starttls=True, authenticator=_authenticator, auth_require_tls=True)
    ctl.start()
    try:
        s = avlo_server(env_text=_mail_env(port, None, recipients="ops1@example.com"))
        line = wait_until(lambda: re.search(r"ERROR \[SendEmailSimple Cannot connect to mailserver - [^\]]+\]",
                                            s.stdout()), timeout=30)
        assert line, s.stdout()
        time.sleep(0.5)
        assert inbox.messages == []
        assert PASSWORD not in s.stdout()
    finally:
        ctl.stop()


def test_mail_settings_missing_prints_one_error_and_sends_nothing(avlo_server):
    s = avlo_server(env_text="LOGSENDTOEMAILS=ops@example.com\nMAILSERVER=localhost\nFROMADDR=a@b\n")
    line = "ERROR [SendEmailSimple  Cannot connect to mailserver. Enter value for mailserver and mailport and " \
           "fromaddr in AVLO.ENV]"
    assert wait_until(lambda: line in s.stdout(), timeout=20), s.stdout()
    assert s.stdout().count(line) == 1
