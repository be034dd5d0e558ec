"""Requests queued for the model whose clients go away: a client that reset
its connection cannot receive a reply, so its request is dropped when its turn
comes; a client that only half-closed is still reading and gets its answer."""
import json
import socket
import struct
import time

import pytest

from conftest import SERVER_BIN, make_model
from server_client import http_request, parse, read_all, start

pytestmark = pytest.mark.skipif(not SERVER_BIN.exists(), reason=f"{SERVER_BIN} is not built")

SMALL = {"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4}


def send_chat(port, body):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(http_request("POST", "/v1/chat/completions", json.dumps(body)))
    return s


def answer(s):
    status, body = parse(read_all(s))
    s.close()
    return status, json.loads(body)


def test_queued_request_of_a_reset_client_is_dropped_and_half_closed_ones_are_served():
    server = start(make_model("--arch", "qwen3", "--seed", "1"))
    try:
        expected = answer(send_chat(server.port, SMALL))
        assert expected[0] == 200
        # A generation holds the model while the others queue behind it.
        holder = send_chat(server.port, {"messages": [{"role": "user", "content": "Tell a story."}],
                                         "max_tokens": 3000})
        time.sleep(0.2)
        # Would hold the model for minutes if it ran.
        gone = send_chat(server.port, {**SMALL, "max_tokens": 100000})
        half_closed = send_chat(server.port, SMALL)
        half_closed.shutdown(socket.SHUT_WR)
        live = send_chat(server.port, SMALL)
        time.sleep(0.1)
        gone.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        gone.close()
        assert answer(holder)[0] == 200
        # Each read gives up after 60 s, far less than the dropped request's
        # 100,000 tokens would take.
        assert answer(half_closed) == expected
        assert answer(live) == expected
        assert server.proc.poll() is None
    finally:
        server.stop()
