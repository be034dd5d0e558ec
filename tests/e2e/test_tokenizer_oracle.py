"""Our tokenizer against the reference `tokenizers` library: the Qwen3
fixture, the fixture models' builtin tokenizer, and small tokenizers built
here to exercise each component of tokenizer.json. Encoding (special tokens
on and off) and decoding (special tokens skipped or kept) must agree exactly."""
import json
import subprocess
import sys
from pathlib import Path

import pytest
from tokenizers import AddedToken, Regex, Tokenizer, decoders, models, normalizers
from tokenizers import pre_tokenizers, processors, trainers

from conftest import make_model, require_qwen3_tokenizer
from test_tokenizer_support import Ours, assert_same, corpus, random_id_sequences, write_dir

CORPUS = corpus()


def _run(first, last):
    return "".join(chr(c) for c in range(first, last + 1))


# Letters, marks, digits and punctuation of scripts added in Unicode 15.0,
# 15.1 and 16.0 (the reference's version), next to older text. Debian's
# Oniguruma (Unicode 14) knows none of them.
_NEWER = {
    "cjk_ext_h": _run(0x31350, 0x31356),            # 15.0, Lo
    "cjk_ext_i": _run(0x2EBF0, 0x2EBF4),            # 15.1, Lo
    "kawi": _run(0x11F04, 0x11F08) + "\U00011F34\U00011F35",  # 15.0, Lo + Mc
    "kawi_digits": _run(0x11F50, 0x11F59),
    "nag_mundari": _run(0x1E4D0, 0x1E4D6) + "\U0001E4EC",      # 15.0, Lo + Mn
    "nag_mundari_digits": _run(0x1E4F0, 0x1E4F4),
    "garay": _run(0x10D50, 0x10D53) + _run(0x10D70, 0x10D73),   # 16.0, Lu + Ll
    "garay_digits": _run(0x10D40, 0x10D45),
    "todhri": _run(0x105C0, 0x105C5),                # 16.0
    "sunuwar": _run(0x11BC0, 0x11BC5) + "\U00011BE1",  # 16.0, Lo + Po
    "sunuwar_digits": _run(0x11BF0, 0x11BF3),
    "kirat_rai": _run(0x16D43, 0x16D48) + _run(0x16D70, 0x16D72),  # 16.0, Lo + Nd
    "ol_onal": _run(0x1E5D0, 0x1E5D5) + "\U0001E5FF",  # 16.0, Lo + Po
    "gurung_khema": _run(0x16100, 0x16104) + "\U0001611E" + _run(0x16130, 0x16132),
    "outlined_digits": _run(0x1CCF0, 0x1CCF4),       # 16.0, Nd
    "latin_16": "\uA7CB\uA7CC\uA7CD\uA7DA\uA7DB",  # 16.0, Lu/Ll
    "ahom_mark": "\U000116D0\U0001171E",             # U+1171E: Mn in 14, Mc in 16
}
NEWER_UNICODE_TEXTS = list(_NEWER.values()) + [
    f"Hello {_NEWER['kawi']} world {_NEWER['kawi_digits']}!",
    f"中文{_NEWER['cjk_ext_h']}{_NEWER['cjk_ext_i']} text",
    f"x{_NEWER['garay']}y {_NEWER['garay_digits']}123 {_NEWER['todhri']}'s",
    f"({_NEWER['nag_mundari']}) {_NEWER['nag_mundari_digits']}.{_NEWER['sunuwar_digits']}",
    f"{_NEWER['ol_onal']}\n{_NEWER['kirat_rai']}  {_NEWER['gurung_khema']}",
    f"I'm {_NEWER['latin_16']}, you're {_NEWER['outlined_digits']}42",
    " ".join(_NEWER.values()),
    "Sidetic (17.0, not in the reference's tables) \U00010940\U00010941",
]


def train(model, corpus_texts=CORPUS, vocab_size=700, special=("<unk>", "<s>", "</s>"),
          alphabet=(), **trainer_options):
    tok = Tokenizer(model)
    return tok, trainers.BpeTrainer(vocab_size=vocab_size, special_tokens=list(special),
                                    initial_alphabet=list(alphabet), show_progress=False,
                                    **trainer_options)


