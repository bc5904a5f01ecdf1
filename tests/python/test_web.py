"""Web search and fetch against the scripted service on 127.0.0.1: the request URLs, the three
attempts and the rule for an accepted reply, the reply handed back byte for byte, the headers of
the GETs, "http_fetch" of error pages, redirects and bodies with a zero byte, the failure
sentences, the deadlines of every transfer and the bound on a body that never ends."""
import json
import re
import socket

import pytest

from scripted_peer import peers  # noqa: F401  (fixture)

ACCEPTED = '{"query": "x",  "results":[ {"title":"t","url":"http://example.invalid/a"} ],"answers":[]}'
PREFERENCES = re.compile(r"[A-Za-z0-9_-]*")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(scenario, function, argument, env):
    """Runs one exported routine in a fresh interpreter and returns its text (None for none)."""
    outcome = scenario(f"""
        result(c_text(lib.{function}, {argument!r}.encode() if {argument!r} is not None else None))
    """, env=env)
    assert outcome.returncode == 0, outcome.stderr
    return outcome


def split_preferences(path):
    """The path up to and including "preferences=", after checking the value's alphabet."""
    head, marker, tail = path.partition("&preferences=")
    assert marker, path
    assert PREFERENCES.fullmatch(tail), tail
    return head + marker


def header(request, name):
    return [v for k, v in request["headers"] if k.lower() == name.lower()]


@pytest.mark.parametrize("function, query, expected", [
    ("web_search_news", "climate change", "/search?q=climate%20change&format=json&categories=news&preferences="),
    ("web_search_news", "a%20b", "/search?q=a%2520b&format=json&categories=news&preferences="),
    ("web_search_news", "", "/search?q=&format=json&categories=news&preferences="),
    ("web_search_news", "x&preferences=y", "/search?q=x%26preferences%3Dy&format=json&categories=news&preferences="),
    ("web_search", "climate change", "/search?q=climate%20change&format=json&preferences="),
    ("web_search", "caf\u00e9 ~._-", "/search?q=caf%C3%A9%20~._-&format=json&preferences="),
    ("web_search", "q" * 5000, "/search?q=" + "q" * 5000 + "&format=json&preferences="),
    ("web_search_engine", "a%20b", "/search?q=a%2520b&format=json"),
    ("web_search_engine", "x&format=xml", "/search?q=x%26format%3Dxml&format=json"),
    ("web_search_engine", "e" * 5000, "/search?q=" + "e" * 5000 + "&format=json"),
])
def test_search_sends_one_get_of_the_exact_url(service, scenario, function, query, expected):
    # The variable that the routine must not use points at another path of the same service,
    # so taking the wrong one shows in the recorded path.
    engine = function == "web_search_engine"
    env = {"KIVO_SEARCH_URL": service.url + ("/wrong" if engine else ""),
           "KIVO_SEARCH_ENGINE_URL": service.url + ("" if engine else "/wrong"),
           "KIVO_KEY": "secret-key"}
    service.queue_raw(ACCEPTED)
    assert call(scenario, function, query, env).result == ACCEPTED
    [request] = service.requests()
    assert request["method"] == "GET"
    path = request["path"] if engine else split_preferences(request["path"])
    assert path == expected
    assert header(request, "Content-Type") == ["application/json"]
    assert header(request, "Authorization") == []


FAILED_REPLIES = {
    "html": dict(data="<html><body>busy</body></html>", content_type="text/html", status=503),
    "empty": dict(data=""),
    "array": dict(data='[{"results": [1]}]'),
    "no results": dict(data='{"answers": [1]}'),
    "empty results": dict(data='{"results": []}'),
    "null first": dict(data='{"results": [null, {"title": "t"}]}'),
    "results not array": dict(data='{"results": {"0": {"title": "t"}}}'),
    "closed": dict(data="", kind="close"),
    "cut mid-body": dict(data='{"results": [{"title": "t"}]', kind="partial"),
}


@pytest.mark.parametrize("tool, sentence", [
    ("tool_function_web_search_news", "Failed to fetch news."),
    ("tool_function_web_search", "Failed to fetch search results."),
])
@pytest.mark.parametrize("reply", FAILED_REPLIES, ids=list(FAILED_REPLIES))
def test_three_failed_attempts_give_the_failure_sentence(service, scenario, tool, sentence, reply):
    for _ in range(3):
        service.queue_raw(**FAILED_REPLIES[reply])
    outcome = call(scenario, tool, "q", {"KIVO_SEARCH_URL": service.url})
    assert outcome.result == sentence
    assert len(service.requests()) == 3


def test_refused_connection_fails_after_three_attempts(scenario):
    outcome = call(scenario, "tool_function_web_search_news", "q",
                   {"KIVO_SEARCH_URL": f"http://127.0.0.1:{free_port()}"})
    assert outcome.result == "Failed to fetch news."
    assert outcome.stderr.count("An error occurred: ") == 3


