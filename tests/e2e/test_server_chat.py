"""Chat completions through the running server, checked against
velto-inspect's generation for the same chat, and the model service's
serialisation seen from outside."""
import json
import os
import resource
import socket
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import SERVER_BIN, free_port, make_model, run_inspect
from server_client import KEY, call, chat, exchange, http_request, parse, read_all, start

# A fixture model whose greedy answers run to the token limit: long
# generations for the concurrency cases.
LONG = ("--arch", "qwen3", "--seed", "1")


@pytest.fixture(scope="module")
def model():
    return make_model("--arch", "qwen3")


@pytest.fixture(scope="module")
def server(model):
    running = start(model)
    yield running
    running.stop()


def inspect_text(model, messages, max_tokens, thinking=False):
    args = ["generate", model, "--max-tokens", str(max_tokens)] + (["--thinking"] if thinking else [])
    return json.loads(run_inspect(*args, input=json.dumps({"messages": messages})).stdout)["text"]


SYSTEM = {"role": "system", "content": "You are terse."}
USER = {"role": "user", "content": "Hello there, how are you?"}
HI = {"role": "user", "content": "hi"}  # the fixture model ends its answer early


# (request fields, messages as the model sees them, max tokens, thinking)
CASES = [
    ({"messages": [USER], "max_tokens": 12}, [USER], 12, False),
    ({"messages": [SYSTEM, USER, {"role": "assistant", "content": "Fine."}, USER], "max_tokens": 20},
     [SYSTEM, USER, {"role": "assistant", "content": "Fine."}, USER], 20, False),
    ({"messages": [{"content": "No role"}, {"role": "tool", "content": [1]}, {"role": 5, "x": 1}], "max_tokens": 30},
     [{"role": "user", "content": "No role"}, {"role": "tool", "content": ""}, {"role": "user", "content": ""}],
     30, False),
    ({"messages": [USER, "not an object"], "max_tokens": 8}, [], 8, False),
    ({"messages": [HI], "max_tokens": "5"}, [HI], 3000, False),
    ({"messages": [USER], "max_tokens": 7.0}, [USER], 7, False),
    ({"messages": [HI], "max_tokens": 7.5}, [HI], 3000, False),
    ({"messages": [HI], "max_tokens": 1e30}, [HI], 3000, False),
    ({"messages": [HI], "max_tokens": True}, [HI], 3000, False),
    ({"messages": [USER], "max_tokens": 10, "chat_template_kwargs": {"enable_thinking": True}}, [USER], 10, True),
    ({"messages": [USER], "max_tokens": 10, "enable_thinking": True}, [USER], 10, False),
    ({"messages": [USER], "max_tokens": 10, "chat_template_kwargs": {"enable_thinking": 1}}, [USER], 10, False),
    ({"messages": [{"role": "user", "content": "caf\u00e9 \u2603 / \"q\" \\"}], "max_tokens": 6},
     [{"role": "user", "content": "caf\u00e9 \u2603 / \"q\" \\"}], 6, False),
]


@pytest.mark.parametrize("fields,messages,max_tokens,thinking", CASES)
def test_completion_equals_the_runtimes_generation(server, model, fields, messages, max_tokens, thinking):
    raw = exchange(server.port, http_request("POST", "/v1/chat/completions", json.dumps(fields)))
    status, body = parse(raw)
    assert status == 200
    assert body.startswith(b'{"choices":[{"message":{"role":"assistant","content":"')
    expected = inspect_text(model, messages, max_tokens, thinking)
    assert json.loads(body) == {"choices": [{"message": {"role": "assistant", "content": expected}}]}


@pytest.mark.parametrize("max_tokens", [0, -1, -9223372036854775808])
def test_no_tokens_asked_gives_empty_text(server, max_tokens):
    assert chat(server.port, [USER], max_tokens=max_tokens) == (
        200, {"choices": [{"message": {"role": "assistant", "content": ""}}]})


def test_identical_calls_give_identical_text(server):
    first = chat(server.port, [USER], max_tokens=16)
    assert first[0] == 200 and chat(server.port, [USER], max_tokens=16) == first


def test_errors_of_the_model_service_become_500(tmp_path):
    # A template that raises on every chat.
    template = tmp_path / "t.jinja"
    template.write_text("{{ raise_exception('no chats here') }}")
    server = start(make_model("--arch", "qwen3", "--chat-template-file", str(template)))
    try:
        status, body = chat(server.port, [USER], max_tokens=4)
        assert status == 500 and list(body) == ["error"] and "no chats here" in body["error"]
        status, body = call(server.port, "POST", "/v1/score", json.dumps({"chats": [[USER]]}))
        assert status == 500 and "no chats here" in body["error"]
        assert call(server.port, "GET", "/health") == (200, {"status": "ok"})
    finally:
        server.stop()


