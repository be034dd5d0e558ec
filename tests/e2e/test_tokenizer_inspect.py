"""velto-inspect encode/decode: the tokenizer as the server loads it, driven
through standard input and output."""
import json

import pytest
from tokenizers import Tokenizer

from conftest import run_inspect, require_qwen3_tokenizer
from test_tokenizer_oracle import llama2_style
from test_tokenizer_support import write_dir


@pytest.fixture(scope="module")
def llama_dir(tmp_path_factory):
    return write_dir(tmp_path_factory.mktemp("llama2"), llama2_style(),
                     {"bos_token": "<s>", "eos_token": "</s>"})


@pytest.mark.parametrize("text", ["Hello world\n", "  spaced\t\tout  ", "你好 <s> end</s>", ""])
@pytest.mark.parametrize("special", [False, True])
def test_encode_and_decode_match_reference(llama_dir, text, special):
    ref = Tokenizer.from_file(str(llama_dir / "tokenizer.json"))
    flags = ["--special"] if special else []
    out = run_inspect("encode", llama_dir, *flags, input=text.encode())
    ids = json.loads(out.stdout)
    assert ids == ref.encode(text, add_special_tokens=special).ids
    for skip in (False, True):
        flags = ["--skip-special"] if skip else []
        out = run_inspect("decode", llama_dir, *flags, input=json.dumps(ids))
        assert out.stdout.decode() == ref.decode(ids, skip_special_tokens=skip)


def test_qwen3_encode_reads_stdin_bytes_exactly():
    directory = require_qwen3_tokenizer()
    ref = Tokenizer.from_file(str(directory / "tokenizer.json"))
    text = "line\r\n<|im_start|>user\n\u00e9\u0301 \U0001F600\n\n"
    ids = json.loads(run_inspect("encode", directory, input=text.encode()).stdout)
    assert ids == ref.encode(text).ids
    # Invalid bytes read as U+FFFD; decode prints the text and nothing more.
    ids = json.loads(run_inspect("encode", directory, input=b"a\xffb").stdout)
    assert ids == ref.encode("a\ufffdb").ids
    out = run_inspect("decode", directory, input=json.dumps(ids))
    assert out.stdout == "a\ufffdb".encode()


@pytest.mark.parametrize("args,stdin,message", [
    (["encode", "/nonexistent/model"], b"x", "does not exist"),
    (["decode", "DIR"], b"not json", "JSON array"),
    (["decode", "DIR"], b'[1, "x"]', "must be integers"),
    (["encode", "DIR", "--bogus"], b"x", "unexpected argument"),
    (["encode"], b"x", "usage"),
])
def test_errors_are_reported(llama_dir, args, stdin, message):
    args = [str(llama_dir) if a == "DIR" else a for a in args]
    out = run_inspect(*args, input=stdin, check=False)
    assert out.returncode == 1
    assert message in out.stderr.decode()