def finish(tok, trainer, byte_tokens=False):
    tok.train_from_iterator(CORPUS, trainer)
    data = json.loads(tok.to_str())
    if byte_tokens:
        vocab = data["model"]["vocab"]
        for b in range(256):
            name = f"<0x{b:02X}>"
            if name not in vocab:
                vocab[name] = len(vocab)
    return data


def bos_template(tok_json, bos="<s>", eos=None):
    vocab = tok_json["model"]["vocab"]
    single = [{"SpecialToken": {"id": bos, "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}]
    special = {bos: {"id": bos, "ids": [vocab[bos]], "tokens": [bos]}}
    if eos:
        single.append({"SpecialToken": {"id": eos, "type_id": 0}})
        special[eos] = {"id": eos, "ids": [vocab[eos]], "tokens": [eos]}
    tok_json["post_processor"] = {"type": "TemplateProcessing", "single": single,
                                  "pair": single, "special_tokens": special}
    return tok_json


def llama2_style():
    """Prepend + Replace normaliser, byte fallback, fused unknowns, BOS template."""
    tok, trainer = train(models.BPE(unk_token="<unk>", byte_fallback=True, fuse_unk=True),
                         vocab_size=500)
    tok.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    tok.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(),
                                     decoders.Fuse(), decoders.Strip(" ", 1, 0)])
    return bos_template(finish(tok, trainer, byte_tokens=True))


def gemma_style():
    """Spaces replaced by "▁" in the normaliser, a literal split merged with
    the previous piece, byte fallback, and a decoder without Strip."""
    tok, trainer = train(models.BPE(unk_token="<unk>", byte_fallback=True), vocab_size=500,
                         special=("<pad>", "<eos>", "<bos>", "<unk>"))
    tok.normalizer = normalizers.Replace(" ", "▁")
    tok.pre_tokenizer = pre_tokenizers.Split(" ", "merged_with_previous")
    tok.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(),
                                     decoders.Fuse()])
    return bos_template(finish(tok, trainer, byte_tokens=True), bos="<bos>")


def metaspace(scheme, split):
    def build():
        tok, trainer = train(models.BPE(unk_token="<unk>", byte_fallback=True), vocab_size=500)
        tok.pre_tokenizer = pre_tokenizers.Metaspace(prepend_scheme=scheme, split=split)
        tok.decoder = decoders.Metaspace(prepend_scheme=scheme, split=split)
        data = finish(tok, trainer, byte_tokens=True)
        tok2 = Tokenizer.from_str(json.dumps(data))
        tok2.add_special_tokens(["<|user|>"])
        return bos_template(json.loads(tok2.to_str()), eos="</s>")
    return build


def lowercase_replace_prepend():
    """Unicode normalisers, Lowercase, Replace with a regex, Strip, Prepend; a
    WordPiece-like BPE with prefix and suffix."""
    tok, trainer = train(models.BPE(unk_token="<unk>", continuing_subword_prefix="##",
                                    end_of_word_suffix="</w>"),
                         continuing_subword_prefix="##", end_of_word_suffix="</w>")
    tok.normalizer = normalizers.Sequence([
        normalizers.NFKC(), normalizers.Lowercase(), normalizers.Replace(Regex(r"\d+"), "7"),
        normalizers.Strip(), normalizers.Prepend("^")])
    tok.pre_tokenizer = pre_tokenizers.Whitespace()
    tok.decoder = decoders.BPEDecoder(suffix="</w>")
    return finish(tok, trainer)


def nmt_byte_level_normalizer():
    """NMT clean-up and the byte-level mapping done as normalisers."""
    tok, trainer = train(models.BPE(), alphabet=pre_tokenizers.ByteLevel.alphabet(),
                         special=("<|endoftext|>",))
    tok.normalizer = normalizers.Sequence([normalizers.Nmt(), normalizers.ByteLevel()])
    tok.pre_tokenizer = pre_tokenizers.Split(Regex("Ġ"), "merged_with_next")
    tok.decoder = decoders.ByteLevel()
    return finish(tok, trainer)


def nfd_strip_accents():
    tok, trainer = train(models.BPE(unk_token="<unk>", fuse_unk=False))
    tok.normalizer = normalizers.Sequence([normalizers.NFD(), normalizers.StripAccents(),
                                           normalizers.Strip(left=True, right=False)])
    tok.pre_tokenizer = pre_tokenizers.Sequence([pre_tokenizers.WhitespaceSplit(),
                                                 pre_tokenizers.Punctuation("contiguous")])
    return finish(tok, trainer)