def test_client_text_echoed_in_an_error_cannot_forge_a_response(tmp_path):
    # The worst case: a template that puts the client's own text into the
    # error. The reply is still one response whose body carries the text as an
    # escaped JSON string, framed by its Content-Length.
    template = tmp_path / "t.jinja"
    template.write_text("{{ raise_exception(messages[-1]['content']) }}")
    forged = "x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Forged: 1\r\n\r\n{}\n\u2028"
    server = start(make_model("--arch", "qwen3", "--chat-template-file", str(template)))
    try:
        for path, body in (("/v1/chat/completions", {"messages": [{"role": "user", "content": forged}]}),
                           ("/v1/score", {"chats": [[{"role": "user", "content": forged}]]})):
            raw = exchange(server.port, http_request("POST", path, json.dumps(body).encode()))
            assert raw.startswith(b"HTTP/1.1 500 ") and b"X-Forged" not in raw.partition(b"\r\n\r\n")[0]
            status, payload = parse(raw)
            assert status == 500 and forged in json.loads(payload)["error"]
            assert b"\r" not in payload and b"\n" not in payload
    finally:
        server.stop()


def test_non_finite_scores_are_an_error_not_an_empty_success(model, tmp_path):
    # A broken model (its final norm NaN) yields NaN scores, which JSON cannot
    # carry: the answer is a 500 naming the problem, never a 200 without a body.
    import numpy as np
    from safetensors.numpy import load_file, save_file
    broken = tmp_path / "broken"
    broken.mkdir()
    for entry in model.iterdir():
        if entry.suffix != ".safetensors":
            (broken / entry.name).symlink_to(entry)
    weights = load_file(model / "model.safetensors")
    weights["model.norm.weight"] = np.full_like(weights["model.norm.weight"], np.nan)
    save_file(weights, broken / "model.safetensors")
    server = start(broken)
    try:
        status, body = call(server.port, "POST", "/v1/score", json.dumps({"chats": [[USER], [USER]]}))
        assert (status, body) == (500, {"error": "[http] the score of chat 1 of 2 is not a finite number"})
        assert call(server.port, "POST", "/v1/score", '{"chats":[]}') == (200, {"scores": []})
    finally:
        server.stop()


# Instrumented, the kernels take minutes over 50,000 tokens (4 s here
# uninstrumented): the indexing is the normal build's to check.
@pytest.mark.skipif(os.environ.get("VELTO_SANITIZED") == "1",
                    reason="a 50,000-token pass outlasts the client's timeout in the instrumented build")
def test_scoring_a_prompt_beyond_32_bit_indexing_in_one_pass(server):
    # About 50,000 prompt tokens: more query-key pairs (2.5e9) than 32-bit
    # indices reach, in the one forward pass scoring takes.
    status, body = call(server.port, "POST", "/v1/score", json.dumps({"chats": [[{}] * 10000]}))
    assert status == 200, body
    assert 0.0 <= body["scores"][0] <= 1.0
    assert call(server.port, "GET", "/health") == (200, {"status": "ok"})


NOTICE = (b"No chat template was included or provided, so converting messages to simple text format. This is "
          b"not optimal for model performance, so applications should provide a chat template if none is included "
          b"with the model.\n")


