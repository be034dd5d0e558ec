"""Where mlx-lm departs from a family's published definition, the references of
the tests are given the published behaviour:

- mlx-lm's Gemma 2 attends over every earlier position in every layer; the
  published Gemma 2 slides its even layers (0, 2, ...) over the last
  sliding_window positions.
- mlx-lm's Ministral 3 slides only the layers its layer_types marks
  sliding_attention (and needs a full_attention one among them); the published
  definition narrows every layer to sliding_window when one is set.
"""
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


def as_published(model, model_dir):
    """Gives a Gemma 2 model's even layers, and every layer of a Ministral 3 text
    model with a sliding_window, the window of its configuration (other models
    are left as they are); returns the model."""
    config = json.loads((model_dir / "config.json").read_text())
    text = config.get("text_config", config)
    if config.get("model_type") == "gemma2":
        for layer in model.model.layers[::2]:
            layer.self_attn = SlidingAttention(layer.self_attn, config["sliding_window"])
    elif text.get("model_type") == "ministral3" and text.get("sliding_window"):
        language = getattr(model, "language_model", model).model
        for layer in language.layers:
            layer.use_sliding = True  # its mask, and a cache of the window (make_cache)
        language.swa_idx = 0
    return model
