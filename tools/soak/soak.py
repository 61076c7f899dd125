#!/usr/bin/env python3
"""Mixed, bounded-rate load against a running larkspire, for tools/soak.sh.

    soak.py PORT SERVER_PID SECONDS MAX_ACTIVE RATE_LIMIT JS_FILE

Every client connects from a loopback address of its own kind (the rate
limit counts per address): 127.0.0.1 only for the probe, 127.0.1.x for the
ordinary load, 127.0.2.1 for the bursts over the rate limit, 127.0.3.1 for
the floods over max_active_connections. Every 10 s it samples the server's
resident memory, open descriptors and threads. Exits 1 when a sample series
keeps growing after the first minute, when the probe (a plain GET every
second) is not answered within 1 s outside a flood, when the server ends,
or when more than 1 % of the requests that must succeed do not (outside the
floods, during which the server refuses new connections by design).
"""
import collections
import json
import os
import random
import select
import socket
import sys
import threading
import time
import zlib

PORT = int(sys.argv[1])
PID = int(sys.argv[2])
DURATION = float(sys.argv[3])
MAX_ACTIVE = int(sys.argv[4])
RATE_LIMIT = int(sys.argv[5])
JS_BODY = open(sys.argv[6], "rb").read()

START = time.monotonic()
STOP = threading.Event()
LOCK = threading.Lock()
COUNTS = collections.defaultdict(collections.Counter)  # scenario -> outcome -> n
FLOODS = []  # (start, end) monotonic windows in which the probe is excused
PROBES = []  # (time since start, seconds or None)
FAILURES = []


ATTEMPT = threading.local()  # .began: when the current attempt started


def during_flood(began, end):
    """Whether a flood overlapped [began, end]: while one runs, the server
    refuses new connections by design."""
    return any(a <= end and began <= b for a, b in FLOODS)


def note(scenario, outcome):
    with LOCK:
        if outcome.startswith("unexpected") and during_flood(ATTEMPT.began, time.monotonic()):
            outcome = "refused during a flood"
        COUNTS[scenario][outcome] += 1


