"""Writes a deterministic random-weight LoRA/DoRA adapter directory for a model
directory, in the layout mlx-lm reads and writes (adapter_config.json and
adapters.safetensors).

Run through scripts/make-model with --adapter-for; see --help.
"""
import argparse
import json
import shutil
import sys
import zlib
from pathlib import Path

HELP_EPILOG = """\
The adapter covers the last --num-layers decoder blocks (all when larger than the
model's block count, none for 0) and, in each, every linear layer whose
block-relative path is one of --keys (default: every linear layer, plain or quantized,
found in the blocks; the config then has no "keys" entry).
A mixture's stacked experts (switch_mlp) get LoRA pairs stacked alike (lora_a experts x
rank x input, lora_b experts x output x rank); DoRA leaves them out, as mlx-lm has none there.
weights (float32, from numpy's default_rng([seed, crc32(name)])): lora_a uniform in
  [-1/sqrt(input), 1/sqrt(input)] (input by rank); lora_b normal(0, 1) * --b-std
  (rank by output), non-zero unless --omit-lora-b; for dora, m = the L2 norm of each
  output row of the base weight (dequantized when quantized) times uniform(0.8, 1.2).
test conveniences: --dropout writes that dropout (default 0.0; "null" writes null,
  "absent" leaves the key out); --extra-tensor NAME=D1xD2 adds a float32 tensor
  of that name and shape (repeatable; D1xD2 may be a single dimension).
"""


def parse_args(argv):
    p = argparse.ArgumentParser(prog="make-model",
                                description=__doc__.split("\n\n")[0], epilog=HELP_EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out_dir", metavar="ADAPTER_DIR",
                   help="directory to write (created; must be absent or empty unless --force)")
    p.add_argument("--adapter-for", required=True, type=Path, metavar="MODEL_DIR",
                   help="the base model directory (config.json and safetensors weights)")
    p.add_argument("--fine-tune-type", required=True, choices=["lora", "dora"])
    p.add_argument("--rank", required=True, type=int)
    p.add_argument("--scale", required=True, type=float)
    p.add_argument("--num-layers", required=True, type=int)
    p.add_argument("--keys", help="comma-separated block-relative linear paths, "
                   "e.g. self_attn.q_proj,mlp.down_proj")
    p.add_argument("--omit-lora-b", action="store_true",
                   help="leave every lora_b tensor out of the weights file")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--b-std", type=float, default=0.05,
                   help="standard deviation of lora_b (default 0.05)")
    p.add_argument("--dropout", default="0.0",
                   help='dropout written to the config: a number, "null" or "absent"')
    p.add_argument("--extra-tensor", action="append", default=[], metavar="NAME=SHAPE",
                   help="add a float32 tensor NAME of SHAPE (e.g. 4x8) to the weights file")
    p.add_argument("--force", action="store_true", help="replace an existing ADAPTER_DIR")
    a = p.parse_args(argv)
    if a.rank < 1:
        p.error("--rank must be at least 1")
    if a.num_layers < 0:
        p.error("--num-layers must be at least 0")
    if a.dropout not in ("null", "absent"):
        try:
            float(a.dropout)
        except ValueError:
            p.error(f'--dropout must be a number, "null" or "absent", not {a.dropout!r}')
    extras = []
    for spec in a.extra_tensor:
        name, sep, shape = spec.partition("=")
        try:
            dims = tuple(int(d) for d in shape.split("x"))
        except ValueError:
            dims = ()
        if not sep or not name or not dims or min(dims) < 1:
            p.error(f"--extra-tensor must be NAME=D1xD2..., not {spec!r}")
        extras.append((name, dims))
    a.extra_tensor = extras
    return a, p


def load_base_weights(model_dir):
    """Returns {name: mx.array} of every safetensors file of the model."""
    import mlx.core as mx
    files = sorted(model_dir.glob("*.safetensors"))
    if not files:
        sys.exit(f"make-adapter: no safetensors weights in {model_dir}")
    weights = {}
    for f in files:
        weights.update(mx.load(str(f)))
    return weights


def blocks_root(weights):
    """Where the decoder blocks are: "model.layers." or, in a multimodal checkpoint,
    "language_model.model.layers." (Gemma 3) or transformers 5's
    "model.language_model.layers." (Gemma 4, Qwen3.5)."""
    for root in ("language_model.model.layers.", "model.language_model.layers."):
        if any(n.startswith(root) for n in weights):
            return root
    return "model.layers."


def adapter_root(root):
    """mlx-lm's path of the blocks at `root` (it loads transformers 5's multimodal
    layout as language_model.model.layers)."""
    return "language_model.model.layers." if root == "model.language_model.layers." else root


