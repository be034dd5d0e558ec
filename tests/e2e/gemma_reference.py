"""mlx-lm's Gemma 2 attends over every earlier position in every layer; the
published Gemma 2 slides its even layers (0, 2, ...) over the last
sliding_window positions. The references of the tests give those layers that
mask."""
import json

import mlx.core as mx
import mlx.nn as nn


class SlidingAttention(nn.Module):
    """An mlx-lm attention layer under a sliding-window causal mask: a query at
    position p sees the keys p - window + 1 .. p (after `cache.offset` cached
    positions)."""

    def __init__(self, inner, window):
        super().__init__()
        self.inner, self.window = inner, window

    def __call__(self, x, mask=None, cache=None):
        length, offset = x.shape[1], cache.offset if cache is not None else 0
        query = mx.arange(offset, offset + length)[:, None]
        key = mx.arange(offset + length)[None]
        return self.inner(x, mask=(key <= query) & (key > query - self.window), cache=cache)


def slide_gemma2_layers(model, model_dir):
    """Gives a Gemma 2 model's even layers the window of its configuration (other
    models are left as they are); returns the model."""
    config = json.loads((model_dir / "config.json").read_text())
    if config.get("model_type") == "gemma2":
        for layer in model.model.layers[::2]:
            layer.self_attn = SlidingAttention(layer.self_attn, config["sliding_window"])
    return model