@pytest.mark.parametrize("tool, sentence", [
    ("tool_function_web_search_news", "Failed to fetch news."),
    ("tool_function_web_search", "Failed to fetch search results."),
])
def test_each_search_attempt_ends_at_the_deadline(scenario, peers, tool, sentence):
    peer = peers("silent")
    outcome = call(scenario, tool, "q", {"KIVO_SEARCH_URL": peer.url, "KIVO_TOOL_TIMEOUT": "1"})
    assert outcome.result == sentence
    assert peer.connections == 3
    assert outcome.stderr.count("An error occurred: Timeout was reached") == 3


# A search service named with another protocol is never reached, and the tool says why.
@pytest.mark.parametrize("scheme", ["gopher", "dict", "ftp", "file"])
def test_a_search_service_of_another_protocol_is_refused(scenario, peers, scheme):
    peer = peers("record")
    base = "file:///etc" if scheme == "file" else f"{scheme}://127.0.0.1:{peer.port}"
    outcome = call(scenario, "tool_function_web_search_news", "q", {"KIVO_SEARCH_URL": base})
    assert outcome.result == "Failed to fetch news. Only http:// and https:// URLs can be fetched."
    assert peer.connections == 0


@pytest.mark.parametrize("function", ["web_search_news", "web_search", "web_search_engine"])
def test_a_reply_accepted_on_the_second_attempt_is_returned_byte_for_byte(service, scenario, function):
    # An error status does not matter when the body holds a result.
    service.queue_raw("<html>rate limited</html>", status=429, content_type="text/html")
    service.queue_raw(ACCEPTED + "\n", status=500)
    service.queue_raw('{"results": ["a third request was made"]}')
    outcome = call(scenario, function, "q",
                   {"KIVO_SEARCH_URL": service.url, "KIVO_SEARCH_ENGINE_URL": service.url})
    assert outcome.result == ACCEPTED + "\n"
    assert len(service.requests()) == 2


def test_search_tools_return_the_reply_and_refuse_null(service, scenario):
    service.queue_raw(ACCEPTED)
    service.queue_raw(ACCEPTED)
    outcome = scenario("""
        result([c_text(lib.tool_function_web_search_news, b"q"), c_text(lib.tool_function_web_search, b"q"),
                c_text(lib.tool_function_web_search_news, None), c_text(lib.tool_function_web_search, None)])
    """, env={"KIVO_SEARCH_URL": service.url})
    assert outcome.result == [ACCEPTED, ACCEPTED, "Query cannot be NULL.", "Query cannot be NULL."]
    paths = [split_preferences(r["path"]) for r in service.requests()]
    assert paths == ["/search?q=q&format=json&categories=news&preferences=",
                     "/search?q=q&format=json&preferences="]


def test_service_variables_are_read_at_every_search(service, scenario):
    for _ in range(4):
        service.queue_raw(ACCEPTED)
    outcome = scenario(f"""
        first = c_text(lib.web_search, b"q")
        second = c_text(lib.web_search_engine, b"q")
        os.environ["KIVO_SEARCH_URL"] = {service.url!r} + "/next"
        os.environ["KIVO_SEARCH_ENGINE_URL"] = {service.url!r} + "/next-engine"
        result([first, second, c_text(lib.web_search, b"q"), c_text(lib.web_search_engine, b"q")])
    """, env={"KIVO_SEARCH_URL": service.url, "KIVO_SEARCH_ENGINE_URL": service.url + "/engine"})
    assert outcome.result == [ACCEPTED] * 4
    prefixes = [r["path"].split("?")[0] for r in service.requests()]
    assert prefixes == ["/search", "/engine/search", "/next/search", "/next-engine/search"]


def test_fetch_returns_bodies_as_received(service, scenario):
    target = service.url + "/target"
    service.queue_raw("<h1>Not Found</h1>", status=404, content_type="text/html")
    service.queue_raw("", status=500)
    service.queue_raw("moved, see target", kind="redirect", location=target)
    service.queue_raw(b"before\x00after", content_type="application/octet-stream")
    service.queue_raw("half of it", kind="partial")
    outcome = scenario(f"""
        urls = [{service.url!r} + "/missing", {service.url!r} + "/broken", {service.url!r} + "/old?a=1&b=%20",
                {service.url!r} + "/binary", {service.url!r} + "/cut"]
        result([c_text(lib.tool_function_http_get, url.encode()) for url in urls])
    """, env={"KIVO_KEY": "secret-key"})
    missing, broken, moved, binary, cut = outcome.result
    # An error status leads the result; the body follows as received.
    assert (missing, broken, moved, binary) == \
        ("HTTP status 404\n<h1>Not Found</h1>", "HTTP status 500\n", "moved, see target", "before")
    # What arrived before the transfer broke is kept, and said to be incomplete.
    assert re.fullmatch(r"half of it\n\[The transfer ended early: transfer closed with \d+ bytes remaining to read\]",
                        cut), cut
    requests = service.requests()
    assert [r["path"] for r in requests] == ["/missing", "/broken", "/old?a=1&b=%20", "/binary", "/cut"]
    for request in requests:
        assert request["method"] == "GET"
        assert header(request, "Content-Type") == ["application/json"]
        assert header(request, "Authorization") == []


