"""The HTTP front end of the running server: framing, exact response bytes,
authorisation, routing and the JSON bodies of the two model routes."""
import json
import socket
import time

import pytest

from conftest import make_model
from server_client import KEY, call, exchange, http_request, parse, read_all, start


@pytest.fixture(scope="module")
def server():
    running = start(make_model("--arch", "qwen3"))
    yield running
    running.stop()


def head(*lines):
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


AUTH = f"Authorization: Bearer {KEY}"


def test_exact_response_bytes(server):
    expected = {
        head("GET /health HTTP/1.1", AUTH):
            b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
            b"Connection: close\r\n\r\n{\"status\":\"ok\"}",
        head("GET /health HTTP/1.1"):
            b"HTTP/1.1 401 Error\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
            b"Connection: close\r\n\r\n{\"error\":\"unauthorized\"}",
        head("GET /nothing HTTP/1.1", AUTH):
            b"HTTP/1.1 404 Error\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
            b"Connection: close\r\n\r\n{\"error\":\"not found\"}",
        head("POST /v1/score HTTP/1.1", AUTH, "Content-Length: 15") + b'{"adapter":true}':
            b"HTTP/1.1 409 Error\r\nContent-Type: application/json\r\nContent-Length: 22\r\n"
            b"Connection: close\r\n\r\n{\"error\":\"no adapter\"}",
        head("POST /v1/score HTTP/1.1", AUTH, "Content-Length: 2") + b"[]":
            b"HTTP/1.1 400 Error\r\nContent-Type: application/json\r\nContent-Length: 23\r\n"
            b"Connection: close\r\n\r\n{\"error\":\"bad request\"}",
    }
    for request, response in expected.items():
        assert exchange(server.port, request) == response, request


@pytest.mark.parametrize("lines,status", [
    (["GET /health HTTP/1.1"], 401),
    (["GET /health HTTP/1.1", f"AUTHORIZATION: BEARER {KEY}"], 200),
    (["GET /health HTTP/1.1", f"authorization: bearer {KEY.swapcase()}"], 200),
    (["GET /health HTTP/1.1", "Authorization: Bearer wrong", AUTH], 200),  # one line suffices
    ([AUTH, "GET /health HTTP/1.1"], 404),  # the first line is the request line
    (["GET /health HTTP/1.1", f"Authorization:  Bearer {KEY}"], 401),
    (["GET /health HTTP/1.1", f"Authorization:\tBearer {KEY}"], 401),
    (["GET /health HTTP/1.1", f"Authorization: Bearer {KEY} "], 401),
    (["GET /health HTTP/1.1", f" Authorization: Bearer {KEY}"], 401),
    (["GET /health HTTP/1.1", f"Authorization: Bearer {KEY}x"], 401),
    (["GET /health HTTP/1.1", f"Authorization: Basic {KEY}"], 401),
    (["GET /unknown HTTP/1.1"], 401),  # the key is checked before the route
    (["GET /health HTTP/1.1", f"X: 1\nAuthorization: Bearer {KEY}"], 401),  # a lone LF is no line end
])
def test_authorisation(server, lines, status):
    assert call_raw(server, head(*lines))[0] == status


def call_raw(server, data, **kw):
    status, body = parse(exchange(server.port, data, **kw))
    return status, json.loads(body)


@pytest.mark.parametrize("request_line,status", [
    ("GET /health HTTP/1.1", 200),
    ("GET /health", 200),
    ("GET /health?x=1 HTTP/1.1", 200),
    ("GET /healthz HTTP/1.1", 200),
    ("get /health HTTP/1.1", 404),
    ("DELETE /health HTTP/1.1", 404),
    ("POST /health HTTP/1.1", 404),
    ("GET /v1/score HTTP/1.1", 404),
    ("POST /v1/scores HTTP/1.1", 400),  # scoring, with an empty body
    (" GET /health HTTP/1.1", 404),
])
def test_routing_by_prefix(server, request_line, status):
    assert call_raw(server, head(request_line, AUTH))[0] == status


def test_head_with_invalid_utf8_is_still_served(server):
    assert call_raw(server, b"GET /health\xff\xfe HTTP/1.1\r\nX-Bad: \xc0\xaf\r\n" + AUTH.encode() + b"\r\n\r\n") \
        == (200, {"status": "ok"})


def test_request_in_many_small_pieces(server):
    body = b'{"chats":[]}'
    data = head("POST /v1/score HTTP/1.1", AUTH, f"Content-Length: {len(body)}") + body
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            s.sendall(data[i:i + 1])
            time.sleep(0.002)
        assert json.loads(parse(read_all(s))[1]) == {"scores": []}


