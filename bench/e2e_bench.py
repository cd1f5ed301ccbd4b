#!/usr/bin/python3
"""Whole-system figures: real daemons, each in its own network namespace, paired and sharing one
folder, found by mDNS. Each figure is printed as "BENCH <name> <value> <unit>":
  e2e_connect_s                    from both daemons running to the first completed handshake
  e2e_propagation_4k_<i>           a new 4 KiB file on a until its complete copy is on b (20 times)
  e2e_propagation_4k_median        median of those
  e2e_initial_10k_s                10,000 files of 1-16 KiB on a at start until all are on b
  e2e_initial_1gib_s               one 1 GiB file on a at start until it is complete on b
  e2e_idle_cpu_<node>              two connected daemons holding the same 10,000 files, over 60 s:
                                   CPU time (utime + stime) as % of one core
  e2e_idle_rss_max_<node>          highest resident memory (VmRSS, sampled every second), MiB
Arguments choose the groups: propagation small big idle (default all). Needs root; the program is
taken from LORVANE_DAEMON. A figure that cannot be measured is reported on standard error; the
script still ends with status 0.
"""

import os
import random
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

import netns  # noqa: E402

SMALL_FILES = 10_000
SMALL_DIRS = 100
BIG_SIZE = 1 << 30
PROPAGATION_RUNS = 20
IDLE_SECONDS = 60
CONNECT_TIMEOUT = 60
SYNC_TIMEOUT = 900


def bench(name, value, unit):
    print(f"BENCH {name} {value:.3f} {unit}", flush=True)


def note(text):
    print(f"e2e_bench: {text}", file=sys.stderr, flush=True)


def make_small_files(root, seed=1):
    """10,000 files of 1-16 KiB in 100 directories; the same seed gives the same tree."""
    rng = random.Random(seed)
    mtime = 1_700_000_000
    for i in range(SMALL_FILES):
        rel = f"d{i % SMALL_DIRS:03}/f{i:05}.bin"
        netns.write_file(root, rel, rng.randbytes(rng.randint(1024, 16 * 1024)), mtime=mtime + i)


def counts(root):
    files, size = 0, 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            if not netns.is_temp_name(name):
                try:
                    size += os.stat(os.path.join(dirpath, name)).st_size
                    files += 1
                except FileNotFoundError:
                    pass
    return files, size


def start_pair(lan, prepare=None):
    """Paired nodes a and b; `prepare(a, b)` fills folders before the daemons start.

    Returns (a, b, time both daemons were running).
    """
    a, b = netns.paired_nodes(lan, "a", "b")
    if prepare:
        prepare(a, b)
    a.start()
    b.start()
    return a, b, time.monotonic()


def wait_connected(a, b, started):
    netns.wait_connected(a, b, CONNECT_TIMEOUT)
    bench("e2e_connect_s", time.monotonic() - started, "s")


def wait_copy(a, b, started, name, timeout=SYNC_TIMEOUT):
    """Times until b holds what a holds: counts and bytes first, then every hash."""
    want = counts(a.folder)
    cache = netns.HashCache()
    expected = a.tree(cache)
    deadline = started + timeout
    while time.monotonic() < deadline:
        now = time.monotonic()
        if counts(b.folder) == want and b.tree(cache) == expected:
            bench(name, now - started, "s")
            return True
        time.sleep(0.05)
    note(f"{name}: b did not hold a's files within {timeout} s; b has {counts(b.folder)} of "
         f"{want} (files, bytes)")
    return False


def propagation():
    with netns.Lan() as lan:
        a, b, started = start_pair(lan)
        wait_connected(a, b, started)
        samples = []
        for i in range(PROPAGATION_RUNS):
            time.sleep(2)  # each sample starts on a quiet folder
            data = os.urandom(4096)
            digest = netns.sha256_bytes(data)
            rel = f"prop-{i:02}.bin"
            target = b.path(rel)
            t0 = time.monotonic()
            a.put(rel, data)
            while time.monotonic() - t0 < 30:
                try:
                    if os.path.getsize(target) == 4096 and netns.sha256_file(target) == digest:
                        break
                except FileNotFoundError:
                    pass
                time.sleep(0.002)
            else:
                note(f"propagation sample {i + 1}: not on b within 30 s")
                continue
            samples.append(time.monotonic() - t0)
            bench(f"e2e_propagation_4k_{i + 1}", samples[-1], "s")
        if samples:
            bench("e2e_propagation_4k_median", statistics.median(samples), "s")


def initial_small():
    with netns.Lan() as lan:
        a, b, started = start_pair(lan, lambda a, b: make_small_files(a.folder))
        wait_copy(a, b, started, "e2e_initial_10k_s")


def initial_big():
    def prepare(a, b):
        netns.write_random_file(a.path("big.bin"), BIG_SIZE)

    with netns.Lan() as lan:
        a, b, started = start_pair(lan, prepare)
        wait_copy(a, b, started, "e2e_initial_1gib_s")


def idle():
    def prepare(a, b):
        make_small_files(a.folder)
        make_small_files(b.folder)

    with netns.Lan() as lan:
        a, b, started = start_pair(lan, prepare)
        wait_connected(a, b, started)
        nodes = (a, b)
        # Let start-up scans and the first index exchanges finish: both below 2 % for 3 s.
        quiet, deadline = 0, time.monotonic() + 180
        last = [n.cpu_seconds() for n in nodes]
        while quiet < 3 and time.monotonic() < deadline:
            time.sleep(1)
            now = [n.cpu_seconds() for n in nodes]
            quiet = quiet + 1 if all(x - y < 0.02 for x, y in zip(now, last)) else 0
            last = now
        if quiet < 3:
            note("idle: the daemons never settled below 2 % CPU; measuring anyway")
        cpu0 = [n.cpu_seconds() for n in nodes]
        t0 = time.monotonic()
        rss = [n.rss_kib() for n in nodes]
        while time.monotonic() - t0 < IDLE_SECONDS:
            time.sleep(1)
            rss = [max(r, n.rss_kib()) for r, n in zip(rss, nodes)]
        elapsed = time.monotonic() - t0
        for node, c0, peak in zip(nodes, cpu0, rss):
            bench(f"e2e_idle_cpu_{node.name}", 100 * (node.cpu_seconds() - c0) / elapsed, "%")
            bench(f"e2e_idle_rss_max_{node.name}", peak / 1024, "MiB")


GROUPS = {"propagation": propagation, "small": initial_small, "big": initial_big, "idle": idle}


def main(argv):
    names = argv or list(GROUPS)
    unknown = [n for n in names if n not in GROUPS]
    if unknown:
        note(f"unknown group(s) {unknown} (known: {' '.join(GROUPS)})")
        return 2
    missing = netns.missing_prerequisites()
    if missing:
        note(f"skipped: {missing}")
        return 0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))  # namespaces are removed on the way out
    netns.cleanup_stale()
    for name in names:
        try:
            GROUPS[name]()
        except (AssertionError, RuntimeError, OSError) as e:
            note(f"{name}: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
