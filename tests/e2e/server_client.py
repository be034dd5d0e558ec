"""Starting the server binary and talking to it over raw sockets, for the
test_server_* files."""
import json
import os
import select
import socket
import subprocess
import time

from conftest import SERVER_BIN, free_port

KEY = "Test-Key-42"


class Running:
    """A started server process; `stderr_bytes` collects what it wrote."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port
        self.stderr_bytes = b""

    def read_stderr_until(self, predicate, timeout=120):
        """Reads standard error until predicate(bytes) holds or the process ends."""
        deadline = time.monotonic() + timeout
        fd = self.proc.stderr.fileno()
        while not predicate(self.stderr_bytes):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"server stderr so far: {self.stderr_bytes!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if ready:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return False
                self.stderr_bytes += chunk
        return True

    def wait_ready(self, timeout=180):
        line = f"ready on 127.0.0.1:{self.port}\n".encode()
        if not self.read_stderr_until(lambda b: line in b, timeout):
            raise RuntimeError(f"server ended before ready: {self.stderr_bytes!r}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        for f in (self.proc.stdout, self.proc.stderr):
            if f:
                f.close()


def start(model, key=KEY, adapter=None, port=None, ready=True, cwd=None, extra=()):
    port = port or free_port()
    args = [str(SERVER_BIN), "--model", str(model), "--port", str(port), "--key", key, *extra]
    if adapter is not None:
        args += ["--adapter", str(adapter)]
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
    server = Running(proc, port)
    if ready:
        server.wait_ready()
    return server


def exchange(port, data, shut=False, timeout=120):
    """Sends `data` on a fresh connection and returns everything received
    until the server closes. With `shut`, the send side is closed after data."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        if shut:
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def read_all(s):
    chunks = []
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def http_request(method, path, body=b"", key=KEY, headers=()):
    if isinstance(body, str):
        body = body.encode()
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    if key is not None:
        lines.append(f"Authorization: Bearer {key}")
    lines += list(headers)
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def parse(raw):
    """Splits a response into (status, header lines, body) and checks its framing."""
    head, sep, body = raw.partition(b"\r\n\r\n")
    assert sep, f"no head in {raw!r}"
    lines = head.decode("ascii").split("\r\n")
    status = int(lines[0].split(" ")[1])
    assert lines == [
        f"HTTP/1.1 {status} {'OK' if status == 200 else 'Error'}",
        "Content-Type: application/json",
        f"Content-Length: {len(body)}",
        "Connection: close",
    ], raw
    return status, body


def call(port, method, path, body=b"", key=KEY, headers=()):
    """One request; returns (status, parsed JSON body)."""
    status, body = parse(exchange(port, http_request(method, path, body, key, headers)))
    return status, json.loads(body)


def chat(port, messages, **fields):
    return call(port, "POST", "/v1/chat/completions", json.dumps({"messages": messages, **fields}))
