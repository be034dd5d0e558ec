"""Helpers for the tokenizer tests (no tests here): the batch driver of our library,
the reference tokenizer, a text corpus and small tokenizer.json builders."""
import json
import os
import random
import subprocess
from pathlib import Path

from conftest import BUILD

BATCH_BIN = Path(os.environ.get("VELTO_TOKENIZER_BATCH", BUILD / "test_tokenizer"))


class Ours:
    """Our library behind `test_tokenizer --batch DIR`."""

    def __init__(self, directory):
        self.directory = Path(directory)

    def run(self, requests):
        """Answers a list of requests in one process; each answer is
        {"ok": value} or {"error": text}."""
        data = "".join(json.dumps(r, ensure_ascii=False) + "\n" for r in requests)
        proc = subprocess.run([str(BATCH_BIN), "--batch", str(self.directory)],
                              input=data.encode(), capture_output=True, timeout=600)
        # Only "\n" ends an answer: texts may hold U+2028 and the like.
        lines = proc.stdout.decode().split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if proc.returncode != 0 and lines:
            first = json.loads(lines[0])
            if "load_error" in first:
                raise LoadError(first["load_error"])
        assert proc.returncode == 0, proc.stderr.decode()
        assert len(lines) == len(requests), proc.stderr.decode()
        return [json.loads(line) for line in lines]

    def values(self, requests):
        answers = self.run(requests)
        for request, answer in zip(requests, answers):
            assert "ok" in answer, (request, answer)
        return [a["ok"] for a in answers]


class LoadError(Exception):
    pass