@pytest.mark.parametrize("length_line,waits", [
    ("Content-Length: 2", True),
    ("CONTENT-LENGTH: \t 2 \t", True),
    ("Content-Length::2", True),
    ("Content-Length: 2:9", True),
    ("Content-Length : 2", False),
    ("Content-Length: 2x", False),
    ("Content-Length: 1 2", False),
    ("Content-Length: -3", False),
    ("Content-Length: 99999999999999999999", False),
])
def test_content_length_decides_whether_the_body_is_awaited(server, length_line, waits):
    # The body "{}" follows in a second piece: awaited, it scores nothing
    # (200); not awaited, the empty body is not JSON (400).
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(head("POST /v1/score HTTP/1.1", AUTH, length_line))
        time.sleep(0.3)
        try:
            s.sendall(b"{}")
        except OSError:
            pass
        status, body = parse(read_all(s))
    assert (status, json.loads(body)) == ((200, {"scores": []}) if waits else (400, {"error": "bad request"}))


def test_complete_request_from_a_half_closed_peer_is_answered(server):
    body = b'{"chats":[]}'
    data = head("POST /v1/score HTTP/1.1", AUTH, f"Content-Length: {len(body)}") + body
    assert call_raw(server, data, shut=True) == (200, {"scores": []})


def test_first_content_length_line_counts(server):
    body = b'{"chats":[]}'
    data = head("POST /v1/score HTTP/1.1", AUTH, f"Content-Length: {len(body)}", "Content-Length: 9999") + body
    assert call_raw(server, data) == (200, {"scores": []})


@pytest.mark.parametrize("data", [
    b"",
    head("POST /v1/score HTTP/1.1", AUTH, "Content-Length: 10") + b'{"c',
    f"GET /health HTTP/1.1\n{AUTH}\n\n".encode(),  # LF-only lines never end the head
    f"GET /health HTTP/1.1\r\n{AUTH}\r\n".encode(),
])
def test_unfinished_request_gets_no_response(server, data):
    assert exchange(server.port, data, shut=True) == b""


def test_unfinished_request_past_the_size_limit_is_dropped(server):
    # Kernel buffers on loopback may take tens of MB beyond what the server
    # read, so only the lower bound is exact; the server's close shows as a
    # failed send long before 200 MiB.
    chunk = b"x" * (1 << 20)
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        sent = 0
        closed = False
        try:
            while sent < 200 * (1 << 20):
                s.sendall(chunk)
                sent += len(chunk)
        except OSError:
            closed = True  # the server closed the connection once past the limit
        assert read_all(s) == b""
        assert closed and sent >= 50 * (1 << 20)
    assert call(server.port, "GET", "/health") == (200, {"status": "ok"})


def test_second_request_on_a_connection_is_never_read(server):
    one = head("GET /health HTTP/1.1", AUTH)
    raw = exchange(server.port, one + head("GET /nothing HTTP/1.1", AUTH))
    assert parse(raw) == (200, b'{"status":"ok"}')


@pytest.mark.parametrize("body", [b"not json", b"[1,2]", b'"text"', b"", b'{"messages":"\xff"}', b"{} x"])
def test_bodies_that_are_not_objects(server, body):
    assert call(server.port, "POST", "/v1/chat/completions", body) == (404, {"error": "not found"})
    assert call(server.port, "POST", "/v1/score", body) == (400, {"error": "bad request"})


@pytest.mark.parametrize("fields", [
    {},
    {"chats": []},
    {"chats": "x"},
    {"chats": [[{"role": "user", "content": "a"}], "x"]},
    {"chats": [[{"role": "user", "content": "a"}, 1]]},
    {"chats": {"a": []}},
    {"chats": None, "adapter": False},
    {"chats": [], "adapter": "true"},
    {"chats": [], "adapter": 1},
])
def test_scoring_shapes_that_give_an_empty_list(server, fields):
    assert call(server.port, "POST", "/v1/score", json.dumps(fields)) == (200, {"scores": []})


def test_scores_of_chats(server):
    chat = [{"role": "system", "content": "Answer yes or no."}, {"role": "user", "content": "Is water wet?"}]
    other = [{"content": "Is fire cold?"}]
    status, body = call(server.port, "POST", "/v1/score", json.dumps({"chats": [chat, other, chat]}))
    assert status == 200 and list(body) == ["scores"]
    scores = body["scores"]
    assert len(scores) == 3 and scores[0] == scores[2] and all(0 <= s <= 1 for s in scores)
    # A chat's score does not depend on the others.
    assert call(server.port, "POST", "/v1/score", json.dumps({"chats": [other]}))[1]["scores"] == [scores[1]]


def test_deeply_nested_body_does_not_hurt(server):
    body = b'{"max_tokens":1,"messages":' + b"[" * 200000 + b"]" * 200000 + b"}"
    # Deeper than 512 levels counts as not JSON.
    assert call(server.port, "POST", "/v1/chat/completions", body) == (404, {"error": "not found"})
    assert call(server.port, "POST", "/v1/score", body.replace(b"max_tokens", b"chats")) == \
        (400, {"error": "bad request"})
    assert call(server.port, "GET", "/health") == (200, {"status": "ok"})
