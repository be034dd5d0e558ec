"""velto-inspect cpu: the kernels' variant and the processor that benchmarks print
beside their figures, checked against what the kernel's /proc/cpuinfo says."""
import json
import os
import platform
import subprocess
from pathlib import Path

import pytest

from conftest import INSPECT_BIN, run_inspect

CPUINFO = Path("/proc/cpuinfo")
pytestmark = pytest.mark.skipif(not CPUINFO.exists(), reason="no /proc/cpuinfo")


def first_processor():
    """{key: value} of the first processor's block of /proc/cpuinfo."""
    fields = {}
    for line in CPUINFO.read_text().splitlines():
        if not line.strip():
            if fields:
                break
            continue
        key, _, value = line.partition(":")
        fields.setdefault(key.strip(), value.strip())
    return fields


def expected_variants(fields):
    """The variants the processor runs, from its flags (each needs the one before)."""
    if platform.machine() not in ("x86_64", "AMD64"):
        return ["portable"]
    flags = set(fields.get("flags", "").split())
    steps = [("avx2", {"avx2", "fma", "f16c"}), ("avx512", {"avx512f", "avx512bw", "avx512vl"}),
             ("avx512bf16", {"avx512_bf16"})]
    variants = ["portable"]
    for name, needed in steps:
        if not needed <= flags:
            break
        variants.append(name)
    return variants


def test_names_the_best_variant_the_processor_runs_and_the_processor():
    fields = first_processor()
    out = json.loads(run_inspect("cpu").stdout)
    variants = expected_variants(fields)
    assert out["supported"] == variants
    assert out["isa"] == variants[-1]
    if "model name" in fields:
        assert out["processor"] == fields["model name"]
        assert out["processor_id"] == (f"{fields['vendor_id']} family {fields['cpu family']} "
                                       f"model {fields['model']} stepping {fields['stepping']}")


def test_counts_the_cpus_it_is_pinned_to_and_refuses_arguments():
    assert json.loads(run_inspect("cpu").stdout)["cpus"] == len(os.sched_getaffinity(0))
    cpu = sorted(os.sched_getaffinity(0))[0]
    pinned = subprocess.run(["taskset", "-c", str(cpu), str(INSPECT_BIN), "cpu"],
                            capture_output=True, text=True, check=True)
    assert json.loads(pinned.stdout)["cpus"] == 1
    r = run_inspect("cpu", "--all", check=False)
    assert r.returncode == 1 and b"usage: velto-inspect cpu" in r.stderr
