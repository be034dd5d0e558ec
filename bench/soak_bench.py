"""Load and fault soak of the server binary over loopback, phase by phase:

  storm      10,000 connections opened at once, against the server as started
             and against one whose descriptor limit is 1,024 (so that accept
             fails and the listener has to back off and recover); the health
             probe runs on its own connections meanwhile
  sequential 100,000 requests one after another (health, a wrong key, an
             unknown path, small chat completions and scoring calls), with the
             server's resident memory at checkpoints
  probes     health probes at 1,000 per second while a long generation and a
             scoring call hold the model
  vanishing  clients that go away in the head, in the body, while queued for
             the model, during generation and before reading the reply; after
             each one, how soon the model serves the next request
  adapter    the --adapter directory removed, replaced, filled with garbage or
             made unreadable between and during scoring calls
  weights    the model's files truncated, rewritten and removed after the load

Every phase is bounded in count and time. Prints one JSON object; nothing is
asserted, but "faults" lists every wrong answer, crash or hang a phase saw
("verdict" is "clean" when there were none), and "observations" what the
server does by design that a reader should know of (a probe kept waiting while
idle connections hold every descriptor). Environment: SOAK_PHASES (a
comma-separated subset of the names above), SOAK_SEQUENTIAL (request count of
the sequential phase).
"""
import asyncio
import errno
import json
import os
import random
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))

from conftest import SERVER_BIN, free_port, make_model  # noqa: E402
from scoring_support import make_adapter  # noqa: E402
from server_client import KEY, Running, http_request  # noqa: E402

MODEL_ARGS = ["--arch", "qwen3", "--seed", "1"]
ADAPTER_ARGS = ["--fine-tune-type", "lora", "--rank", "4", "--scale", "4.0", "--num-layers", "2",
                "--b-std", "0.3"]
HEALTH = http_request("GET", "/health")
HEALTH_OK = b'{"status":"ok"}'
SMALL_CHAT = {"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 4}
LONG_PROMPT = [{"role": "user", "content": "Tell a long story."}]
CHATS = [[{"role": "user", "content": "Is the sky blue? Answer yes or no."}],
         [{"role": "system", "content": "You judge."}, {"role": "user", "content": "Water is dry."}]]

faults = []
observations = []


def observe(phase, text):
    observations.append(f"{phase}: {text}")
    print(f"NOTE {phase}: {text}", file=sys.stderr, flush=True)


def fault(phase, text):
    faults.append(f"{phase}: {text}")
    print(f"FAULT {phase}: {text}", file=sys.stderr, flush=True)


def note(text):
    print(f"[soak] {text}", file=sys.stderr, flush=True)


# --- the server process ------------------------------------------------------

def start_server(model, adapter=None, nofile=None, uid=None):
    port = free_port()
    args = [str(SERVER_BIN), "--model", str(model), "--port", str(port), "--key", KEY]
    if adapter is not None:
        args += ["--adapter", str(adapter)]

    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile if isinstance(nofile, tuple) else (nofile, nofile))
        if uid is not None:
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)

    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limit)
    server = Running(proc, port)
    server.wait_ready()
    return server


def stop_server(server):
    server.stop()


