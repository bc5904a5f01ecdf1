"""Security properties of the transport: certificates are checked, the key never reaches
standard error or a host other than the model service, redirects are not followed."""
import json
import ssl
import subprocess
import sys
import textwrap
import urllib.request

import pytest

SECRET = "sk-never-print-this-0123456789"

HTTPS_SERVER = textwrap.dedent("""
    import http.server, ssl, sys
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            with open(sys.argv[3], "a") as log:
                log.write(self.path + "\\n")
            body = b'{"choices": [{"message": {"content": "served"}}]}'
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        def log_message(self, *args):
            pass
    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
""")


@pytest.fixture
def self_signed_server(tmp_path):
    cert, key, log = tmp_path / "cert.pem", tmp_path / "key.pem", tmp_path / "requests.log"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    log.write_text("")
    process = subprocess.Popen([sys.executable, "-c", HTTPS_SERVER, str(cert), str(key), str(log)],
                               stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline())
    yield f"https://127.0.0.1:{port}", log, cert
    process.kill()
    process.wait()


def test_a_self_signed_certificate_is_refused(scenario, self_signed_server):
    url, log, cert = self_signed_server
    outcome = scenario("""
        try:
            kivopylib.chat("user", "hello")
            result("answered")
        except RuntimeError as error:
            result(str(error))
    """, env={"KIVO_BASE_URL": url, "KIVO_KEY": SECRET})
    assert outcome.result == "Failed to get response from OpenAI."
    assert "An error occurred: " in outcome.stderr
    assert log.read_text() == "", "no request may cross an unverified connection"
    assert SECRET not in outcome.stderr
    # a client that trusts the certificate is served, so the refusal was the certificate check
    context = ssl.create_default_context(cafile=str(cert))
    request = urllib.request.Request(url + "/v1/chat/completions", data=b"{}", method="POST")
    with urllib.request.urlopen(request, context=context, timeout=10) as response:
        assert json.loads(response.read())["choices"][0]["message"]["content"] == "served"


FAILURES = {
    "error_reply": {"kind": "json", "status": 401, "body": {"error": {"message": "bad key"}}},
    "not_json": {"kind": "raw", "text": "<html>nope</html>"},
    "no_choices": {"kind": "json", "body": {"object": "x"}},
    "cut_short": {"kind": "partial", "text": "{\"choices\""},
    "redirect": {"kind": "redirect", "location": "/elsewhere", "text": "moved"},
}


@pytest.mark.parametrize("failure", sorted(FAILURES))
def test_the_key_never_reaches_standard_error(scenario, service, failure):
    service.queue(FAILURES[failure])
    outcome = scenario("""
        try:
            kivopylib.chat("user", "hello")
        except RuntimeError:
            pass
        result("done")
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": SECRET, "KIVO_MAX_RETRIES": "0"})
    assert outcome.result == "done"
    assert SECRET not in outcome.stderr and SECRET not in outcome.stdout
    requests = service.requests()
    assert [r["path"] for r in requests] == ["/v1/chat/completions"], "redirects are not followed"


def test_web_gets_and_redirect_targets_never_get_the_key(scenario, service):
    service.queue({"kind": "redirect", "location": service.url + "/target", "text": "moved"})
    outcome = scenario(f"""
        body = c_text(lib.curl_get, {service.url + "/start"!r}.encode())
        result(body)
    """, env={"KIVO_KEY": SECRET, "OPENAI_API_KEY": SECRET})
    assert outcome.result == "moved"
    [request] = service.requests()
    assert request["path"] == "/start"
    assert not any(k.lower() == "authorization" for k, _ in request["headers"])