def test_model_without_template_prints_the_notice_on_stdout_at_every_prompt():
    import select
    model = make_model("--arch", "qwen3", "--no-chat-template")
    server = start(model)
    try:
        messages = [SYSTEM, USER]
        for _ in range(2):
            status, body = chat(server.port, messages, max_tokens=5)
            assert status == 200
            reference = run_inspect("generate", model, "--max-tokens", "5",
                                    input=json.dumps({"messages": messages})).stdout
            assert reference.startswith(NOTICE)  # the runtime prints it for the tool too
            assert body["choices"][0]["message"]["content"] == json.loads(reference[len(NOTICE):])["text"]
        assert call(server.port, "POST", "/v1/score", json.dumps({"chats": [[USER]]}))[0] == 200
        out = b""
        while len(out) < 3 * len(NOTICE) and select.select([server.proc.stdout], [], [], 60)[0]:
            chunk = os.read(server.proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
        assert out == NOTICE * 3
        assert server.stderr_bytes == f"ready on 127.0.0.1:{server.port}\n".encode()
    finally:
        server.stop()


def test_openai_client(server, model):
    openai = pytest.importorskip("openai")
    client = openai.OpenAI(base_url=f"http://127.0.0.1:{server.port}/v1", api_key=KEY, max_retries=0)
    completion = client.chat.completions.create(
        model="local", messages=[USER], max_tokens=9, extra_body={"chat_template_kwargs": {"enable_thinking": True}})
    assert completion.choices[0].message.role == "assistant"
    assert completion.choices[0].message.content == inspect_text(model, [USER], 9, thinking=True)
    with pytest.raises(openai.AuthenticationError):
        openai.OpenAI(base_url=f"http://127.0.0.1:{server.port}/v1", api_key="wrong", max_retries=0) \
            .chat.completions.create(model="local", messages=[USER])


@pytest.fixture(scope="module")
def long_server():
    running = start(make_model(*LONG))
    yield running
    running.stop()


def send(port, max_tokens, content="Tell me a long story."):
    """Opens a connection and sends a chat request; returns the socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=600)
    body = json.dumps({"messages": [{"role": "user", "content": content}], "max_tokens": max_tokens})
    s.sendall(http_request("POST", "/v1/chat/completions", body))
    return s


def test_queued_requests_run_first_come_first_served(long_server):
    # A long generation, then shorter ones, each sent after the previous one has
    # reached the server: they must finish in the order sent. Each takes at
    # least some tens of milliseconds, so that consecutive completions are far
    # enough apart for the client threads to note them in order; "c", shorter
    # than "b" before it, would finish first if the queue were not FIFO.
    finished = []
    lock = threading.Lock()

    def wait(name, s):
        with s:
            status, _ = parse(read_all(s))
        with lock:
            finished.append((name, status))

    threads = []
    for name, tokens in [("long", 1500), ("a", 100), ("b", 300), ("c", 100), ("d", 200)]:
        s = send(long_server.port, tokens)
        threads.append(threading.Thread(target=wait, args=(name, s)))
        threads[-1].start()
        time.sleep(0.2)
    for t in threads:
        t.join()
    assert finished == [(n, 200) for n in ["long", "a", "b", "c", "d"]]


def test_health_is_answered_while_many_requests_wait(long_server):
    sockets = [send(long_server.port, 40) for _ in range(64)]
    try:
        pending = []

        def collect(s):
            with s:
                pending.append(parse(read_all(s))[0])

        with ThreadPoolExecutor(64) as pool:
            futures = [pool.submit(collect, s) for s in sockets]
            time.sleep(0.2)
            probes = [call(long_server.port, "GET", "/health") for _ in range(5)]
            done_at_probe = len(pending)
            for f in futures:
                f.result()
        assert probes == [(200, {"status": "ok"})] * 5
        assert done_at_probe < 64  # the probes did not wait for the queue
        assert pending == [200] * 64
    finally:
        for s in sockets:
            s.close()


def test_client_leaving_mid_generation_does_not_disturb_the_server(long_server):
    s = send(long_server.port, 1200)
    time.sleep(0.2)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()  # reset while the generation runs
    for _ in range(20):  # requests that give up before the model is asked
        t = send(long_server.port, 5)
        t.close()
    assert call(long_server.port, "GET", "/health") == (200, {"status": "ok"})
    status, body = chat(long_server.port, [USER], max_tokens=3)
    assert status == 200 and long_server.proc.poll() is None


def test_many_connections_at_once(server):
    def probe(_):
        return call(server.port, "GET", "/health")

    with ThreadPoolExecutor(32) as pool:
        results = list(pool.map(probe, range(1000)))
    assert results == [(200, {"status": "ok"})] * 1000
    # Thousands of connections open at once, each with its request sent
    # before any is read, and idle connections beside them.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = 2600 if hard == resource.RLIM_INFINITY else min(hard, 2600)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
    count = min(2000, wanted - 500)
    idle = [socket.create_connection(("127.0.0.1", server.port)) for _ in range(100)]
    busy = []
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", server.port))
            busy.append(s)
            s.sendall(http_request("GET", "/health"))
        assert [parse(read_all(s)) for s in busy] == [(200, b'{"status":"ok"}')] * count
    finally:
        for s in idle + busy:
            s.close()


@pytest.mark.skipif(os.environ.get("VELTO_SANITIZED") == "1",
                    reason="the sanitizers' runtime needs descriptors of its own to check memory "
                           "(a vptr check then reports a false fault)")
def test_running_out_of_descriptors_does_not_stop_the_listener(model):
    # With few descriptors, connections beyond the limit wait in the backlog
    # and are accepted as earlier ones close.
    def few_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))

    port = free_port()
    proc = subprocess.Popen([str(SERVER_BIN), "--model", str(model), "--port", str(port), "--key", KEY],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=few_descriptors)
    try:
        assert proc.stderr.readline() == f"ready on 127.0.0.1:{port}\n".encode()
        sockets = []
        for _ in range(150):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(http_request("GET", "/health"))
            sockets.append(s)
        for s in sockets:
            with s:
                assert parse(read_all(s)) == (200, b'{"status":"ok"}')
        assert call(port, "GET", "/health") == (200, {"status": "ok"})
    finally:
        proc.kill()
        proc.wait()
        proc.stderr.close()
