"""Front-end throughput and responsiveness of the server: health probes per
second under 64 concurrent clients (one connection per request, as the server
serves them), and the latency of a health probe while a long generation runs.

Prints one JSON object. Not a test: nothing is asserted.
"""
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import make_model  # noqa: E402
from server_client import KEY, http_request, start  # noqa: E402

CLIENTS = 64
SECONDS = 5.0
PROBE = http_request("GET", "/health")
EXPECTED = b'{"status":"ok"}'


async def probe(port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(PROBE)
    await writer.drain()
    data = await reader.read()
    writer.close()
    if not data.endswith(EXPECTED):
        raise RuntimeError(f"unexpected response {data!r}")


async def load(port, clients, seconds):
    """Runs `clients` loops of sequential probes for `seconds`; returns the count."""
    deadline = time.perf_counter() + seconds
    count = 0

    async def client():
        nonlocal count
        while time.perf_counter() < deadline:
            await probe(port)
            count += 1

    start_time = time.perf_counter()
    await asyncio.gather(*(client() for _ in range(clients)))
    return count, time.perf_counter() - start_time


def load_in_processes(port, clients, seconds, processes):
    """The same load spread over several client processes, so that the Python
    client is not what limits the figure; returns requests per second."""
    from concurrent.futures import ProcessPoolExecutor
    with ProcessPoolExecutor(processes) as pool:
        results = list(pool.map(run_load, [port] * processes, [clients // processes] * processes,
                                [seconds] * processes))
    return sum(c for c, _ in results) / max(e for _, e in results)


def run_load(port, clients, seconds):
    return asyncio.run(load(port, clients, seconds))


def probe_latencies(port, n):
    """Milliseconds from connecting to reading the end of the response."""
    out = []
    for _ in range(n):
        t = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(PROBE)
            data = b""
            while chunk := s.recv(4096):
                data += chunk
        out.append((time.perf_counter() - t) * 1000)
        if not data.endswith(EXPECTED):
            raise RuntimeError(f"unexpected response {data!r}")
        time.sleep(0.01)
    return out


def main():
    model = make_model("--arch", "qwen3", "--seed", "1")
    server = start(model)
    try:
        asyncio.run(load(server.port, CLIENTS, 0.5))  # warm-up
        count, elapsed = asyncio.run(load(server.port, CLIENTS, SECONDS))
        processes = max(1, min(8, (os.cpu_count() or 2) // 2))
        spread = load_in_processes(server.port, CLIENTS, SECONDS, processes)
        idle = probe_latencies(server.port, 100)

        # A long generation in flight, then probes.
        s = socket.create_connection(("127.0.0.1", server.port))
        body = json.dumps({"messages": [{"role": "user", "content": "Tell a story."}], "max_tokens": 2000})
        s.sendall(http_request("POST", "/v1/chat/completions", body))
        time.sleep(0.3)
        busy = probe_latencies(server.port, 100)
        s.settimeout(None)
        gen_start = time.perf_counter()
        while s.recv(65536):
            pass
        s.close()
    finally:
        server.stop()

    def summary(xs):
        xs = sorted(xs)
        return {"p50_ms": round(statistics.median(xs), 3), "p99_ms": round(xs[int(len(xs) * 0.99) - 1], 3),
                "max_ms": round(xs[-1], 3)}

    print(json.dumps({
        "benchmark": "server",
        "cpus": os.cpu_count(),
        "health_requests_per_second_64_clients_one_process": round(count / elapsed, 1),
        f"health_requests_per_second_64_clients_{processes}_processes": round(spread, 1),
        "health_latency_idle": summary(idle),
        "health_latency_during_generation": summary(busy),
        "generation_still_running_after_probes_s": round(time.perf_counter() - gen_start, 2),
    }))


if __name__ == "__main__":
    main()