def byte_level_split(behavior, invert=False, pattern=Regex(r"\s+|[0-9]+")):
    def build():
        tok, trainer = train(models.BPE(), alphabet=pre_tokenizers.ByteLevel.alphabet(),
                             special=("<|endoftext|>",))
        tok.pre_tokenizer = pre_tokenizers.Sequence([
            pre_tokenizers.Split(pattern, behavior, invert=invert),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
        tok.decoder = decoders.ByteLevel()
        return finish(tok, trainer)
    return build


LLAMA3_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|"
                  r" ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
O200K_PATTERN = "|".join([
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?",
    r"\p{N}{1,3}", r" ?[^\s\p{L}\p{N}]+[\r\n/]*", r"\s*[\r\n]+", r"\s+(?!\S)", r"\s+"])


def split_sequence(patterns):
    """Several regex splits in a row before the byte mapping, as some
    tokenizers chain them."""
    def build():
        tok, trainer = train(models.BPE(ignore_merges=True), alphabet=pre_tokenizers.ByteLevel.alphabet(),
                             special=("<|begin_of_text|>", "<|end_of_text|>"))
        tok.pre_tokenizer = pre_tokenizers.Sequence(
            [pre_tokenizers.Split(Regex(p), "isolated") for p in patterns] +
            [pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
        tok.decoder = decoders.ByteLevel()
        return bos_template(finish(tok, trainer), bos="<|begin_of_text|>")
    return build


def gpt2_style(add_prefix_space, ignore_merges=False):
    def build():
        tok, trainer = train(models.BPE(ignore_merges=ignore_merges),
                             alphabet=pre_tokenizers.ByteLevel.alphabet(), special=("<|endoftext|>",))
        tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=add_prefix_space)
        tok.decoder = decoders.ByteLevel()
        tok.post_processor = processors.ByteLevel(trim_offsets=True)
        return finish(tok, trainer)
    return build


def digits_punctuation(individual):
    def build():
        tok, trainer = train(models.BPE(), alphabet=pre_tokenizers.ByteLevel.alphabet(),
                             special=("<|endoftext|>",))
        tok.pre_tokenizer = pre_tokenizers.Sequence([
            pre_tokenizers.Digits(individual_digits=individual),
            pre_tokenizers.Punctuation("isolated"),
            pre_tokenizers.ByteLevel(add_prefix_space=False)])
        tok.decoder = decoders.ByteLevel()
        return finish(tok, trainer)
    return build


ADDED_TOKENS = [
    AddedToken("<sys>", special=True, normalized=False),
    AddedToken("[LS]", lstrip=True, special=True, normalized=False),
    AddedToken("[RS]", rstrip=True, special=False, normalized=False),
    AddedToken("word", single_word=True, special=False, normalized=False),
    AddedToken("Big Deal", special=False, normalized=True),
    AddedToken("<sys>x", special=False, normalized=False),  # longest match wins
]
ADDED_TEXTS = ["<SPECIAL> x <special>", "a<gap>b<last>", "<sys>", "a <sys> b", "a  [LS] b", "a [RS]   b", "[LS][RS]", "word", "a word b",
               "awordb", "words", "_word", "word_", " word.", "word\u0301", "word²", "中word", "\u200dword",
               "Ⅻword", "[LS]\u2028[RS]\u3000x", "BIG DEAL big deal Big Deal",
               "<sys>x <sys>y", "x\t[LS]\n[RS]\ny", "<sys><sys>"]


def added_tokens(base):
    def build():
        tok = Tokenizer.from_str(json.dumps(base()))
        tok.add_tokens([t for t in ADDED_TOKENS if not t.special])
        tok.add_special_tokens([t for t in ADDED_TOKENS if t.special])
        return json.loads(tok.to_str())
    return build


def lowercase_normalized():
    tok, trainer = train(models.BPE(), alphabet=pre_tokenizers.ByteLevel.alphabet(),
                         special=("<|endoftext|>",))
    tok.normalizer = normalizers.Lowercase()
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=True)
    tok.decoder = decoders.ByteLevel()
    return finish(tok, trainer)


def added_tokens_as_written():
    """Added tokens as files may list them: ids with gaps or taken by the
    vocabulary (the reference reassigns them), a repeated text, and a special
    token matched after normalisation."""
    data = lowercase_replace_prepend()
    size = len(data["model"]["vocab"])
    known = next(t for t in data["model"]["vocab"] if t.isalpha() and len(t) > 2)

    def entry(content, id_, special, normalized):
        return {"id": id_, "content": content, "special": special, "single_word": False,
                "lstrip": False, "rstrip": False, "normalized": normalized}
    data["added_tokens"] += [entry("<gap>", size + 7, False, False), entry(known, 3, True, False),
                             entry("<SPECIAL>", size + 2, True, True), entry("<gap>", size + 9, True, False),
                             entry("<last>", 1, False, False)]
    return data


def bert_like():
    """BERT's normaliser, pre-tokenizer, post-processor and WordPiece-style
    decoder around a BPE model with a continuing-subword prefix."""
    tok, trainer = train(models.BPE(unk_token="<unk>", continuing_subword_prefix="##"),
                         special=("<unk>", "[CLS]", "[SEP]"), continuing_subword_prefix="##")
    tok.normalizer = normalizers.BertNormalizer(clean_text=True, handle_chinese_chars=True,
                                                strip_accents=None, lowercase=True)
    tok.pre_tokenizer = pre_tokenizers.BertPreTokenizer()
    tok.decoder = decoders.WordPiece(prefix="##", cleanup=True)
    data = finish(tok, trainer)
    vocab = data["model"]["vocab"]
    data["post_processor"] = json.loads(processors.BertProcessing(
        ("[SEP]", vocab["[SEP]"]), ("[CLS]", vocab["[CLS]"])).__getstate__())
    return data


def roberta_like():
    """NFKD, a character delimiter, Roberta's post-processor, Replace and
    Strip decoders."""
    tok, trainer = train(models.BPE(unk_token="<unk>"), special=("<unk>", "<s>", "</s>"))
    tok.normalizer = normalizers.Sequence([normalizers.NFKD(), normalizers.Replace(" ", "_")])
    tok.pre_tokenizer = pre_tokenizers.CharDelimiterSplit("_")
    tok.decoder = decoders.Sequence([decoders.Replace(Regex("[a-c]"), "*"), decoders.Strip("*", 1, 0)])
    data = finish(tok, trainer)
    vocab = data["model"]["vocab"]
    data["post_processor"] = json.loads(processors.RobertaProcessing(
        ("</s>", vocab["</s>"]), ("<s>", vocab["<s>"])).__getstate__())
    return data


CASES = {
    "bert_like": bert_like,
    "roberta_like": roberta_like,
    "added_tokens_as_written": added_tokens_as_written,
    "llama2_style": llama2_style,
    "gemma_style": gemma_style,
    "metaspace_first_nosplit": metaspace("first", False),
    "metaspace_always_split": metaspace("always", True),
    "metaspace_never_split": metaspace("never", True),
    "lowercase_replace_prepend": lowercase_replace_prepend,
    "nfd_strip_accents_punctuation": nfd_strip_accents,
    "nmt_byte_level_normalizer": nmt_byte_level_normalizer,
    "split_isolated": byte_level_split("isolated"),
    "split_removed": byte_level_split("removed"),
    "split_merged_with_previous": byte_level_split("merged_with_previous"),
    "split_merged_with_next": byte_level_split("merged_with_next"),
    "split_contiguous": byte_level_split("contiguous"),
    "split_removed_inverted": byte_level_split("removed", invert=True),
    "split_empty_matches": byte_level_split("contiguous", pattern=Regex(r"\d*|(?=\s)")),
    "split_empty_matches_inverted": byte_level_split("merged_with_next", True, Regex(r"[a-z]*")),
    "split_contiguous_inverted_string": byte_level_split("contiguous", True, " "),
    "split_llama3_pattern": split_sequence([LLAMA3_PATTERN]),
    "split_o200k_pattern": split_sequence([O200K_PATTERN]),
    "split_chain_digits_cjk": split_sequence([r"\p{N}{1,3}", r"[一-龥\u3040-ゟ゠-ヿ]+", LLAMA3_PATTERN]),
    "split_decimal_digits": split_sequence([r"\d{1,3}|\D+"]),
    "split_word_characters": split_sequence([r"\w+|[^\w\s]+|\s+"]),
    "gpt2_prefix_space": gpt2_style(True),
    "gpt2_ignore_merges": gpt2_style(False, ignore_merges=True),
    "digits_individual": digits_punctuation(True),
    "digits_contiguous": digits_punctuation(False),
    "added_tokens_byte_level": added_tokens(lowercase_normalized),
    "added_tokens_llama2": added_tokens(llama2_style),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_component_tokenizers_match_reference(name, tmp_path):
    data = CASES[name]()
    directory = write_dir(tmp_path / name, data)
    vocab_size = len(data["model"]["vocab"]) + len(data["added_tokens"])
    texts = CORPUS + ADDED_TEXTS
    if name.startswith(("split_", "gpt2_")):  # the cases whose regexes use category classes
        texts = texts + NEWER_UNICODE_TEXTS
    assert_same(directory, texts, random_id_sequences(vocab_size, 120))


def test_qwen3_fixture_matches_reference():
    directory = require_qwen3_tokenizer()
    assert_same(directory, CORPUS + NEWER_UNICODE_TEXTS, random_id_sequences(151669, 200))


def _category_probe_text():
    """Every character whose general category changed from Unicode 14 to 16
    (those assigned in 15.0, 15.1 and 16.0, and U+1171E), with Latin-1 and
    every 61st other code point."""
    import unicodedata
    import unicodedata2
    assert unicodedata2.unidata_version == "16.0.0"
    chars = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        c = chr(cp)
        if cp < 0x100 or cp % 61 == 0 or unicodedata.category(c) != unicodedata2.category(c):
            chars.append(c)
    return "".join(chars)


def _probe(text, pre_tokenizer, tmp_path):
    """Encodes `text` in pieces with a byte-level vocabulary and no merges,
    after `pre_tokenizer`, with ours and with the reference."""
    alphabet = pre_tokenizers.ByteLevel.alphabet()
    tok = Tokenizer(models.BPE(vocab={c: i for i, c in enumerate(sorted(alphabet))}, merges=[]))
    tok.pre_tokenizer = pre_tokenizers.Sequence(
        [pre_tokenizer, pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=False)])
    directory = write_dir(tmp_path / "probe", tok)
    # In pieces, so that a difference names its place.
    chunks = [text[i:i + 2000] for i in range(0, len(text), 2000)]
    ours = Ours(directory).values([{"encode": c, "special": False} for c in chunks])
    for chunk, got in zip(chunks, ours):
        expected = tok.encode(chunk, add_special_tokens=False).ids
        assert got == expected, f"differs in U+{ord(chunk[0]):04X}..U+{ord(chunk[-1]):04X}"


@pytest.mark.parametrize("pattern", [
    r"\p{L}", r"\p{Lu}", r"\p{Ll}", r"\p{Lt}", r"\p{Lm}", r"\p{Lo}", r"\p{M}", r"\p{Mn}",
    r"\p{Mc}", r"\p{N}", r"\p{Nd}", r"\p{Nl}", r"\p{No}", r"\p{P}", r"\p{S}", r"\p{Z}",
    r"\p{C}", r"\p{Cn}", r"\d", r"\w", r"\W", r"[\W]", r"[^\w\s]", r"[^\p{L}\p{N}]",
    r"\P{Letter}", r"(?i)\p{Lu}", r"(?i:\w)"])
def test_category_classes_match_reference_on_newer_characters(pattern, tmp_path):
    """A split that removes the class's characters: the byte ids left show
    exactly which characters our class and the reference's hold."""
    _probe(_category_probe_text(), pre_tokenizers.Split(Regex(pattern), "removed"), tmp_path)


def test_digits_pre_tokenizer_matches_reference_on_newer_characters(tmp_path):
    """Each digit becomes a piece of its own, and each piece then loses its
    first character: the digits vanish, with the "x" after each of them."""
    text = "".join("x" + c for c in _category_probe_text())
    _probe(text, pre_tokenizers.Sequence([pre_tokenizers.Digits(individual_digits=True),
                                          pre_tokenizers.Split(Regex("^."), "removed")]), tmp_path)


def test_generated_category_tables_are_current():
    script = Path(__file__).resolve().parents[2] / "scripts" / "make_unicode_categories.py"
    result = subprocess.run([sys.executable, str(script), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
