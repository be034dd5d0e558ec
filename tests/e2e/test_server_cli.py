"""Command line and start-up of the server binary."""
import json
import socket
import subprocess

import pytest

from conftest import SERVER_BIN, free_port, make_model
from server_client import KEY, call, start

USAGE = b"usage: velto-privacy-model --model DIR --port N --key KEY\n"


def run(args, cwd=None):
    return subprocess.run([str(SERVER_BIN), *args], capture_output=True, timeout=60, cwd=cwd)


@pytest.mark.parametrize("args", [
    [],
    ["--model"],
    ["--model", "/m", "--port", "8080"],
    ["--model", "/m", "--key", "k"],
    ["--port", "8080", "--key", "k"],
    ["--model", "", "--port", "8080", "--key", "k"],
    ["--model", "/m", "--port", "8080", "--key", ""],
    ["--model", "/m", "--port", "8080", "--key"],
    ["--port", "8080", "--key", "k", "--model"],
    ["--model", "/m", "--key", "--port", "--port", "8080"],  # key "--port", port "--port"
    ["--model=/m", "--port=8080", "--key=k"],
    ["--model", "/m", "--port", "8080", "--KEY", "k"],
    *[["--model", "/m", "--port", p, "--key", "k"] for p in
      ["0", "-0", "+0", "-1", "65536", "8080 ", " 8080", "0x1F90", "80a", "", "+", "1e3", "８０８０"]],
    ["--model", "/m", "--port", "0", "--port", "8080", "--key", "k"],  # first occurrence only
    ["--adapter", "/a"],
])
def test_unusable_settings_print_the_usage_text(args):
    result = run(args)
    assert (result.returncode, result.stdout, result.stderr) == (2, b"", USAGE)


@pytest.fixture(scope="module")
def model():
    return make_model("--arch", "qwen3")


