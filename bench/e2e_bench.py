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
  wire_<workload>_s                the group `wire`: two daemons paired and connected before the
                                   clock starts; the clock runs from the share being accepted on b
                                   (or the file being replaced on a) until every file is complete
                                   and verified on b. Workloads: small (10,000 files of 1-16 KiB),
                                   big (one 1 GiB file), delta (1 MiB rewritten in the middle of a
                                   1 GiB file both hold). WIRE_RUNS runs each (default 3).
                                   Each timed step (ours and rsync's) starts with the dirty data
                                   written out and the page cache dropped. WIRE_DOWNLOAD_LIMIT
                                   sets both nodes' maxConcurrentDownloads (default 1).
  wire_<workload>_tx_mb            bytes sent by a's interface meanwhile (MB, 10^6 bytes)
  wire_<workload>_rsync_s          `rsync -a --fsync` moving the same data between the same two
                                   namespaces in the same run (to an rsync daemon on b)
  wire_<workload>_rsync_tx_mb      bytes sent by a's interface during the rsync
  wire_<workload>_ratio            wire_<workload>_s / wire_<workload>_rsync_s
  wire_<workload>_data_mb          the data that had to move (the changed bytes for delta)
                                   With WIRE_BASELINE set to another daemon program, each run
                                   measures both programs (which one goes first alternates), the
                                   other's figures named wire_baseline_<workload>_...
Arguments choose the groups: propagation small big idle wire (default all but wire); "wire" may be
followed by workload names (wire:small,delta). Needs root; the program is taken from
LORVANE_DAEMON. A figure that cannot be measured is reported on standard error; the
script still ends with status 0.
"""

import json
import os
import random
import signal
import sqlite3
import statistics
import subprocess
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
        if not wait_quiet(nodes):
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


# ---------------------------------------------------------------------------------------------
# wire: time and bytes on the wire against rsync --fsync, in the same run

WIRE_RUNS = int(os.environ.get("WIRE_RUNS", "3"))
WIRE_WORKLOADS = ("small", "big", "delta")
RSYNC_PORT = 8730
DELTA_SIZE = 1 << 20


def tx_bytes(node):
    """Bytes sent so far by the node's interface, read inside its namespace."""
    out = node.exec("cat", f"/sys/class/net/{node.ifname}/statistics/tx_bytes").stdout
    return int(out)


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def start_rsync_daemon(receiver, sender, path):
    """An rsync daemon in the receiver's namespace writing into `path` (module "dst")."""
    os.makedirs(path, exist_ok=True)
    conf = os.path.join(receiver.dir, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write(f"use chroot = no\npid file = {receiver.dir}/rsyncd.pid\n"
                f"[dst]\npath = {path}\nread only = no\nuid = root\ngid = root\n")
    log = open(os.path.join(receiver.dir, "rsyncd.log"), "ab")
    proc = subprocess.Popen(["ip", "netns", "exec", receiver.ns, "rsync", "--daemon",
                             "--no-detach", f"--config={conf}", f"--address={receiver.ip}",
                             f"--port={RSYNC_PORT}"], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT)
    log.close()
    receiver.lan.processes.append(proc)
    netns.wait_until(lambda: sender.tcp_reachable(receiver.ip, RSYNC_PORT), 30,
                     what="the rsync daemon to listen")


def run_rsync(sender, receiver, source):
    """`rsync -a --fsync` of source/ into the receiver's module; (seconds, bytes sent)."""
    tx0, t0 = tx_bytes(sender), time.monotonic()
    sender.exec("rsync", "-a", "--fsync", source.rstrip("/") + "/",
                f"rsync://{receiver.ip}:{RSYNC_PORT}/dst/", timeout=SYNC_TIMEOUT)
    return time.monotonic() - t0, tx_bytes(sender) - tx0


def indexed_files(node, folder_id=netns.FOLDER_ID):
    """Live file rows of the folder in the node's index, path -> hash."""
    try:
        db = node.db()
        try:
            rows = db.execute("SELECT relative_path, version_hash FROM file_index WHERE "
                              "folder_id = ? AND is_deleted = 0 AND is_directory = 0",
                              (folder_id,)).fetchall()
        finally:
            db.close()
    except sqlite3.Error:
        return {}
    return dict(rows)


def file_hashes(tree):
    return {rel: e[2] for rel, e in tree.items() if e[0] == "file"}


def wait_tree(node, expected, started, timeout=SYNC_TIMEOUT, cache=None):
    """Seconds from `started` until node's folder holds `expected` (counts first, then hashes)."""
    cache = cache or netns.HashCache()
    want = (sum(1 for e in expected.values() if e[0] == "file"),
            sum(e[1] for e in expected.values() if e[0] == "file"))
    deadline = started + timeout
    while time.monotonic() < deadline:
        now = time.monotonic()
        if counts(node.folder) == want and node.tree(cache) == expected:
            return now - started
        time.sleep(0.05)
    raise RuntimeError(f"{node.name} did not hold the expected files within {timeout} s; it has "
                       f"{counts(node.folder)} of {want} (files, bytes)")


def set_download_limit(*nodes):
    """Sets maxConcurrentDownloads in the nodes' configuration when WIRE_DOWNLOAD_LIMIT asks for
    one (the default limit, 1, otherwise)."""
    limit = os.environ.get("WIRE_DOWNLOAD_LIMIT")
    if not limit:
        return
    for node in nodes:
        path = os.path.join(node.config_dir, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["maxConcurrentDownloads"] = int(limit)
        with open(path, "w") as f:
            json.dump(cfg, f, indent=2)


def offered_pair(lan, fill):
    """a shares its folder (filled by `fill(a)`) with b; both run, are connected, a's scan is
    done and b sees the offer. Returns (a, b, b's API token)."""
    a, b = lan.add_node("a"), lan.add_node("b")
    netns.pair(a, b)
    a.seed_folder(netns.FOLDER_ID, netns.FOLDER_LABEL, [b])
    fill(a)
    expected = file_hashes(a.tree())
    set_download_limit(a, b)
    a.start()
    b.start()
    token = b.login()
    netns.wait_until(lambda: indexed_files(a) == expected, 300, what="a's scan")

    def offered():
        answer = b.api("GET", "/api/folders/pending", token=token)
        return answer.status == 200 and any(p["remoteFolderId"] == netns.FOLDER_ID
                                            for p in answer.json() or [])

    netns.wait_until(offered, 60, what="the offer to reach b")
    netns.wait_connected(a, b, CONNECT_TIMEOUT)
    return a, b, token


def wire_initial(workload, fill, run):
    """One run of an initial sync from the accept on b, and rsync of the same data."""
    with netns.Lan() as lan:
        a, b, token = offered_pair(lan, fill)
        expected = a.tree()
        data = sum(e[1] for e in expected.values() if e[0] == "file")
        start_rsync_daemon(b, a, os.path.join(b.dir, "rsync-dst"))
        b.folder = os.path.join(b.dir, "Accepted")
        results = {}

        def lorvane():
            tx0, t0 = tx_bytes(a), time.monotonic()
            answer = b.api("POST", "/api/folders/accept",
                           {"remoteFolderId": netns.FOLDER_ID, "peerId": a.device_id,
                            "localPath": b.folder, "label": netns.FOLDER_LABEL}, token=token)
            if answer.status != 200:
                raise RuntimeError(f"accept answered {answer}")
            results["s"] = wait_tree(b, expected, t0)
            results["tx"] = tx_bytes(a) - tx0

        def rsync():
            results["rsync_s"], results["rsync_tx"] = run_rsync(a, b, a.folder)

        # Alternate which side goes first from run to run.
        for step in ((lorvane, rsync) if run % 2 == 0 else (rsync, lorvane)):
            same_start()
            step()
        keep_logs(lan, f"{workload}-{run + 1}")
        return results, data


def wire_delta(run):
    """1 MiB rewritten in the middle of a 1 GiB file both nodes hold: the changed file replaces
    a's copy; the clock runs until b holds it. rsync updates its own copy of the old file."""
    with netns.Lan() as lan:
        a, b = netns.paired_nodes(lan, "a", "b")
        original = a.path("big.bin")
        netns.write_random_file(original, BIG_SIZE)
        os.utime(original, (1_700_000_000, 1_700_000_000))
        rsync_dst = os.path.join(b.dir, "rsync-dst")
        os.makedirs(rsync_dst)
        for copy in (b.path("big.bin"), os.path.join(rsync_dst, "big.bin")):
            sh_copy(original, copy)
        want = file_hashes(a.tree())
        set_download_limit(a, b)
        a.start()
        b.start()
        netns.wait_until(lambda: indexed_files(a) == want and indexed_files(b) == want, 300,
                         what="both scans")
        netns.wait_connected(a, b, CONNECT_TIMEOUT)
        wait_quiet((a, b))
        start_rsync_daemon(b, a, rsync_dst)

        # The new version: a copy with 1 MiB in the middle rewritten, hard-linked as the rsync
        # source so that both sides move the very same bytes.
        staged = os.path.join(a.stage, "big.bin")
        sh_copy(original, staged)
        with open(staged, "r+b") as f:
            f.seek(BIG_SIZE // 2)
            f.write(os.urandom(DELTA_SIZE))
        rsync_src = os.path.join(a.dir, "rsync-src")
        os.makedirs(rsync_src)
        os.link(staged, os.path.join(rsync_src, "big.bin"))
        cache = netns.HashCache()
        expected = netns.tree(rsync_src, cache)
        b.tree(cache)  # b's old copy hashed before the clock starts
        results = {}

        def lorvane():
            tx0, t0 = tx_bytes(a), time.monotonic()
            os.replace(staged, original)
            results["s"] = wait_tree(b, expected, t0, cache=cache)
            results["tx"] = tx_bytes(a) - tx0

        def rsync():
            results["rsync_s"], results["rsync_tx"] = run_rsync(a, b, rsync_src)

        for step in ((lorvane, rsync) if run % 2 == 0 else (rsync, lorvane)):
            same_start()
            step()
        keep_logs(lan, f"delta-{run + 1}")
        return results, DELTA_SIZE


def same_start():
    """Writes out what earlier steps left dirty and empties the page cache, so that the next
    timed step neither pays for the writeback of the one before nor reads what it left cached."""
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError as e:
        note(f"page cache not dropped: {e}")


# Names the logs of the program being measured (see wire), so a baseline's do not replace ours.
log_prefix = ""


def keep_logs(lan, label):
    """Copies the daemons' logs into $WIRE_LOGS (when set) before the LAN is removed."""
    target = os.environ.get("WIRE_LOGS")
    if not target:
        return
    os.makedirs(target, exist_ok=True)
    for node in lan.nodes:
        netns.sh("cp", node.log_path,
                 os.path.join(target, f"{log_prefix}{label}-{node.name}.log"))


def sh_copy(source, target):
    netns.sh("cp", "--reflink=auto", "--preserve=timestamps", source, target, timeout=300)


def wait_quiet(nodes, seconds=3, limit=180):
    """Until every daemon used under 2 % of a core for `seconds` seconds in a row."""
    quiet, deadline = 0, time.monotonic() + limit
    last = [n.cpu_seconds() for n in nodes]
    while quiet < seconds and time.monotonic() < deadline:
        time.sleep(1)
        now = [n.cpu_seconds() for n in nodes]
        quiet = quiet + 1 if all(x - y < 0.02 for x, y in zip(now, last)) else 0
        last = now
    return quiet >= seconds


def wire(workloads=WIRE_WORKLOADS):
    global log_prefix
    programs = [("", netns.daemon_path())]
    if os.environ.get("WIRE_BASELINE"):
        programs.append(("baseline_", os.environ["WIRE_BASELINE"]))
    runs = {
        "small": lambda run: wire_initial("small", lambda a: make_small_files(a.folder), run),
        "big": lambda run: wire_initial(
            "big", lambda a: netns.write_random_file(a.path("big.bin"), BIG_SIZE), run),
        "delta": wire_delta,
    }
    for workload in workloads:
        figures = {label: ([], [], []) for label, _ in programs}
        for run in range(WIRE_RUNS):
            for label, program in (programs if run % 2 == 0 else programs[::-1]):
                os.environ[netns.DAEMON_ENV] = program
                log_prefix = label
                name = f"wire_{label}{workload}"
                try:
                    results, data = runs[workload](run)
                except (AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as e:
                    note(f"{name} run {run + 1}: {e}")
                    continue
                bench(f"{name}_data_mb", data / 1e6, "MB")
                bench(f"{name}_s_{run + 1}", results["s"], "s")
                bench(f"{name}_tx_mb_{run + 1}", results["tx"] / 1e6, "MB")
                bench(f"{name}_rsync_s_{run + 1}", results["rsync_s"], "s")
                bench(f"{name}_rsync_tx_mb_{run + 1}", results["rsync_tx"] / 1e6, "MB")
                bench(f"{name}_ratio_{run + 1}", results["s"] / results["rsync_s"], "x")
                bench(f"{name}_loadavg_{run + 1}", float(loadavg()), "")
                ratios, times, sent = figures[label]
                ratios.append(results["s"] / results["rsync_s"])
                times.append(results["s"])
                sent.append(results["tx"] / 1e6)
        os.environ[netns.DAEMON_ENV] = programs[0][1]
        for label, (ratios, times, sent) in figures.items():
            if not ratios:
                continue
            for kind, values, unit in (("ratio", ratios, "x"), ("s", times, "s"),
                                       ("tx_mb", sent, "MB")):
                bench(f"wire_{label}{workload}_{kind}_median", statistics.median(values), unit)
                bench(f"wire_{label}{workload}_{kind}_min", min(values), unit)
                bench(f"wire_{label}{workload}_{kind}_max", max(values), unit)


GROUPS = {"propagation": propagation, "small": initial_small, "big": initial_big, "idle": idle,
          "wire": wire}
DEFAULT_GROUPS = ("propagation", "small", "big", "idle")


def main(argv):
    names = argv or list(DEFAULT_GROUPS)
    unknown = [n for n in names if n.split(":")[0] not in GROUPS or
               (n.startswith("wire:") and not set(n[5:].split(",")) <= set(WIRE_WORKLOADS))]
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
            if name.startswith("wire:"):
                wire(name[5:].split(","))
            else:
                GROUPS[name]()
        except (AssertionError, RuntimeError, OSError) as e:
            note(f"{name}: {e}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