def write_dir(directory, tokenizer_json, config=None, extra=None):
    """Writes a model directory with tokenizer.json (a dict or a
    tokenizers.Tokenizer) and tokenizer_config.json."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    if not isinstance(tokenizer_json, dict):
        tokenizer_json = json.loads(tokenizer_json.to_str())
    (directory / "tokenizer.json").write_text(json.dumps(tokenizer_json, ensure_ascii=False))
    cfg = {"tokenizer_class": "PreTrainedTokenizerFast"}
    cfg.update(config or {})
    (directory / "tokenizer_config.json").write_text(json.dumps(cfg, ensure_ascii=False))
    for name, content in (extra or {}).items():
        (directory / name).write_text(content)
    return directory


def compare(directory, texts, id_sequences=()):
    """Encodes (special tokens on and off) and decodes (skip on and off) with
    both implementations and returns the list of differences."""
    from tokenizers import Tokenizer
    ref = Tokenizer.from_file(str(Path(directory) / "tokenizer.json"))
    requests, expected = [], []
    for text in texts:
        for special in (False, True):
            requests.append({"encode": text, "special": special})
            expected.append(ref.encode(text, add_special_tokens=special).ids)
    decodes = [ref.encode(t, add_special_tokens=True).ids for t in texts] + list(id_sequences)
    for ids in decodes:
        for skip in (False, True):
            requests.append({"decode": ids, "skip": skip})
            expected.append(ref.decode(ids, skip_special_tokens=skip))
    got = Ours(directory).values(requests)
    return [(r, e, g) for r, e, g in zip(requests, expected, got) if e != g]


def assert_same(directory, texts, id_sequences=()):
    diffs = compare(directory, texts, id_sequences)
    shown = "\n".join(f"{r!r}\n  reference {e!r}\n  ours      {g!r}" for r, e, g in diffs[:8])
    assert not diffs, f"{len(diffs)} differences, first ones:\n{shown}"


def random_id_sequences(vocab_size, count, seed=7, length=12):
    """Random id lists (byte-level and byte-fallback tokens cut in the middle
    of characters make invalid UTF-8 on purpose)."""
    rng = random.Random(seed)
    return [[rng.randrange(vocab_size) for _ in range(rng.randrange(1, length))]
            for _ in range(count)]


_BASE = [
    "", " ", "  ", "\t", "\n", "\n\n\n", "\r\n", " \n ", "a", "A", "1", ".", "'",
    "Hello world", "Hello world!", " Hello world", "Hello world ", "Hello  world",
    "hello\tworld\t\t", "The quick brown fox jumps over the lazy dog.",
    "I'm sure they'll say it's fine, but we've seen what you'd do. He's 'quoted'.",
    "DON'T SHOUT, I'M HERE. IT'S 'S 'T 'RE 'VE 'M 'LL 'D",
    "Trailing spaces   ", "   leading spaces", "multiple   inner    spaces",
    "line one\nline two\n\nline four\n", "tabs\tand\tnewlines\n\t\tindented",
    "a\u00a0non-breaking\u00a0space", "ideographic\u3000space", "zero\u200bwidth",
    "def f(x):\n    return x ** 2  # square\n", "int main() { return 0; }",
    "for (int i = 0; i < n; ++i) {\n\tsum += a[i];\n}",
    '{"key": "value", "list": [1, 2, 3], "nested": {"a": null}}',
    "SELECT * FROM users WHERE id = 42;", "<div class=\"x\">text</div>",
    "https://example.com/path?query=1&b=2#frag", "user@example.com",
    "12345678901234567890", "3.14159265358979", "1,000,000.00", "-42", "+1e-10",
    "2024-01-31T12:34:56Z", "phone: +1 (555) 123-4567", "x=1;y=22;z=333;w=4444",
    "你好，世界！", "日本語のテキストです。", "한국어 텍스트", "中文 English 混合 text",
    "مرحبا بالعالم", "שלום עולם", "नमस्ते दुनिया", "สวัสดีชาวโลก", "Привет, мир!",
    "Γειά σου Κόσμε", "ΣΑΣ ὈΔΥΣΣΕΎΣ σας", "İstanbul IĞDIR ıi", "Straße STRASSE ß ẞ",
    "café", "cafe\u0301", "A\u030a Å Å", "e\u0301\u0302\u0303 combining", "ﬁ ﬂ ﬃ ligatures",
    "Ⅻ ① ½ ² ³", "ＡＢＣ　ｆｕｌｌｗｉｄｔｈ １２３", "𝐀𝐁𝐂 math bold",
    "emoji 😀😃😄 👍🏽 👩🏿‍🔬", "family 👨‍👩‍👧‍👦 and flags 🇺🇸🇯🇵", "❤️ ✨ ☕",
    "<|im_start|>user\nhi<|im_end|>", "<|endoftext|>", "text<|endoftext|>more",
    "<s>", "</s>", "<s> hello </s>", " <s>", "<unk>", "<pad>", "<think>\n\n</think>\n\n",
    "<|im_start|><|im_start|>", "<|im_start", "|im_start|>",
    "punctuation!!! ??? ... --- ;;; ,,, (((", "mixed: a1b2c3, 4d5e6f!",
    "under_score snake_case CamelCase kebab-case", "$100 & 50% off #hashtag @mention",
    "~`!@#$%^&*()_+-={}[]|\\:\";'<>?,./", "\u0000 nul \u0001 ctrl \u007f del",
    "\ufeffbom", "replacement \ufffd char", "next\u0085line\u2028sep\u2029para", "private \ue000 use", "surrogate-free 𐍈 gothic",
]


# Single characters and short strings of many classes, for random strings.
_ATOMS = list("aAzZ09 _-'\".,;:!?()[]{}<>|/\\@#$%^&*+=~`\t\n\r") + [
    "\u00a0", "\u3000", "\u2028", "\u200b", "\u200d", "\ufeff", "\u0085", "\u0000", "\x7f",
    "é", "e\u0301", "ß", "İ", "ı", "Σ", "ς", "ﬁ", "Ⅻ", "²", "½", "①", "中", "文", "한", "ا", "ש",
    "ग", "ि", "ก", "้", "😀", "👍", "🏽", "🇺", "𝐀", "\ufffd", "\ue000", "▁", "Ġ", "'s", "'LL",
    "<|im_start|>", "<|endoftext|>", "<s>", "</s>", "<unk>", "  ", "\n\n", "123", "4567"]


def corpus(extra=()):
    """A few hundred strings: fixed ones, seeded random mixtures of them, and
    seeded random strings of single characters of many classes."""
    rng = random.Random(1234)
    texts = list(_BASE) + list(extra)
    pieces = [t for t in _BASE if t] + list(extra)
    for _ in range(150):
        n = rng.randrange(2, 5)
        joiners = ["", " ", "\n", "  ", "\t"]
        texts.append(rng.choice(joiners).join(rng.choice(pieces) for _ in range(n)))
    for _ in range(150):
        texts.append("".join(rng.choice(_ATOMS) for _ in range(rng.randrange(1, 30))))
    return texts