def block_linears(weights, config, root="model.layers."):
    """Returns {block index: {block-relative path: (kind, input, output, weight tensors)}}
    for every linear layer, plain or quantized, under `root`N."""
    quant = config.get("quantization") or {}
    blocks = {}
    for name, w in weights.items():
        if not name.startswith(root) or not name.endswith(".weight"):
            continue
        rest = name[len(root):-len(".weight")]
        index, _, path = rest.partition(".")
        if not index.isdigit() or not path:
            continue
        prefix = name[: -len(".weight")]
        if w.ndim == 3 and ".switch_mlp." in name:
            # A mixture's experts stacked along the first axis (switch_mlp): LoRA
            # pairs stacked alike, lora_a experts x rank x input, lora_b experts x
            # output x rank.
            spec = quant.get(prefix, quant) if isinstance(quant.get(prefix), dict) else quant
            packing = 32 // spec.get("bits", 4) if prefix + ".scales" in weights else 1
            blocks.setdefault(int(index), {})[path] = (
                "stacked", w.shape[2] * packing, w.shape[1], dict(experts=w.shape[0]))
            continue
        if w.ndim != 2:
            continue
        if prefix + ".scales" in weights:
            spec = quant.get(prefix, quant) if isinstance(quant.get(prefix), dict) else quant
            bits, group = spec.get("bits", 4), spec.get("group_size", 64)
            entry = ("quantized", w.shape[1] * 32 // bits, w.shape[0],
                     dict(weight=w, scales=weights[prefix + ".scales"],
                          biases=weights.get(prefix + ".biases"), bits=bits,
                          group_size=group, mode=spec.get("mode", "affine")))
        elif w.ndim == 2:
            entry = ("linear", w.shape[1], w.shape[0], dict(weight=w))
        else:
            continue
        blocks.setdefault(int(index), {})[path] = entry
    return blocks


def row_norms(kind, parts):
    import mlx.core as mx
    if kind == "quantized":
        w = mx.dequantize(parts["weight"], parts["scales"], parts["biases"],
                          group_size=parts["group_size"], bits=parts["bits"],
                          mode=parts["mode"])
    else:
        w = parts["weight"]
    return mx.linalg.norm(w.astype(mx.float32), axis=1)


def make_tensors(a, blocks, root="model.layers."):
    import mlx.core as mx
    import numpy as np

    def rng(name):
        return np.random.default_rng([a.seed, zlib.crc32(name.encode())])

    count = len(blocks)
    selected = sorted(blocks)[max(count - a.num_layers, 0):] if a.num_layers else []
    all_paths = sorted({p for b in blocks.values() for p in b})
    keys = a.keys.split(",") if a.keys else all_paths
    out = {}
    for i in selected:
        for path in keys:
            if path not in blocks[i]:
                continue
            kind, inp, outp, parts = blocks[i][path]
            prefix = f"{root}{i}.{path}"
            bound = 1.0 / np.sqrt(inp)
            if kind == "stacked":
                if a.fine_tune_type == "dora":  # mlx-lm has no DoRA for expert layers
                    continue
                n = parts["experts"]
                out[prefix + ".lora_a"] = mx.array(rng(prefix + ".lora_a").uniform(
                    -bound, bound, (n, a.rank, inp)).astype(np.float32))
                if not a.omit_lora_b:
                    out[prefix + ".lora_b"] = mx.array(
                        (rng(prefix + ".lora_b").standard_normal((n, outp, a.rank)) * a.b_std)
                        .astype(np.float32))
                continue
            out[prefix + ".lora_a"] = mx.array(
                rng(prefix + ".lora_a").uniform(-bound, bound, (inp, a.rank)).astype(np.float32))
            if not a.omit_lora_b:
                out[prefix + ".lora_b"] = mx.array(
                    (rng(prefix + ".lora_b").standard_normal((a.rank, outp)) * a.b_std)
                    .astype(np.float32))
            if a.fine_tune_type == "dora":
                factor = rng(prefix + ".m").uniform(0.8, 1.2, (outp,)).astype(np.float32)
                out[prefix + ".m"] = row_norms(kind, parts) * mx.array(factor)
    for name, dims in a.extra_tensor:
        out[name] = mx.array(rng(name).standard_normal(dims).astype(np.float32))
    mx.eval(list(out.values()))
    return out


def make_config(a):
    params = {"rank": a.rank, "scale": a.scale}
    if a.dropout == "null":
        params["dropout"] = None
    elif a.dropout != "absent":
        params["dropout"] = float(a.dropout)
    if a.keys:
        params["keys"] = a.keys.split(",")
    return {"fine_tune_type": a.fine_tune_type, "num_layers": a.num_layers,
            "lora_parameters": params}


def main(argv):
    import mlx.core as mx
    a, parser = parse_args(argv)
    out = Path(a.out_dir)
    if out.exists() and any(out.iterdir()):
        if not a.force:
            parser.error(f"{out} exists and is not empty (use --force to replace it)")
        shutil.rmtree(out)
    config = json.loads((a.adapter_for / "config.json").read_text(encoding="utf-8"))
    weights = load_base_weights(a.adapter_for)
    root = blocks_root(weights)
    blocks = block_linears(weights, config, root)
    if not blocks:
        sys.exit(f"make-adapter: {a.adapter_for} has no linear layers under model.layers.N")
    if a.keys:
        known = {p for b in blocks.values() for p in b}
        unknown = [k for k in a.keys.split(",") if k not in known]
        if unknown:
            print(f"make-adapter: note: keys {unknown} match no linear layer", file=sys.stderr)
    out.mkdir(parents=True, exist_ok=True)
    try:
        tensors = make_tensors(a, blocks, adapter_root(root))
        (out / "adapter_config.json").write_text(json.dumps(make_config(a), indent=4) + "\n")
        mx.save_safetensors(str(out / "adapters.safetensors"), tensors)
    except BaseException:
        shutil.rmtree(out, ignore_errors=True)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
