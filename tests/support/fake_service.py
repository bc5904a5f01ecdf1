"""A scripted HTTP peer on 127.0.0.1 for the tests: it records every request and answers with
the replies queued for it, in order. Each recorded request names the client's port ("peer"),
so requests sent over one connection can be told from those that connected afresh.

It is as strict as the real service: a body that is not UTF-8 or not JSON is answered 400, and
so is a chat request that the published request schema refuses (with members outside it refused
in the request, its messages, tool objects, function objects and tool calls) or whose tool calls
are not each answered by one tool message right after them. Such a request is recorded with the
reason under "refused", and the reply queued for it stays queued.

The module holds the interpreter lock while a transfer runs, so the service must run in a
process of its own: start it with FakeService() (a child process), queue replies and read the
recorded requests through its control paths under /_control/.

Reply kinds (queue them with the client methods):
  json:    a JSON body with a status code
  raw:     any bytes with a status code and content type
  close:   close the connection without answering
  partial: announce a length, send part of the body and close
  trickle: send the body one byte at a time
  redirect: a 302 to another location
  large:   an assistant message whose content is `size` letters
  hang:    never answer (until the service stops)
  endless: a body of unannounced length that goes on until the client stops reading
A json or raw reply may carry "headers": [[name, value], ...], and "close_after": true to close
the connection once it is answered, unannounced, as a server does with a connection that stayed
idle too long.
When the queue is empty the service answers an assistant message with the content "ok".
"""
import base64
import copy
import json
import os
import pathlib
import socket
import subprocess
import sys
import time
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCHEMA_PATH = pathlib.Path(__file__).resolve().parent / "openai-chat-request.schema.json"
# The definitions whose objects may hold only the members the schema lists.
CLOSED_DEFINITIONS = (
    "ChatCompletionRequestDeveloperMessage", "ChatCompletionRequestSystemMessage",
    "ChatCompletionRequestUserMessage", "ChatCompletionRequestAssistantMessage",
    "ChatCompletionRequestToolMessage", "ChatCompletionRequestFunctionMessage",
    "ChatCompletionTool", "FunctionObject", "ChatCompletionMessageToolCall")


def strict_request_schema():
    """The published request schema with unknown members refused in the request, the messages,
    the tool objects, the function objects and the tool calls (their "function" included)."""
    with open(SCHEMA_PATH) as f:
        schema = json.load(f)
    schema = copy.deepcopy(schema)
    definitions = schema["$defs"]
    for name in CLOSED_DEFINITIONS:
        definitions[name]["additionalProperties"] = False
    definitions["ChatCompletionMessageToolCall"]["properties"]["function"]["additionalProperties"] = False
    # the request is an allOf of several parts: only what none of them lists is unknown
    definitions["CreateChatCompletionRequest"]["unevaluatedProperties"] = False
    return schema


def request_validator():
    import jsonschema
    return jsonschema.Draft202012Validator(strict_request_schema())


def unanswered_tool_calls(messages):
    """Why the conversation breaks the tool call rule (every call of an assistant entry answered
    by one tool message among those right after it, and no tool message without its call), or
    None."""
    pending = set()
    for index, message in enumerate(messages):
        role = message.get("role")
        if role == "tool":
            if message.get("tool_call_id") not in pending:
                return f"messages.{index}: a tool message that answers no pending tool call"
            pending.discard(message["tool_call_id"])
            continue
        if pending:
            return f"messages.{index}: tool calls without their tool messages: {sorted(pending)}"
        if role == "assistant":
            pending = {call.get("id") for call in message.get("tool_calls") or []}
    if pending:
        return f"tool calls without their tool messages at the end: {sorted(pending)}"
    return None