def connect(source, timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", PORT))
    return s


def read_all(s, limit=1 << 24):
    data = b""
    try:
        while len(data) < limit:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    except OSError:
        pass
    return data


def status_of(response):
    try:
        return int(response.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def dechunk(body):
    out = b""
    while True:
        line, _, body = body.partition(b"\r\n")
        size = int(line.split(b";")[0], 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


def exchange(source, request, timeout=10.0):
    s = connect(source, timeout)
    try:
        s.sendall(request)
        return read_all(s)
    finally:
        s.close()


def load_address():
    return "127.0.1.%d" % random.randint(1, 20)


# ---- Scenarios: each makes one attempt and notes its outcome.

def static_plain():
    path = random.choice(["/", "/index.html", "/static/site.css", "/files/blob.bin", "/missing.html"])
    r = exchange(load_address(), b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
    # A file that does not exist is refused like one outside the base.
    want = 403 if path == "/missing.html" else 200
    note("static", "ok" if status_of(r) == want else "unexpected %d" % status_of(r))


def static_gzip():
    r = exchange(load_address(), b"GET /static/app.js HTTP/1.1\r\nHost: x\r\n"
                 b"Accept-Encoding: gzip\r\nConnection: close\r\n\r\n")
    head, _, body = r.partition(b"\r\n\r\n")
    ok = status_of(r) == 200
    if ok:
        try:
            if b"chunked" in head.lower():
                body = dechunk(body)
            ok = zlib.decompress(body, 16 + zlib.MAX_WBITS) == JS_BODY
        except (ValueError, zlib.error):
            ok = False
    note("static gzip", "ok" if ok else "unexpected %d" % status_of(r))


def chat_request(stream, conversation):
    body = json.dumps({"model": "soak", "stream": stream,
                       "messages": [{"role": "user", "content": "soak conversation %d" % conversation}]})
    return (b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body.encode()))


def chat_json():
    r = exchange(load_address(), chat_request(False, random.randint(1, 5)), timeout=30)
    note("chat json", "ok" if status_of(r) == 200 and b"choices" in r else "unexpected %d" % status_of(r))


def chat_sse():
    r = exchange(load_address(), chat_request(True, random.randint(1, 5)), timeout=30)
    ok = status_of(r) == 200 and b"[DONE]" in r and b"piece." in r
    note("chat sse", "ok" if ok else "unexpected %d" % status_of(r))


MALFORMED = [b"GARBAGE\r\n\r\n", b"GET /\xff\xfe HTTP/1.1\r\n\r\n", b"\r\n\r\n", b"GET\r\n\r\n",
             b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 5\r\n\r\n{bad}",
             b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: -1\r\n\r\n"]


def malformed():
    request = random.choice(MALFORMED)
    r = exchange(load_address(), request)
    note("malformed", "answered %d" % status_of(r) if r else "unexpected: no answer")


def oversized():
    if random.random() < 0.5:
        r = exchange(load_address(), b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        note("oversized head", "answered %d" % status_of(r) if r else "unexpected: no answer")
        return
    s = connect(load_address())
    try:
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 104857600\r\n\r\n")
        try:
            s.sendall(b"x" * 65536)
        except OSError:
            pass
        r = read_all(s)
        note("oversized body", "answered %d" % status_of(r) if r else "unexpected: no answer")
    finally:
        s.close()


def trickle():
    s = connect(load_address(), timeout=30)
    sent = 0
    try:
        for byte in b"GET / HTTP/1.1\r\nHost: slow\r\nX-Padding: " + b"p" * 200:
            s.sendall(bytes([byte]))
            sent += 1
            if STOP.wait(0.2):
                break
        note("trickle", "cut after %s" % ("<10 bytes" if sent < 10 else "10+ bytes"))
    except OSError:
        note("trickle", "cut after %s" % ("<10 bytes" if sent < 10 else "10+ bytes"))
    finally:
        s.close()


def vanish():
    s = connect(load_address(), timeout=30)
    try:
        if random.random() < 0.5:
            s.sendall(chat_request(True, 6))
        else:
            s.sendall(b"GET /static/app.js HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n")
        s.recv(100)
        # A reset instead of an orderly close: the client is simply gone.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        note("vanish", "gone")
    except OSError:
        note("vanish", "gone early")
    finally:
        s.close()


def flood():
    begin = time.monotonic()
    with LOCK:
        FLOODS.append([begin, begin + 1e9])
    sockets = []
    try:
        # At most 2 s of connecting: a flood must stay short beside the run.
        while len(sockets) < MAX_ACTIVE + 16 and time.monotonic() - begin < 2.0:
            try:
                sockets.append(connect("127.0.3.1", timeout=0.2))
            except OSError:
                pass
        STOP.wait(1.0)
        # A connection over the limit is closed by the server at once: it
        # reads as ended (or reset) without waiting.
        refused = 0
        readable, _, _ = select.select(sockets, [], [], 0) if sockets else ([], [], [])
        for s in readable:
            try:
                s.setblocking(False)
                if s.recv(1) == b"":
                    refused += 1
            except BlockingIOError:
                pass
            except OSError:
                refused += 1
        note("flood", "some dropped" if refused > 0 else "none dropped")
    finally:
        for s in sockets:
            s.close()
        with LOCK:
            FLOODS[-1][1] = time.monotonic() + 2.0


def burst():
    answered = collections.Counter()
    for _ in range(3 * RATE_LIMIT):
        try:
            r = exchange("127.0.2.1", b"GET /static/site.css HTTP/1.1\r\nConnection: close\r\n\r\n")
            answered[status_of(r)] += 1
        except OSError:
            answered[0] += 1
    note("burst", "got 429" if answered[429] > 0 else "unexpected: no 429 %s" % dict(answered))


# ---- Drivers

def every(period, action, name):
    next_time = time.monotonic()
    while not STOP.is_set():
        ATTEMPT.began = time.monotonic()
        try:
            action()
        except OSError as e:
            note(name, "unexpected %s" % type(e).__name__)
        next_time += period
        STOP.wait(max(0.0, next_time - time.monotonic()))


def probe():
    while not STOP.wait(1.0):
        begin = time.monotonic()
        took = None
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=1.0)
            s.settimeout(max(0.01, 1.0 - (time.monotonic() - begin)))
            s.sendall(b"GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n")
            r = read_all(s)
            s.close()
            if status_of(r) == 200 and r.endswith(b"</html>\n"):
                took = time.monotonic() - begin
        except OSError:
            pass
        with LOCK:
            PROBES.append((begin, took))


def sample():
    status = open("/proc/%d/status" % PID).read()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    rss_kib = int(fields["VmRSS"].split()[0])
    threads = int(fields["Threads"])
    fds = len(os.listdir("/proc/%d/fd" % PID))
    return rss_kib, fds, threads


def growing(series, tolerance):
    """Whether the samples after the first minute still grow: the last third's
    median exceeds the first third's by more than the tolerance. Medians,
    because a sample that falls into a flood sees its connections for a
    moment, which is no growth."""
    if len(series) < 6:
        return False
    third = len(series) // 3
    median = lambda values: sorted(values)[len(values) // 2]
    return median(series[-third:]) > median(series[:third]) + tolerance


def main():
    scenarios = [(0.1, static_plain, "static"), (0.2, static_gzip, "static gzip"),
                 (1.0, chat_json, "chat json"), (1.0, chat_sse, "chat sse"),
                 (0.5, malformed, "malformed"), (1.0, oversized, "oversized"),
                 (0.5, trickle, "trickle"), (0.5, trickle, "trickle"), (2.0, vanish, "vanish"),
                 (30.0, flood, "flood"), (20.0, burst, "burst")]
    threads = [threading.Thread(target=every, args=s, daemon=True) for s in scenarios]
    threads.append(threading.Thread(target=probe, daemon=True))
    for t in threads:
        t.start()

    samples = []  # (seconds since start, rss KiB, fds, threads)
    print("   time     rss KiB   fds  threads", flush=True)
    while time.monotonic() - START < DURATION:
        STOP.wait(10.0)
        try:
            rss, fds, nthreads = sample()
        except (OSError, KeyError):
            FAILURES.append("the server ended")
            break
        at = time.monotonic() - START
        samples.append((at, rss, fds, nthreads))
        print("%6.0f s %10d %5d %8d" % (at, rss, fds, nthreads), flush=True)
    STOP.set()
    for t in threads:
        t.join(timeout=40)

    late = [s for s in samples if s[0] >= 60]
    for index, name, tolerance in ((1, "resident memory (KiB)", 8192), (2, "open descriptors", 8),
                                   (3, "threads", 4)):
        series = [s[index] for s in late]
        if growing(series, tolerance):
            FAILURES.append("%s keeps growing: %s" % (name, series))

    def probe_excused(t):
        return during_flood(t, t + 1.0)

    slow = [(round(t - START), took) for t, took in PROBES
            if (took is None or took > 1.0) and not probe_excused(t)]
    answered = [took for _, took in PROBES if took is not None]
    if slow:
        FAILURES.append("plain GET not answered within 1 s at %s" % slow)
    if PROBES and sum(1 for t, _ in PROBES if probe_excused(t)) > 0.2 * len(PROBES):
        FAILURES.append("floods covered more than a fifth of the probes")

    print("\nrequests by scenario and outcome:")
    must_succeed = {"static", "static gzip", "chat json", "chat sse"}
    for name in sorted(COUNTS):
        outcomes = COUNTS[name]
        total = sum(outcomes.values())
        print("  %-15s %6d  %s" % (name, total, dict(outcomes)))
        excused = outcomes["refused during a flood"]
        if name in must_succeed and total and outcomes["ok"] < 0.99 * (total - excused):
            FAILURES.append("%s: %d of %d did not succeed" % (name, total - excused - outcomes["ok"],
                                                               total - excused))
    bursts = COUNTS["burst"]
    if sum(bursts.values()) - bursts["refused during a flood"] > bursts["got 429"]:
        FAILURES.append("a burst outside the floods was not limited")
    print("probe: %d GETs, %d answered, slowest %.3f s, median %.3f s, %d excused during floods" %
          (len(PROBES), len(answered), max(answered or [0]),
           sorted(answered)[len(answered) // 2] if answered else 0,
           sum(1 for t, _ in PROBES if probe_excused(t))))
    if samples:
        first, last = samples[0], samples[-1]
        print("server: rss %d -> %d KiB (max %d), fds %d -> %d (max %d), threads %d -> %d (max %d)" %
              (first[1], last[1], max(s[1] for s in samples), first[2], last[2],
               max(s[2] for s in samples), first[3], last[3], max(s[3] for s in samples)))
    for failure in FAILURES:
        print("FAIL:", failure)
    print("soak %s" % ("FAILED" if FAILURES else "passed"))
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
