"""The builtin tokenizer of the fixture models: a small byte-level BPE learnt from
scripts/make_model_corpus.txt by a deterministic trainer of our own, written as
tokenizer.json + tokenizer_config.json in the layout published models use."""
import heapq
import json
import unicodedata
from collections import Counter
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "make_model_corpus.txt"

# The split pattern of GPT-4/Qwen-style byte-level tokenizers (Oniguruma/regex syntax).
SPLIT_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}"
                 r"| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")

# (content, special). Ids follow the learnt vocabulary in this order.
ADDED_TOKENS = [
    ("<|endoftext|>", True),
    ("<|im_start|>", True),
    ("<|im_end|>", True),
    ("<think>", False),
    ("</think>", False),
]
EOS_TOKEN = "<|im_end|>"
BOS_TOKEN = "<|endoftext|>"
PAD_TOKEN = "<|endoftext|>"

# ChatML with a thinking switch: with enable_thinking false the generation prompt
# carries an empty think block, so the model answers directly.
CHAT_TEMPLATE = (
    "{%- for message in messages -%}\n"
    "{%- if message['role'] == 'system' and not loop.first -%}\n"
    "{{- raise_exception('The system message must come first.') -}}\n"
    "{%- endif -%}\n"
    "{{- '<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>\\n' -}}\n"
    "{%- endfor -%}\n"
    "{%- if add_generation_prompt -%}\n"
    "{{- '<|im_start|>assistant\\n' -}}\n"
    "{%- if enable_thinking is defined and enable_thinking is false -%}\n"
    "{{- '<think>\\n\\n</think>\\n\\n' -}}\n"
    "{%- endif -%}\n"
    "{%- endif -%}\n"
)


def bytes_to_unicode():
    """GPT-2's reversible map from the 256 byte values to printable characters."""
    keep = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1))
            + list(range(ord("®"), ord("ÿ") + 1)))
    table, extra = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def _pretokenize(text):
    try:
        import regex
        return regex.findall(SPLIT_PATTERN, text)
    except ImportError:  # close approximation with the standard library
        import re
        letters, digits = r"[^\W\d_]", r"\d"
        pattern = (rf"(?i:'s|'t|'re|'ve|'m|'ll|'d)|(?:[^\r\n\w]|_)?{letters}+|{digits}"
                   r"| ?(?:[^\s\w]|_)+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+")
        return re.findall(pattern, text)


def train_bpe(text, num_merges):
    """Learns up to `num_merges` merges from `text`: each step joins the most frequent
    adjacent pair (ties go to the smallest pair, so the result is deterministic)."""
    table = bytes_to_unicode()
    counted = Counter(tuple(table[b] for b in piece.encode("utf-8"))
                      for piece in _pretokenize(unicodedata.normalize("NFC", text)))
    words = [list(w) for w in sorted(counted)]
    freq = [counted[tuple(w)] for w in words]
    pair_count, pair_words = Counter(), {}
    for i, w in enumerate(words):
        for pair in zip(w, w[1:]):
            pair_count[pair] += freq[i]
            pair_words.setdefault(pair, set()).add(i)
    # Max-heap by count, then smallest pair; stale entries are skipped when popped.
    heap = [(-c, p) for p, c in pair_count.items()]
    heapq.heapify(heap)
    merges = []
    while len(merges) < num_merges and heap:
        neg, best = heapq.heappop(heap)
        if pair_count.get(best, 0) != -neg:
            continue
        if -neg < 2:
            break
        merges.append(best)
        joined = best[0] + best[1]
        touched = set()
        for i in sorted(pair_words.pop(best)):
            w, n = words[i], freq[i]
            for pair in zip(w, w[1:]):
                pair_count[pair] -= n
                touched.add(pair)
            out, k = [], 0
            while k < len(w):
                if k + 1 < len(w) and w[k] == best[0] and w[k + 1] == best[1]:
                    out.append(joined)
                    k += 2
                else:
                    out.append(w[k])
                    k += 1
            words[i] = out
            for pair in zip(out, out[1:]):
                pair_count[pair] += n
                pair_words.setdefault(pair, set()).add(i)
                touched.add(pair)
        for pair in touched:
            if pair_count[pair] > 0:
                heapq.heappush(heap, (-pair_count[pair], pair))
            else:
                del pair_count[pair]
                pair_words.pop(pair, None)
    return merges


def build(num_merges=400, add_bos=False):
    """Returns (tokenizer_json, added_tokens {content: id}, vocab_size)."""
    table = bytes_to_unicode()
    vocab = {table[b]: b for b in range(256)}
    merges = train_bpe(CORPUS.read_text(encoding="utf-8"), num_merges)
    for a, b in merges:
        if a + b not in vocab:
            vocab[a + b] = len(vocab)
    added, ids = [], {}
    for content, special in ADDED_TOKENS:
        ids[content] = len(vocab) + len(added)
        added.append({"id": ids[content], "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": special})
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False,
                  "use_regex": False}
    if add_bos:
        post = {"type": "TemplateProcessing",
                "single": [{"SpecialToken": {"id": BOS_TOKEN, "type_id": 0}},
                           {"Sequence": {"id": "A", "type_id": 0}}],
                "pair": [{"SpecialToken": {"id": BOS_TOKEN, "type_id": 0}},
                         {"Sequence": {"id": "A", "type_id": 0}},
                         {"Sequence": {"id": "B", "type_id": 1}}],
                "special_tokens": {BOS_TOKEN: {"id": BOS_TOKEN, "ids": [ids[BOS_TOKEN]],
                                               "tokens": [BOS_TOKEN]}}}
    else:
        post = byte_level
    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "NFC"},
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": SPLIT_PATTERN}, "behavior": "Isolated",
             "invert": False},
            byte_level]},
        "post_processor": post,
        "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None,
                  "continuing_subword_prefix": "", "end_of_word_suffix": "", "fuse_unk": False,
                  "byte_fallback": False, "ignore_merges": False,
                  "vocab": vocab, "merges": [[a, b] for a, b in merges]},
    }
    return tok, ids, len(vocab) + len(added)


def write(out_dir, chat_template=CHAT_TEMPLATE, add_bos=False, num_merges=400):
    """Writes the builtin tokenizer files into `out_dir`; returns (token ids by content,
    vocabulary size)."""
    tok, ids, size = build(num_merges, add_bos)
    (out_dir / "tokenizer.json").write_text(json.dumps(tok, ensure_ascii=False, indent=2),
                                            encoding="utf-8")
    config = {
        "add_bos_token": add_bos,
        "add_prefix_space": False,
        "added_tokens_decoder": {
            str(t["id"]): {k: t[k] for k in ("content", "lstrip", "normalized", "rstrip",
                                            "single_word", "special")}
            for t in tok["added_tokens"]},
        "additional_special_tokens": [c for c, special in ADDED_TOKENS
                                      if special and c not in (EOS_TOKEN, PAD_TOKEN)],
        "bos_token": BOS_TOKEN,
        "clean_up_tokenization_spaces": False,
        "eos_token": EOS_TOKEN,
        "errors": "replace",
        "model_max_length": 32768,
        "pad_token": PAD_TOKEN,
        "split_special_tokens": False,
        "tokenizer_class": "PreTrainedTokenizerFast",
        "unk_token": None,
    }
    if chat_template is not None:
        config["chat_template"] = chat_template
    (out_dir / "tokenizer_config.json").write_text(
        json.dumps(config, ensure_ascii=False, indent=2), encoding="utf-8")
    return ids, size
