"""Renders templates with our engine (velto-inspect render) and with jinja2 in
transformers' chat-template environment, for comparing the two."""
import json
import warnings

from conftest import run_inspect


def oracle(source, context):
    """(True, text) from jinja2 in transformers' environment, or (False, error)."""
    warnings.filterwarnings("ignore")
    from transformers.utils.chat_template_utils import _compile_jinja_template
    try:
        return True, _compile_jinja_template(source).render(**context)
    except Exception as e:  # every jinja2 failure counts as "fails"
        return False, f"{type(e).__name__}: {e}"


def ours(tmp_path, source, context, name="t"):
    """(True, text) from velto-inspect render, or (False, stderr)."""
    tpl = tmp_path / f"{name}.jinja"
    ctx = tmp_path / f"{name}.json"
    tpl.write_bytes(source.encode())
    ctx.write_text(json.dumps(context, ensure_ascii=False))
    proc = run_inspect("render", tpl, ctx, check=False)
    if proc.returncode == 0:
        return True, proc.stdout.decode()
    assert proc.returncode == 1, f"exit status {proc.returncode}: {proc.stderr.decode()}"
    assert proc.stderr.strip(), "a failed render must say why on stderr"
    return False, proc.stderr.decode()


def assert_same(tmp_path, source, context, name="t"):
    want_ok, want = oracle(source, context)
    got_ok, got = ours(tmp_path, source, context, name)
    if want_ok:
        assert got_ok, f"jinja2 renders {want!r} but we fail: {got}"
        assert got == want, f"\njinja2: {want!r}\nours:   {got!r}"
    else:
        assert not got_ok, f"jinja2 fails ({want}) but we render {got!r}"
        if want.startswith("TemplateError: "):  # raise_exception: the message is the error's text
            assert got.strip() == want[len("TemplateError: "):], got
    return got
