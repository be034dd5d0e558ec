"""The server while its model loads: made observably slow by a model
directory whose config.json is a named pipe that the test fills only after
probing."""
import errno
import json
import os
import threading
import time

import pytest

from conftest import make_model
from server_client import call, exchange, http_request, start

LOADING = (b"HTTP/1.1 503 Error\r\nContent-Type: application/json\r\nContent-Length: 20\r\n"
           b"Connection: close\r\n\r\n{\"status\":\"loading\"}")


def feed_fifo(path, content, stop):
    """Writes `content` to every reader that opens the pipe, until `stop`."""
    while not stop.is_set():
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.02)
            continue
        os.set_blocking(fd, True)
        try:
            os.write(fd, content)
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)
        time.sleep(0.05)


@pytest.mark.parametrize("with_adapter", [False, True])
def test_requests_during_the_load(tmp_path, with_adapter):
    source = make_model("--arch", "qwen3")
    model = tmp_path / "model"
    model.mkdir()
    for entry in source.iterdir():
        if entry.name != "config.json":
            (model / entry.name).symlink_to(entry)
    os.mkfifo(model / "config.json")
    server = start(model, adapter=tmp_path / "adapter" if with_adapter else None, ready=False)
    stop = threading.Event()
    feeder = None
    try:
        port = server.port
        # The listener opens before the load, so the first probe may race only
        # with the bind itself.
        for _ in range(200):
            try:
                raw = exchange(port, http_request("GET", "/health"))
                break
            except ConnectionRefusedError:
                time.sleep(0.05)
        assert raw == LOADING
        chat = json.dumps({"messages": [{"role": "user", "content": "hi"}]})
        assert call(port, "POST", "/v1/chat/completions", chat) == (500, {"error": "notLoaded"})
        assert call(port, "POST", "/v1/score", '{"chats":[]}') == (500, {"error": "notLoaded"})
        expected = (500, {"error": "notLoaded"}) if with_adapter else (409, {"error": "no adapter"})
        assert call(port, "POST", "/v1/score", '{"adapter":true}') == expected
        assert call(port, "GET", "/health", key="wrong") == (401, {"error": "unauthorized"})
        assert server.stderr_bytes == b""

        feeder = threading.Thread(target=feed_fifo,
                                  args=(model / "config.json", (source / "config.json").read_bytes(), stop))
        feeder.start()
        server.wait_ready()
        assert server.stderr_bytes == f"ready on 127.0.0.1:{port}\n".encode()
        assert call(port, "GET", "/health") == (200, {"status": "ok"})
    finally:
        stop.set()
        if feeder:
            feeder.join()
        server.stop()