def rss_kib(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def check_alive(phase, server, when):
    code = server.proc.poll()
    if code is not None:
        fault(phase, f"the server ended ({code}) {when}")
        return False
    return True


# --- one request on one connection -------------------------------------------

def exchange(port, data, timeout=60.0):
    """Raw response bytes; raises socket.timeout on a hang."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while chunk := s.recv(65536):
            chunks.append(chunk)
        return b"".join(chunks)


def split_response(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep:
        return None, raw
    try:
        status = int(head.split(b" ")[1])
    except (IndexError, ValueError):
        return None, raw
    return status, body


def call(port, method, path, body=None, key=KEY, timeout=60.0):
    """(status, body bytes); status None for a malformed response."""
    data = json.dumps(body) if body is not None else b""
    return split_response(exchange(port, http_request(method, path, data, key=key), timeout))


def chat_text(port, body, timeout=120.0):
    status, raw = call(port, "POST", "/v1/chat/completions", body, timeout=timeout)
    if status != 200:
        return None
    return json.loads(raw)["choices"][0]["message"]["content"]


def scores(port, chats, adapter=False, timeout=120.0):
    """The scores, or ("error", status, text) for a non-200 answer."""
    status, raw = call(port, "POST", "/v1/score", {"chats": chats, "adapter": adapter}, timeout=timeout)
    if status == 200:
        return json.loads(raw)["scores"]
    return ("error", status, raw.decode(errors="replace"))


def timed(f, *args, **kw):
    t = time.perf_counter()
    result = f(*args, **kw)
    return result, time.perf_counter() - t


def summary_ms(xs):
    if not xs:
        return None
    xs = sorted(xs)
    return {"n": len(xs), "p50_ms": round(statistics.median(xs) * 1000, 3),
            "p99_ms": round(xs[max(0, int(len(xs) * 0.99) - 1)] * 1000, 3),
            "max_ms": round(xs[-1] * 1000, 3)}


class Prober(threading.Thread):
    """Health probes on fresh connections every `interval` seconds until stopped."""

    def __init__(self, port, interval=0.02, timeout=30.0, pid=None):
        super().__init__(daemon=True)
        self.port, self.interval, self.timeout, self.pid = port, interval, timeout, pid
        self.latencies, self.failures = [], []
        self.peak_fds = 0
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            if self.pid:
                try:
                    self.peak_fds = max(self.peak_fds, len(os.listdir(f"/proc/{self.pid}/fd")))
                except OSError:
                    pass
            t = time.perf_counter()
            try:
                raw = exchange(self.port, HEALTH, self.timeout)
                if raw.endswith(HEALTH_OK):
                    self.latencies.append(time.perf_counter() - t)
                else:
                    self.failures.append(f"answer {raw[:80]!r}")
            except OSError as e:
                self.failures.append(type(e).__name__)
            self.halt.wait(self.interval)

    def finish(self):
        self.halt.set()
        self.join()
        out = {"latency": summary_ms(self.latencies), "failures": len(self.failures),
               "failure_kinds": sorted(set(self.failures))[:5]}
        if self.pid:
            out["server_open_fds_peak"] = self.peak_fds
        return out


# --- phase 1: a storm of connections -----------------------------------------

async def storm(port, count, limit_s):
    outcome = {"served": 0, "closed_clean": 0, "reset_on_connect": 0, "reset_after_request": 0,
               "refused": 0, "connect_timeout": 0, "wrong": 0, "hung": 0}

    # Every connection is opened first and the requests go out together once
    # all are open (or after 3 s, as those beyond the server's descriptors and
    # backlog cannot open until others are done), so that the server holds as
    # many at once as it can.
    go = asyncio.Event()
    pending = [count]

    def opened():
        pending[0] -= 1
        if pending[0] == 0:
            go.set()

    async def one():
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except ConnectionRefusedError:
            outcome["refused"] += 1
            opened()
            return
        except (TimeoutError, OSError) as e:
            outcome["connect_timeout" if isinstance(e, TimeoutError) or e.errno == errno.ETIMEDOUT
                    else "reset_on_connect"] += 1
            opened()
            return
        opened()
        try:
            await go.wait()
            writer.write(HEALTH)
            await writer.drain()
            data = await reader.read()
            if data.endswith(HEALTH_OK) and data.startswith(b"HTTP/1.1 200 OK\r\n"):
                outcome["served"] += 1
            elif data == b"":
                outcome["closed_clean"] += 1
            else:
                outcome["wrong"] += 1
        except (ConnectionResetError, BrokenPipeError):
            outcome["reset_after_request"] += 1
        finally:
            writer.close()

    tasks = [asyncio.ensure_future(asyncio.wait_for(one(), limit_s)) for _ in range(count)]
    asyncio.get_running_loop().call_later(3.0, go.set)
    t = time.perf_counter()
    for result in await asyncio.gather(*tasks, return_exceptions=True):
        if isinstance(result, (asyncio.TimeoutError, TimeoutError)):
            outcome["hung"] += 1
        elif isinstance(result, BaseException):
            outcome["wrong"] += 1
    outcome["seconds"] = round(time.perf_counter() - t, 2)
    return outcome


def listen_counters():
    """The kernel's counters of connections its listen queues turned away."""
    wanted = ("ListenOverflows", "ListenDrops", "TCPReqQFullDoCookies", "TCPReqQFullDrop")
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return {}
    values = {}
    for names, numbers in zip(lines[::2], lines[1::2]):
        for name, number in zip(names.split()[1:], numbers.split()[1:]):
            if name in wanted:
                values[name] = int(number)
    return values


def idle_hold(server, count):
    """Connections that send nothing hold their descriptors: with more of
    them than the server's limit, does a probe get through, and once they
    close?"""
    idle = []
    try:
        for _ in range(count):
            idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        time.sleep(0.5)
        t = time.perf_counter()
        try:
            held = exchange(server.port, HEALTH, 5).endswith(HEALTH_OK)
        except OSError:
            held = False
        held_s = time.perf_counter() - t
    finally:
        for s in idle:
            s.close()
    time.sleep(0.2)
    t = time.perf_counter()
    after = exchange(server.port, HEALTH, 10).endswith(HEALTH_OK)
    if not held:
        observe("storm", f"{count} idle connections (more than the server's descriptors) kept a health "
                         f"probe from being answered for {held_s:.1f} s; the server has no deadline "
                         "for a request to arrive")
    if not after:
        fault("storm", "no probe answered after the idle connections closed")
    return {"held": count, "probe_answered_while_held": held, "probe_wait_s": round(held_s, 2),
            "probe_answered_after_closing": after,
            "probe_after_closing_ms": round((time.perf_counter() - t) * 1000, 3)}


def phase_storm(model, count=10_000, limit_s=120.0):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    result = {"connections": count, "client_nofile": resource.getrlimit(resource.RLIMIT_NOFILE)[0]}
    # The first server starts with a soft limit of 1,024 under the client's
    # hard limit and raises it itself; the second cannot (hard limit 1,024).
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    for name, nofile in (("soft_1024_hard_%d" % hard, (1024, hard)), ("nofile_1024", 1024)):
        server = start_server(model, nofile=nofile)
        try:
            with open(f"/proc/{server.proc.pid}/limits") as f:
                line = next(x for x in f if x.startswith("Max open files"))
            prober = Prober(server.port, pid=server.proc.pid)
            prober.start()
            before = listen_counters()
            outcome = asyncio.run(storm(server.port, count, limit_s))
            probes = prober.finish()
            outcome["kernel_listen_counters"] = {k: v - before.get(k, 0) for k, v in listen_counters().items()}
            # Once the storm's descriptors are free again, everything is served.
            after = [exchange(server.port, HEALTH, 10).endswith(HEALTH_OK) for _ in range(20)]
            outcome.update(server_open_files_soft=int(line.split()[3]), probes_during=probes,
                           probes_after_ok=sum(after), rss_kib_after=rss_kib(server))
            if outcome["wrong"]:
                fault("storm", f"{name}: {outcome['wrong']} wrong answers")
            if outcome["hung"]:
                fault("storm", f"{name}: {outcome['hung']} connections hung past {limit_s} s")
            if probes["failures"]:
                fault("storm", f"{name}: {probes['failures']} health probes failed {probes['failure_kinds']}")
            if sum(after) != 20:
                fault("storm", f"{name}: only {sum(after)}/20 probes answered after the storm")
            if nofile == 1024:
                outcome["idle_connections"] = idle_hold(server, nofile + 100)
            check_alive("storm", server, f"after the storm ({name})")
            result[name] = outcome
        finally:
            stop_server(server)
    return result


# --- phase 2: many sequential requests ---------------------------------------

def phase_sequential(server, count, limit_s=600.0):
    port = server.port
    expected_chat = chat_text(port, SMALL_CHAT)
    expected_scores = scores(port, CHATS)
    cases = {
        "health": (HEALTH, lambda r: r.endswith(HEALTH_OK) and r.startswith(b"HTTP/1.1 200")),
        "wrong_key": (http_request("GET", "/health", key="wrong"),
                      lambda r: r.startswith(b"HTTP/1.1 401") and r.endswith(b'{"error":"unauthorized"}')),
        "not_found": (http_request("GET", "/nowhere"),
                      lambda r: r.startswith(b"HTTP/1.1 404") and r.endswith(b'{"error":"not found"}')),
        "chat": (http_request("POST", "/v1/chat/completions", json.dumps(SMALL_CHAT)),
                 lambda r: split_response(r)[0] == 200
                 and json.loads(split_response(r)[1])["choices"][0]["message"]["content"] == expected_chat),
        "score": (http_request("POST", "/v1/score", json.dumps({"chats": CHATS})),
                  lambda r: split_response(r)[0] == 200
                  and json.loads(split_response(r)[1])["scores"] == expected_scores),
    }
    # Out of every 100 requests: 64 probes, 16 wrong keys, 16 unknown paths,
    # 2 chat completions, 2 scoring calls.
    cycle = ["health"] * 64 + ["wrong_key"] * 16 + ["not_found"] * 16 + ["chat"] * 2 + ["score"] * 2
    random.Random(7).shuffle(cycle)
    checkpoints = [{"requests": 0, "rss_kib": rss_kib(server)}]
    done = {k: 0 for k in cases}
    wrong = {k: 0 for k in cases}
    seconds = {k: 0.0 for k in cases}
    t0 = time.perf_counter()
    for i in range(count):
        kind = cycle[i % len(cycle)]
        data, good = cases[kind]
        t = time.perf_counter()
        try:
            raw = exchange(port, data, 60)
            ok = good(raw)
        except (OSError, ValueError, KeyError):
            ok = False
        seconds[kind] += time.perf_counter() - t
        done[kind] += 1
        if not ok:
            wrong[kind] += 1
            if not check_alive("sequential", server, f"at request {i}"):
                break
        if (i + 1) % (count // 10 or 1) == 0:
            checkpoints.append({"requests": i + 1, "rss_kib": rss_kib(server),
                                "elapsed_s": round(time.perf_counter() - t0, 1)})
        if time.perf_counter() - t0 > limit_s:
            fault("sequential", f"stopped at {i + 1} requests after {limit_s} s")
            break
    for kind, n in wrong.items():
        if n:
            fault("sequential", f"{n} wrong answers to {kind}")
    rss = [c["rss_kib"] for c in checkpoints]
    half = len(rss) // 2
    return {"requests": sum(done.values()), "seconds": round(time.perf_counter() - t0, 1),
            "per_kind": done, "wrong": wrong,
            "mean_ms": {k: round(seconds[k] / done[k] * 1000, 3) for k in done if done[k]},
            "rss_checkpoints": checkpoints,
            "rss_growth_first_half_kib": rss[half] - rss[0],
            "rss_growth_second_half_kib": rss[-1] - rss[half]}


# --- phase 3: paced probes while the model is busy -----------------------------

async def paced_probes(port, rate, seconds):
    loop = asyncio.get_running_loop()
    latencies, failures = [], []

    async def one():
        t = time.perf_counter()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(HEALTH)
            data = await asyncio.wait_for(reader.read(), 30)
            writer.close()
            if data.endswith(HEALTH_OK):
                latencies.append(time.perf_counter() - t)
            else:
                failures.append(repr(data[:60]))
        except (OSError, asyncio.TimeoutError) as e:
            failures.append(type(e).__name__)

    tasks = []
    t0 = loop.time()
    for i in range(int(rate * seconds)):
        delay = t0 + i / rate - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.ensure_future(one()))
    sent_s = loop.time() - t0
    await asyncio.gather(*tasks)
    return latencies, failures, len(tasks) / sent_s


def in_thread(f, *args, **kw):
    box = {}

    def run():
        try:
            box["value"] = f(*args, **kw)
        except BaseException as e:  # reported by the caller
            box["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, box


def phase_probes(server, rate=1000, seconds=4.0):
    port = server.port
    idle, idle_failures, idle_rate = asyncio.run(paced_probes(port, rate, 1.0))
    generation, gen_box = in_thread(chat_text, port, {"messages": LONG_PROMPT, "max_tokens": 8000}, 600)
    time.sleep(0.2)
    scoring, score_box = in_thread(scores, port, CHATS * 40, False, 600)
    time.sleep(0.1)
    busy, failures, achieved = asyncio.run(paced_probes(port, rate, seconds))
    still_busy = generation.is_alive()
    generation.join(600)
    scoring.join(600)
    if failures or idle_failures:
        fault("probes", f"{len(failures) + len(idle_failures)} probes failed: {sorted(set(failures))[:5]}")
    if not still_busy:
        note("the generation ended before the probes did; the busy figures are partly idle")
    if "value" not in gen_box or not isinstance(score_box.get("value"), list):
        fault("probes", f"the generation or the scoring call failed: {gen_box} {score_box}")
    check_alive("probes", server, "after the paced probes")
    return {"rate_asked": rate, "idle": summary_ms(idle), "idle_rate_achieved": round(idle_rate, 1),
            "busy": summary_ms(busy), "busy_rate_achieved": round(achieved, 1),
            "generation_outlasted_probes": still_busy}


# --- phase 4: clients that vanish --------------------------------------------

def vanish(s, reset):
    """Closes `s`; with `reset`, as a peer that aborts (RST instead of FIN)."""
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def phase_vanishing(server, long_tokens=3000):
    port = server.port
    small = chat_text(port, SMALL_CHAT)
    long_body = {"messages": LONG_PROMPT, "max_tokens": long_tokens}
    long_text, long_s = timed(chat_text, port, long_body)
    _, small_s = timed(chat_text, port, SMALL_CHAT)
    result = {"long_generation_s": round(long_s, 3), "long_tokens": long_tokens,
              "small_chat_s": round(small_s, 4), "cases": {}}

    def follow(name, since=None):
        """The next small chat: its answer must be the usual one; returns how
        long it took (from `since` when given)."""
        start = since if since is not None else time.perf_counter()
        try:
            text = chat_text(port, SMALL_CHAT, timeout=120)
        except OSError as e:
            text = f"<{type(e).__name__}>"
        took = time.perf_counter() - start
        if text != small:
            fault("vanishing", f"{name}: the following chat got {text!r}")
        check_alive("vanishing", server, f"after {name}")
        return round(took, 3)

    def open_socket():
        return socket.create_connection(("127.0.0.1", port), timeout=120)

    body = json.dumps(long_body).encode()
    partial_cases = {
        "in_head": http_request("GET", "/health")[:20],
        "in_head_before_key": b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n",
        "in_body": http_request("POST", "/v1/chat/completions", body)[:-10],
    }
    for name, data in partial_cases.items():
        for reset in (False, True):
            s = open_socket()
            s.sendall(data)
            time.sleep(0.05)
            vanish(s, reset)
            result["cases"][f"{name}_{'rst' if reset else 'fin'}"] = {"next_chat_s": follow(name)}

    def request_socket(payload):
        s = open_socket()
        s.sendall(http_request("POST", "/v1/chat/completions", json.dumps(payload)))
        return s

    for reset in (False, True):
        how = "rst" if reset else "fin"
        # Queued behind a long generation, then gone: how long after the
        # generation ends is the model free for the next request?
        holder = request_socket(long_body)
        time.sleep(0.2)
        queued = request_socket(long_body)
        time.sleep(0.2)
        vanish(queued, reset)
        held = holder.makefile("rb").read()
        holder.close()
        ended = time.perf_counter()
        if split_response(held)[0] != 200:
            fault("vanishing", f"queued_{how}: the live generation before it got {held[:80]!r}")
        took = follow(f"queued_{how}", since=ended)
        result["cases"][f"queued_{how}"] = {
            "next_chat_after_live_generation_s": took,
            "queued_request_still_ran": took > long_s * 0.5}
        # Gone during its own generation: it runs its bounded course.
        s = request_socket(long_body)
        time.sleep(0.3)
        gone = time.perf_counter()
        vanish(s, reset)
        result["cases"][f"during_generation_{how}"] = {"next_chat_after_vanishing_s": follow(
            f"during_generation_{how}", since=gone)}
    # A scoring call queued behind a long generation whose client resets.
    _, score_s = timed(scores, port, CHATS * 200)
    holder = request_socket(long_body)
    time.sleep(0.2)
    queued = open_socket()
    queued.sendall(http_request("POST", "/v1/score", json.dumps({"chats": CHATS * 200})))
    time.sleep(0.2)
    vanish(queued, True)
    held = holder.makefile("rb").read()
    holder.close()
    took = follow("queued_scoring_rst", since=time.perf_counter())
    result["cases"]["queued_scoring_rst"] = {"scoring_call_alone_s": round(score_s, 3),
                                             "next_chat_after_live_generation_s": took,
                                             "queued_request_still_ran": took > score_s * 0.5}
    # Gone before reading the reply: the response waits unread, the close resets.
    s = request_socket(SMALL_CHAT)
    time.sleep(small_s * 3 + 0.2)
    vanish(s, False)
    result["cases"]["before_reading_reply"] = {"next_chat_s": follow("before_reading_reply")}
    # Many at once: 200 small chats whose clients all leave at once.
    gone = [request_socket(SMALL_CHAT) for _ in range(200)]
    time.sleep(0.1)
    t = time.perf_counter()
    for i, s in enumerate(gone):
        vanish(s, i % 2 == 1)
    result["cases"]["two_hundred_queued_then_gone"] = {"next_chat_s": follow("two_hundred", since=t)}
    return result


# --- phase 5: the adapter directory changing under the server -------------------

def put(directory, source):
    shutil.rmtree(directory, ignore_errors=True)
    if directory.is_symlink() or directory.is_file():
        directory.unlink()
    shutil.copytree(source, directory)


def make_fifo(path):
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    elif path.exists() or path.is_symlink():
        path.unlink()
    os.mkfifo(path)


def release_fifos(directory):
    """Opens every FIFO in `directory` for writing without blocking and closes
    it again, which ends a reader blocked in open() with an empty read."""
    released = 0
    if not directory.is_dir():
        return 0
    for p in directory.iterdir():
        try:
            if p.is_fifo():
                fd = os.open(p, os.O_WRONLY | os.O_NONBLOCK)
                os.close(fd)
                released += 1
        except OSError:
            pass
    return released


def phase_adapter(model, calls_during=300):
    good_a = make_adapter(model, *ADAPTER_ARGS, "--seed", "1")
    good_b = make_adapter(model, *ADAPTER_ARGS, "--seed", "2")
    work = Path(tempfile.mkdtemp(prefix="soak-adapter-"))
    directory = work / "adapter"
    put(directory, good_a)
    server = start_server(model, adapter=directory)
    port = server.port
    result = {"running_as_root": os.geteuid() == 0, "states": {}}
    try:
        base = scores(port, CHATS)
        expected_a = scores(port, CHATS, adapter=True)
        put(directory, good_b)
        expected_b = scores(port, CHATS, adapter=True)
        if not (isinstance(expected_a, list) and isinstance(expected_b, list)) or expected_a in (base, expected_b):
            fault("adapter", f"the adapters do not tell apart: {base} {expected_a} {expected_b}")

        weights = directory / "adapters.safetensors"
        config = directory / "adapter_config.json"

        def garbage(path, size=4096):
            path.write_bytes(os.urandom(size))

        def truncate_half(path):
            os.truncate(path, path.stat().st_size // 2)

        def as_directory(path):
            path.unlink()
            path.mkdir()

        def dangling(path):
            path.unlink()
            path.symlink_to(work / "nothing")

        def chmod_none(path):
            os.chmod(path, 0)

        states = [
            # name, what to do to a copy of adapter A (None: remove the
            # directory), the expected answer ("A" or "error")
            ("A", lambda: None, "A"),
            ("removed", None, "error"),
            ("B", "B", "B"),
            ("weights garbage", lambda: garbage(weights), "error"),
            ("weights garbage with a plausible header",
             lambda: weights.write_bytes(struct.pack("<Q", 64) + b'{"x":{"dtype":"F32","shape":[99999],'
                                         b'"data_offsets":[0,399996]}}' + b" " * 8), "error"),
            ("weights truncated", lambda: truncate_half(weights), "error"),
            ("weights empty", lambda: weights.write_bytes(b""), "error"),
            ("config garbage", lambda: garbage(config, 64), "error"),
            ("config empty", lambda: config.write_bytes(b""), "error"),
            ("weights chmod 000", lambda: chmod_none(weights), "A" if os.geteuid() == 0 else "error"),
            ("config chmod 000", lambda: chmod_none(config), "A" if os.geteuid() == 0 else "error"),
            ("directory chmod 000", lambda: chmod_none(directory), "A" if os.geteuid() == 0 else "error"),
            ("weights a directory", lambda: as_directory(weights), "error"),
            ("config a directory", lambda: as_directory(config), "error"),
            ("weights a dangling symlink", lambda: dangling(weights), "error"),
            ("weights a FIFO", lambda: make_fifo(weights), "error"),
            ("config a FIFO", lambda: make_fifo(config), "error"),
            ("directory a file", lambda: (shutil.rmtree(directory), directory.write_text("x")), "error"),
            ("A again", lambda: None, "A"),
        ]
        expected_of = {"A": expected_a, "B": expected_b}

        def arrange(action):
            if directory.exists():
                os.chmod(directory, 0o755)
            if action is None:
                shutil.rmtree(directory, ignore_errors=True)
                if directory.exists():
                    directory.unlink()
            elif action == "B":
                put(directory, good_b)
            else:
                put(directory, good_a)
                action()

        def judge(name, answer, want):
            if isinstance(answer, list):
                if answer == expected_of.get(want):
                    return "correct"
                fault("adapter", f"{name}: scores {answer} (expected {want})")
                return "wrong"
            if answer[0] == "hang":
                fault("adapter", f"{name}: the call hung (no answer in {answer[1]} s)")
                return "hang"
            if answer[1] == 500 and want == "error" and answer[2].startswith('{"error":'):
                return "clean error"
            fault("adapter", f"{name}: answered {answer[1]} {answer[2][:120]} (expected {want})")
            return "wrong"

        def guarded_call(timeout=20.0):
            thread, box = in_thread(scores, port, CHATS, True, timeout)
            thread.join(timeout)
            if thread.is_alive() or isinstance(box.get("error"), (TimeoutError, socket.timeout)):
                return ("hang", timeout)
            if "error" in box:
                return ("error", None, repr(box["error"]))
            return box["value"]

        for name, action, want in states:
            arrange(action)
            answer = guarded_call()
            verdict = judge(name, answer, want)
            entry = {"answer": verdict}
            if verdict == "hang":
                entry["fifos_released_to_unblock"] = release_fifos(directory)
                time.sleep(0.5)
            if verdict in ("clean error", "hang"):
                entry["error"] = (answer[2] if answer[0] == "error" else "")[:160]
            later = scores(port, CHATS)
            entry["base_scores_after_unchanged"] = later == base
            if later != base:
                fault("adapter", f"{name}: base scores afterwards {later}")
            result["states"][name] = entry
            check_alive("adapter", server, f"after state {name!r}")
        arrange(lambda: None)
        result["recovered"] = scores(port, CHATS, adapter=True) == expected_a
        if os.geteuid() == 0:
            # Permissions do not bind root: the same changes against a server
            # run as an unprivileged user.
            result["unreadable_as_nobody"] = unreadable_as_nobody(model, work, good_a, expected_a, base)

        # During calls: a thread keeps changing the directory through the same
        # states while scoring calls with the adapter run back to back.
        stop = threading.Event()
        changes = [0]

        def churn():
            rng = random.Random(3)
            while not stop.is_set():
                _, action, _ = rng.choice(states)
                try:
                    arrange(action)
                except OSError:
                    pass
                changes[0] += 1
                release_fifos(directory)  # never leaves a reader blocked for long
                time.sleep(rng.uniform(0, 0.01))

        churner = threading.Thread(target=churn, daemon=True)
        churner.start()
        tally = {"A": 0, "B": 0, "clean error": 0, "wrong": 0, "hang": 0}
        churn_started = time.perf_counter()
        for _ in range(calls_during):
            if tally["hang"] >= 3 or time.perf_counter() - churn_started > 120:
                fault("adapter", "during changes: stopped early (hangs or 120 s)")
                break
            answer = guarded_call(20.0)
            if isinstance(answer, list) and answer in (expected_a, expected_b):
                tally["A" if answer == expected_a else "B"] += 1
            elif isinstance(answer, tuple) and answer[0] == "error" and answer[1] == 500:
                tally["clean error"] += 1
            elif isinstance(answer, tuple) and answer[0] == "hang":
                tally["hang"] += 1
            else:
                tally["wrong"] += 1
                fault("adapter", f"during changes: {str(answer)[:160]}")
        stop.set()
        churner.join()
        if tally["hang"]:
            fault("adapter", f"during changes: {tally['hang']} calls hung")
        release_fifos(directory)
        arrange(lambda: None)
        result["during_changes"] = {**tally, "directory_changes": changes[0],
                                    "recovered": scores(port, CHATS, adapter=True) == expected_a,
                                    "base_unchanged": scores(port, CHATS) == base}
        check_alive("adapter", server, "after the changes during calls")
    finally:
        stop_server(server)
        if directory.exists():
            os.chmod(directory, 0o755)
        shutil.rmtree(work, ignore_errors=True)
    return result


def unreadable_as_nobody(model, work, good_a, expected_a, base, nobody=65534):
    directory = work / "adapter-nobody"
    put(directory, good_a)
    os.chmod(work, 0o755)
    try:
        server = start_server(model, adapter=directory, uid=nobody)
    except Exception as e:  # e.g. the model directory is not readable by that user
        return {"skipped": f"{type(e).__name__}: {e}"[:200]}
    out = {}
    try:
        for name, target in (("weights chmod 000", directory / "adapters.safetensors"),
                             ("config chmod 000", directory / "adapter_config.json"),
                             ("directory chmod 000", directory)):
            os.chmod(target, 0)
            thread, box = in_thread(scores, server.port, CHATS, True, 20.0)
            thread.join(25)
            answer = box.get("value", ("hang",) if thread.is_alive() else ("error", None, repr(box.get("error"))))
            os.chmod(target, 0o755 if target.is_dir() else 0o644)
            clean = isinstance(answer, tuple) and answer[0] == "error" and answer[1] == 500
            if not clean:
                fault("adapter", f"as nobody, {name}: {str(answer)[:160]}")
            out[name] = {"answer": "clean error" if clean else str(answer)[:80],
                         "error": answer[2][:160] if clean else None,
                         "base_scores_after_unchanged": scores(server.port, CHATS) == base,
                         "adapter_after_restoring": scores(server.port, CHATS, adapter=True) == expected_a}
        check_alive("adapter", server, "after the unreadable states as nobody")
    finally:
        stop_server(server)
    return out


# --- phase 6: the model's files changed after the load --------------------------

def phase_weights(model):
    work = Path(tempfile.mkdtemp(prefix="soak-model-"))
    copy = work / "model"
    shutil.copytree(model, copy)
    server = start_server(copy)
    port = server.port
    result = {}
    try:
        body = {"messages": CHATS[0], "max_tokens": 24}
        expected = (chat_text(port, body), scores(port, CHATS))
        files = sorted(copy.glob("*.safetensors"))
        result["weight_files"] = [f.name for f in files]
        # Whether anything of the directory is still open or mapped after the load.
        pid = server.proc.pid
        open_files = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        with open(f"/proc/{pid}/maps") as f:
            mapped = {line.split()[-1] for line in f if str(copy) in line}
        result["model_files_open_after_load"] = sorted(x for x in open_files if str(copy) in x)
        result["model_files_mapped_after_load"] = sorted(mapped)
        result["weight_bytes"] = sum(f.stat().st_size for f in files)

        def truncate():
            for f in files:
                os.truncate(f, 0)

        def rewrite():
            for f in files:
                f.write_bytes(os.urandom(max(1, result["weight_bytes"] // len(files))))

        def rewrite_in_place():
            # The same inode, every byte changed: what a reader through an
            # open descriptor or a mapping would see.
            for f in files:
                shutil.copyfile(model / f.name, f)
                with open(f, "r+b") as out:
                    size = out.seek(0, 2)
                    out.seek(0)
                    out.write(os.urandom(size))

        def remove_all():
            for p in copy.iterdir():
                p.unlink()

        for name, change in (("truncated", truncate), ("rewritten", rewrite),
                             ("rewritten_in_place", rewrite_in_place), ("directory_emptied", remove_all)):
            change()
            got = (chat_text(port, body), scores(port, CHATS))
            result[name] = {"answers_unchanged": got == expected, "alive": server.proc.poll() is None}
            if got != expected:
                fault("weights", f"{name}: answers changed to {got}")
            check_alive("weights", server, f"after the weights were {name}")
        result["rss_kib"] = rss_kib(server)
    finally:
        stop_server(server)
        shutil.rmtree(work, ignore_errors=True)
    return result


def main():
    if not SERVER_BIN.exists():
        sys.exit(f"{SERVER_BIN} is not built")
    phases = os.environ.get("SOAK_PHASES", "storm,sequential,probes,vanishing,adapter,weights").split(",")
    sequential_count = int(os.environ.get("SOAK_SEQUENTIAL", "100000"))
    model = make_model(*MODEL_ARGS)
    affinity = sorted(os.sched_getaffinity(0))
    out = {"benchmark": "soak", "cpus": len(affinity), "affinity": affinity if len(affinity) < 8 else "all"}
    started = time.perf_counter()
    for phase in phases:
        note(f"phase {phase}")
        t = time.perf_counter()
        try:
            if phase == "storm":
                out["storm"] = phase_storm(model)
            elif phase in ("sequential", "probes", "vanishing"):
                server = start_server(model)
                try:
                    if phase == "sequential":
                        out[phase] = phase_sequential(server, sequential_count)
                    elif phase == "probes":
                        out[phase] = phase_probes(server)
                    else:
                        out[phase] = phase_vanishing(server)
                finally:
                    stop_server(server)
            elif phase == "adapter":
                out["adapter"] = phase_adapter(model)
            elif phase == "weights":
                out["weights"] = {
                    "float": phase_weights(model),
                    "sharded_4bit": phase_weights(make_model(*MODEL_ARGS, "--quantize", "4", "--shards", "3"))}
        except Exception as e:  # a phase that broke off is a finding, not the end
            fault(phase, f"broke off: {type(e).__name__}: {e}")
        out.setdefault(phase, {})["phase_seconds"] = round(time.perf_counter() - t, 1)
    out["seconds"] = round(time.perf_counter() - started, 1)
    out["faults"] = faults
    out["observations"] = observations
    out["verdict"] = "clean" if not faults else f"{len(faults)} faults seen"
    print(json.dumps(out))


if __name__ == "__main__":
    main()