DEFAULT_REPLY = {"kind": "json", "status": 200,
                 "body": {"choices": [{"message": {"role": "assistant", "content": "ok"}}]}}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="application/json", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _control(self, body):
        state = self.server.state
        if self.path == "/_control/queue":
            state["queue"].append(json.loads(body))
            return self._send(200, b"{}")
        if self.path == "/_control/requests":
            return self._send(200, json.dumps(state["requests"]).encode())
        if self.path == "/_control/clear":
            state["requests"].clear()
            state["queue"].clear()
            return self._send(200, b"{}")
        return self._send(404, b"{}")

    def _refusal(self, body):
        """Why a real service would refuse this request, or None."""
        if not body:
            return None
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError as error:
            return f"the body is not UTF-8: {error}"
        try:
            request = json.loads(text)
        except ValueError as error:
            return f"the body is not JSON: {error}"
        if self.command != "POST" or not self.path.rstrip("/").endswith("/chat/completions"):
            return None
        errors = sorted(self.server.validator.iter_errors(request), key=lambda e: list(e.absolute_path))
        if errors:
            return "; ".join(f"{'.'.join(map(str, e.absolute_path)) or 'request'}: {e.message[:300]}"
                             for e in errors[:3])
        return unanswered_tool_calls(request.get("messages") or [])

    @staticmethod
    def _data(reply):
        return base64.b64decode(reply.get("base64", "")) if "base64" in reply else reply.get("text", "").encode()

    def _serve(self):
        body = self._read_body()
        if self.path.startswith("/_control/"):
            return self._control(body)
        state = self.server.state
        refusal = self._refusal(body)
        state["requests"].append({
            "method": self.command,
            "path": self.path,
            "peer": self.client_address[1],
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "surrogateescape"),
            "refused": refusal,
        })
        if refusal:
            error = {"error": {"message": refusal, "type": "invalid_request_error", "code": None}}
            return self._send(400, json.dumps(error).encode())
        reply = state["queue"].pop(0) if state["queue"] else DEFAULT_REPLY
        kind = reply.get("kind", "json")
        status = reply.get("status", 200)
        headers = [tuple(pair) for pair in reply.get("headers", [])]
        if kind in ("json", "raw"):
            if kind == "json":
                self._send(status, json.dumps(reply["body"]).encode(), extra=headers)
            else:
                self._send(status, self._data(reply), reply.get("content_type", "application/json"), headers)
            if reply.get("close_after"):
                self.wfile.flush()
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
            return
        data = self._data(reply)
        if kind == "redirect":
            return self._send(302, data, "text/html", [("Location", reply["location"])])
        if kind == "close":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if kind == "partial":
            self.send_response(status)
            self.send_header("Content-Length", str(len(data) * 2 + 10))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if kind == "trickle":
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            for i in range(len(data)):
                self.wfile.write(data[i:i + 1])
                self.wfile.flush()
                time.sleep(reply.get("delay", 0.001))
            return
        if kind == "large":
            # an assistant message whose content is `size` letters, sent in pieces
            head = b'{"choices": [{"message": {"role": "assistant", "content": "'
            tail = b'"}}]}'
            size = reply["size"]
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(head) + size + len(tail)))
            self.end_headers()
            self.wfile.write(head)
            piece = b"x" * 65536
            for offset in range(0, size, len(piece)):
                self.wfile.write(piece[:min(len(piece), size - offset)])
            self.wfile.write(tail)
            return
        if kind == "hang":
            time.sleep(reply.get("seconds", 3600))
            return
        if kind == "endless":
            # no length and no chunking: the body ends only when the connection does
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            piece = b"x" * 65536
            try:
                self.wfile.write(b'{"choices": [{"message": {"content": "')
                for _ in range(reply.get("pieces", 16384)):
                    self.wfile.write(piece)
            except OSError:
                pass
            return
        return self._send(500, b"unknown reply kind")

    do_GET = do_POST = do_PUT = do_DELETE = _serve


def serve(port_file):
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    server.state = {"queue": [], "requests": []}
    server.validator = request_validator()
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


class FakeService:
    """Client side: starts the service in a child process and talks to its control paths."""

    def __init__(self, tmp_dir):
        port_file = os.path.join(tmp_dir, f"fake-service-{os.getpid()}-{time.monotonic_ns()}.port")
        self.process = subprocess.Popen([sys.executable, __file__, port_file],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("the fake service did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = f"http://127.0.0.1:{self.port}"

    def _control(self, path, payload=None):
        data = json.dumps(payload).encode() if payload is not None else b""
        request = urllib.request.Request(self.url + "/_control/" + path, data=data, method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def queue(self, reply):
        self._control("queue", reply)

    def queue_json(self, body, status=200):
        self.queue({"kind": "json", "status": status, "body": body})

    def queue_message(self, content="ok", tool_calls=None, close_after=False, **extra):
        message = {"role": "assistant", "content": content}
        if tool_calls is not None:
            message["tool_calls"] = tool_calls
        message.update(extra)
        self.queue({"kind": "json", "status": 200, "body": {"choices": [{"index": 0, "message": message}]},
                    "close_after": close_after})

    def queue_raw(self, data, status=200, content_type="application/json", kind="raw", **extra):
        if isinstance(data, str):
            data = data.encode()
        self.queue({"kind": kind, "status": status, "content_type": content_type,
                    "base64": base64.b64encode(data).decode(), **extra})

    def requests(self):
        return self._control("requests")

    def refused(self):
        """The reasons of the requests that the service refused as a real one would."""
        return [r["refused"] for r in self.requests() if r.get("refused")]

    def clear(self):
        self._control("clear")

    def stop(self):
        self.process.kill()
        self.process.wait()


if __name__ == "__main__":
    serve(sys.argv[1])