# A deadline of one second stands in for the web tools' own (10 s to connect, 60 s in all), which
# a shorter tool deadline shortens. Every case would otherwise wait without end.
FAILED_FETCHES = {
    "refused connection": (lambda peers: f"http://127.0.0.1:{free_port()}/",
                           r"Failed to fetch URL\. Failed to connect to 127\.0\.0\.1 port \d+ .+"),
    "bad URL": (lambda peers: "http://[::1", r"Failed to fetch URL\. \S.*"),
    "no URL": (lambda peers: "", r"Failed to fetch URL\. \S.*"),
    "connect never completes": (lambda peers: peers("unaccepted").url + "/",
                                r"Failed to fetch URL\. .*(timed out|Timeout).*"),
    "no answer": (lambda peers: peers("silent").url + "/", r"Failed to fetch URL\. .*timed out.*"),
}


@pytest.mark.parametrize("case", FAILED_FETCHES)
def test_a_fetch_that_brings_nothing_says_why(scenario, peers, case):
    url, expected = FAILED_FETCHES[case]
    outcome = call(scenario, "tool_function_http_get", url(peers), {"KIVO_TOOL_TIMEOUT": "1"})
    assert re.fullmatch(expected, outcome.result), outcome.result
    assert "An error occurred: " in outcome.stderr


def test_a_trickle_stops_at_the_deadline_with_what_arrived(service, scenario):
    service.queue_raw("abcdefghijklmnopqrstuvwxyz", kind="trickle", delay=0.25)
    outcome = call(scenario, "tool_function_http_get", service.url + "/slow", {"KIVO_TOOL_TIMEOUT": "1"})
    assert re.fullmatch(r"[a-z]{1,8}\n\[The transfer ended early: .*timed out.*\]", outcome.result), outcome.result


def test_a_body_that_never_ends_stops_at_the_hard_limit_in_a_file(scenario, peers):
    # The body streams into the capped result: the conversation gets its beginning and end, the
    # file the whole gigabyte, and memory neither.
    peer = peers("endless")
    outcome = scenario(f"""
        import re
        body = c_text(lib.tool_function_http_get, {peer.url + "/stream"!r}.encode())
        path = re.search(r"is in (\\S+)\\]", body).group(1)
        result([len(body.encode()), body.rpartition("\\n")[2], os.path.getsize(path), os.stat(path).st_mode & 0o777])
    """, timeout=300)
    length, note, kept, mode = outcome.result
    assert length <= 100000
    assert note == "[The body was cut here, at 1073741824 bytes; the rest was not read.]"
    assert (kept, mode) == (1 << 30, 0o600)


def test_a_body_ends_at_its_first_zero_byte_without_reading_on(scenario, peers):
    # Read on, the transfer would meet its deadline and say so after the text.
    peer = peers("endless_after_zero")
    outcome = call(scenario, "tool_function_http_get", peer.url + "/zero", {"KIVO_TOOL_TIMEOUT": "5"})
    assert outcome.result == "x" * 10


def tool_call(call_id, name, arguments):
    return {"id": call_id, "type": "function",
            "function": {"name": name, "arguments": json.dumps(arguments)}}


def test_the_model_reaches_search_and_fetch_through_a_turn(service, scenario):
    service.queue_message(None, tool_calls=[
        tool_call("c1", "web_search_news", {"query": "climate change"}),
        tool_call("c2", "web_search", {"query": None}),
        tool_call("c3", "http_fetch", {"url": service.url + "/page"}),
    ])
    service.queue_raw('{"results": ["html first"]', content_type="text/html")
    service.queue_raw(ACCEPTED)
    service.queue_raw("page body", content_type="text/plain")
    service.queue_message("done")
    outcome = scenario("""
        result(kivopylib.chat("user", "what happened?"))
    """, env={"KIVO_BASE_URL": service.url, "KIVO_KEY": "secret-key", "KIVO_SEARCH_URL": service.url})
    assert outcome.result == "done"
    requests = service.requests()
    assert [r["method"] for r in requests] == ["POST", "GET", "GET", "GET", "POST"]
    assert split_preferences(requests[1]["path"]) == \
        "/search?q=climate%20change&format=json&categories=news&preferences="
    assert requests[3]["path"] == "/page"
    tool_messages = [m for m in json.loads(requests[-1]["body"])["messages"] if m.get("role") == "tool"]
    assert [(m["tool_call_id"], m["content"]) for m in tool_messages] == [
        ("c1", ACCEPTED), ("c2", "Query cannot be NULL."), ("c3", "page body")]
