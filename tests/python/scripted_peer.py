"""Raw TCP peers on 127.0.0.1 for the web tools' tests, each a thread of the test process (the
module runs in the scenario's own process, so the interpreter lock is no obstacle here).

Behaviours:
  record:     accepts, keeps whatever the client sends until it closes, answers nothing
  silent:     accepts and never answers, until the peer stops
  endless:    answers 200 and a body that never ends, until the client goes away
  endless_after_zero: the same, with a zero byte after its first ten bytes
  unaccepted: a listener whose backlog is full, so that a connect never completes
"""
import socket
import threading

import pytest

ENDLESS_HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n"
ENDLESS_PIECE = b"x" * 65536


class ScriptedPeer:
    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.connections = 0
        self.received = b""
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._held = []
        if behaviour == "unaccepted":
            # One connection fills a backlog of 0; later SYNs are dropped and retried.
            self._listener.listen(0)
            filler = socket.create_connection(("127.0.0.1", self.port), timeout=5)
            self._held.append(filler)
            return
        self._listener.listen(16)
        self._listener.settimeout(0.1)
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                connection, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        # A slow reader (a sanitizer build) must not look like the end of the endless body.
        endless = self.behaviour.startswith("endless")
        connection.settimeout(30 if endless else 0.1)
        try:
            if endless:
                connection.sendall(ENDLESS_HEAD)
                if self.behaviour == "endless_after_zero":
                    connection.sendall(b"x" * 10 + b"\0")
                while not self._stop.is_set():
                    connection.sendall(ENDLESS_PIECE)
                return
            while not self._stop.is_set():
                try:
                    data = connection.recv(65536)
                except socket.timeout:
                    continue
                if not data:
                    return
                with self._lock:
                    self.received += data
        except OSError:
            return
        finally:
            connection.close()

    def stop(self):
        self._stop.set()
        for held in self._held:
            held.close()
        self._listener.close()


@pytest.fixture
def peers():
    """Starts peers by behaviour (peers("silent")) and stops them after the test."""
    started = []

    def start(behaviour):
        peer = ScriptedPeer(behaviour)
        started.append(peer)
        return peer
    yield start
    for peer in started:
        peer.stop()