@pytest.mark.parametrize("order", ["usual", "key-first", "zeros", "plus", "repeated-model"])
def test_readiness_line_names_the_port(model, order, tmp_path):
    port = free_port()
    args = {
        "usual": ["--model", model, "--port", str(port), "--key", KEY],
        "key-first": ["--key", KEY, "--port", str(port), "--model", model],
        "zeros": ["--model", model, "--port", f"00{port}", "--key", KEY],
        "plus": ["--model", model, "--port", f"+{port}", "--key", KEY, "--unknown", "x"],
        "repeated-model": ["--model", model, "--model", tmp_path / "missing", "--port", str(port), "--key", KEY],
    }[order]
    proc = subprocess.Popen([str(SERVER_BIN), *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        expected = f"ready on 127.0.0.1:{port}\n".encode()
        assert proc.stderr.read(len(expected)) == expected
        assert call(port, "GET", "/health") == (200, {"status": "ok"})
    finally:
        proc.kill()
        out, err = proc.communicate(timeout=30)
    assert out == b"" and err == b""  # nothing beyond the one line


def test_port_taken_fails_without_readiness(model):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run(["--model", str(model), "--port", str(port), "--key", KEY])
    assert result.returncode not in (0, 2)
    assert b"ready on" not in result.stderr
    assert str(port).encode() in result.stderr and result.stderr.endswith(b"\n")
    assert result.stdout == b""


@pytest.mark.parametrize("kind", ["missing", "empty", "not-json", "flag-as-path"])
def test_unloadable_model_ends_the_process(kind, tmp_path):
    port = free_port()
    directory = tmp_path / "model"
    if kind != "missing":
        directory.mkdir()
    if kind == "not-json":
        (directory / "config.json").write_text("{ not json")
    if kind == "flag-as-path":
        # "--port" becomes the model path, relative to the working directory;
        # the listener opens first, then the load fails.
        args = ["--model", "--port", str(port), "--key", KEY]
    else:
        args = ["--model", str(directory), "--port", str(port), "--key", KEY]
    result = run(args, cwd=tmp_path)
    assert result.returncode not in (0, 2)
    assert result.stderr and b"ready on" not in result.stderr and result.stderr.endswith(b"\n")
    assert result.stdout == b""


def test_the_key_is_not_in_the_process_list(model):
    server = start(model)
    try:
        cmdline = open(f"/proc/{server.proc.pid}/cmdline", "rb").read()
        assert KEY.encode() not in cmdline and b"--key" in cmdline
        assert call(server.port, "GET", "/health")[0] == 200  # the key still works
    finally:
        server.stop()


def test_the_key_appears_in_no_output(tmp_path):
    # Every text the process writes or sends, on every path: the usage text,
    # a failed start-up, the readiness line, the notice, and each kind of reply.
    key = "Secret-Key-7f3a9c"
    outputs = [run(["--model", "/m", "--key", key]), run(["--model", str(tmp_path), "--port",
                                                          str(free_port()), "--key", key])]
    texts = [r.stdout + r.stderr for r in outputs]
    model = make_model("--arch", "qwen3", "--no-chat-template")
    server = start(model, key=key)
    try:
        user = [{"role": "user", "content": key}]
        for method, path, body, sent in [
                ("GET", "/health", b"", key), ("GET", "/health", b"", key.lower() + "x"),
                ("GET", "/health", b"", None), ("GET", "/nowhere", b"", key),
                ("POST", "/v1/chat/completions", b"{", key),
                ("POST", "/v1/chat/completions", json.dumps({"messages": user, "max_tokens": 3}), key),
                ("POST", "/v1/score", json.dumps({"chats": [user], "adapter": True}), key),
                ("POST", "/v1/score", json.dumps({"chats": [user]}), key)]:
            response = call(server.port, method, path, body, key=sent)
            texts.append(json.dumps(response))
    finally:
        server.proc.kill()
        server.read_stderr_until(lambda b: False, timeout=30)
        texts += [server.stderr_bytes, server.proc.stdout.read()]
        server.stop()
    assert texts[-1].count(b"No chat template was included") == 2  # the notice, twice
    for text in texts:
        assert key.lower().encode() not in (text if isinstance(text, bytes) else text.encode()).lower()


def listening_addresses(port):
    """Local addresses of the listening TCP sockets on `port`, from /proc/net."""
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            rows = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            address, hex_port = local.split(":")
            if state == "0A" and int(hex_port, 16) == port:  # 0A: LISTEN
                found.append(address)
    return found


def test_the_listener_is_on_loopback_only(model):
    server = start(model)
    try:
        assert listening_addresses(server.port) == ["0100007F"]  # 127.0.0.1, nothing else
    finally:
        server.stop()


def test_without_adapter_scoring_with_adapter_gets_409(model):
    server = start(model)
    try:
        assert call(server.port, "POST", "/v1/score", '{"adapter":true}') == (409, {"error": "no adapter"})
    finally:
        server.stop()


def test_relative_adapter_path_resolves_against_the_working_directory(model, tmp_path):
    from scoring_support import make_adapter
    adapter = make_adapter(model, "--fine-tune-type", "lora", "--rank", "4", "--scale", "8.0", "--num-layers", "2",
                           "--b-std", "0.5")
    chats = json.dumps({"chats": [[{"role": "user", "content": "Is it? yes or no"}]], "adapter": True})
    relative = start(model, adapter=adapter.name, cwd=adapter.parent)
    missing = start(model, adapter="no-such-adapter", cwd=tmp_path)
    try:
        with_adapter = call(relative.port, "POST", "/v1/score", chats)
        base = call(relative.port, "POST", "/v1/score", chats.replace("true", "false"))
        assert with_adapter[0] == 200 and base[0] == 200 and with_adapter != base
        status, body = call(missing.port, "POST", "/v1/score", chats)
        assert status == 500 and str(tmp_path / "no-such-adapter") in body["error"]
    finally:
        relative.stop()
        missing.stop()
