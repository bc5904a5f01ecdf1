"""A minimal chat-completions peer for the benchmarks, on 127.0.0.1: it reads each request's body
and answers at once with a fixed reply, records nothing and parses nothing, so its own cost per
request is the same whoever the client is (a few copies of the received bytes).

Under a base path ending in /tools/ it answers every first request of a pair with one call of
the "getpwd" tool and the second with the text "ok" (clients run strictly one at a time and
each chat turn makes exactly two requests); under any other path it always answers "ok".
It speaks HTTP/1.1 with keep-alive and honours "Expect: 100-continue".

    python fast_service.py    # prints the port on its first line, serves until killed
"""
import json
import socket
import sys
import threading


def _reply(message, finish):
    return json.dumps({
        "id": "chatcmpl-bench", "object": "chat.completion", "created": 0, "model": "bench-model",
        "choices": [{"index": 0, "message": message, "finish_reason": finish}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }).encode()


TOOL_REPLY = _reply({"role": "assistant", "content": None, "tool_calls": [
    {"id": "call_bench", "type": "function", "function": {"name": "getpwd", "arguments": "{}"}}]}, "tool_calls")
TEXT_REPLY = _reply({"role": "assistant", "content": "ok"}, "stop")


def _response(body):
    head = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n"
            "Connection: keep-alive\r\n\r\n").encode()
    return head + body


class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0

    def next_is_tool(self):
        with self.lock:
            self.count += 1
            return self.count % 2 == 1


def serve_connection(connection, counter):
    buffer = bytearray(1 << 20)
    pending = b""
    with connection:
        while True:
            while b"\r\n\r\n" not in pending:
                chunk = connection.recv(65536)
                if not chunk:
                    return
                pending += chunk
            head, _, rest = pending.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            if headers.get("expect", "").lower() == "100-continue":
                connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            if len(buffer) < length:
                buffer = bytearray(length)
            view = memoryview(buffer)
            got = min(len(rest), length)
            view[:got] = rest[:got]
            pending = bytes(rest[got:])
            while got < length:
                n = connection.recv_into(view[got:length])
                if n == 0:
                    return
                got += n
            tools = "/tools/" in path
            body = TOOL_REPLY if tools and counter.next_is_tool() else TEXT_REPLY
            connection.sendall(_response(body))


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    counter = Counter()
    while True:
        connection, _ = listener.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve_connection, args=(connection, counter), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
