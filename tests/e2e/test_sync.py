"""Two or three real daemons on one LAN: they find each other by mDNS, connect and sync.

Every scenario checks the final trees on both sides: relative paths, sizes, SHA-256 of the
content and modification times to the second. Run one alone with, for example:
    LORVANE_DAEMON=build/lorvane-daemon pytest-3 tests/e2e/test_sync.py -k conflict
"""

import os
import shutil
import time

import netns
from netns import FOLDER_ID, FOLDER_LABEL, wait_connected, wait_trees_equal, wait_until

DAY_AGO = int(time.time()) - 86400


def start(*nodes):
    for node in nodes:
        node.start()


def test_new_files_appear_on_the_other_side_with_their_content_and_time(pair):
    a, b = pair
    start(a, b)
    wait_connected(a, b)

    files = {
        "hello.txt": b"hello from a\n",
        "spaces in name.md": b"# title\n" * 50,
        "unicode-\u540d\u524d.txt": "caf\u00e9\n".encode(),
        "empty.txt": b"",
        "nested/deeper/data.bin": os.urandom((1 << 20) + 17),
    }
    for i, (rel, data) in enumerate(files.items()):
        a.write(rel, data, mtime=DAY_AGO + 61 * i)
    os.makedirs(a.path("empty-dir"))
    wait_trees_equal([a, b], expected=a.tree())

    b.write("from-b/reply.txt", b"hello from b\n", mtime=DAY_AGO + 7)
    b.write("from-b/blob.bin", os.urandom(3 * (1 << 20) + 5), mtime=DAY_AGO + 8)
    final = wait_trees_equal([a, b], expected=b.tree())
    assert {"hello.txt", "from-b/reply.txt", "empty-dir"} <= set(final)


def test_edits_deletions_and_renames_propagate(pair):
    a, b = pair
    for i, rel in enumerate(["docs/report.txt", "docs/plan.txt", "photos/cat.jpg",
                             "music/song.mp3", "old/a.txt", "old/b/c.txt", "notes/todo.txt"]):
        a.write(rel, f"{rel} version 1\n".encode() * (i + 1), mtime=DAY_AGO + i)
    start(a, b)
    wait_connected(a, b)
    wait_trees_equal([a, b], expected=a.tree())

    a.write("docs/report.txt", b"report, second edition\n")
    os.rename(a.path("photos/cat.jpg"), a.path("photos/kitty.jpg"))
    os.makedirs(a.path("archive"))
    os.rename(a.path("notes/todo.txt"), a.path("archive/todo.txt"))
    b.write("docs/plan.txt", b"plan changed on b\n")
    os.remove(b.path("music/song.mp3"))
    shutil.rmtree(b.path("old"))

    expected = a.tree()
    expected["docs/plan.txt"] = b.tree()["docs/plan.txt"]
    for gone in ("music/song.mp3", "old", "old/a.txt", "old/b", "old/b/c.txt"):
        expected.pop(gone, None)
    final = wait_trees_equal([a, b], expected=expected)
    assert "photos/cat.jpg" not in final and "notes/todo.txt" not in final


def test_same_second_edits_keep_both_versions_on_both_nodes(pair):
    a, b = pair
    a.write("note.txt", b"original\n", mtime=DAY_AGO)
    start(a, b)
    wait_connected(a, b)
    wait_trees_equal([a, b], expected=a.tree())

    # Both edits carry the same whole second; each lands in one rename.
    second = int(time.time())
    version_a, version_b = b"edited on a\n", b"edited on b, longer\n"
    a.put("note.txt", version_a, mtime=second)
    b.put("note.txt", version_b, mtime=second)
    wanted = {netns.sha256_bytes(version_a), netns.sha256_bytes(version_b)}

    def versions(t):
        return {entry[2] for rel, entry in t.items()
                if rel == "note.txt" or (rel.startswith("note.conflict-") and rel.endswith(".txt"))}

    def settled():
        trees = [a.tree(), b.tree()]
        return trees[0] == trees[1] and versions(trees[0]) == wanted and trees[0]

    final = wait_until(settled, netns.DEFAULT_TIMEOUT, stable_for=2.0,
                       what="both versions on both nodes, one as a conflict copy",
                       detail=lambda: "\n".join(netns.tree_diff(a.tree(), b.tree(), "a", "b")) +
                       f"\na: {sorted(a.tree())}\nb: {sorted(b.tree())}")
    conflicts = [rel for rel in final if rel.startswith("note.conflict-")]
    assert conflicts and "note.txt" in final, sorted(final)


def test_node_cut_off_for_40_seconds_reconnects_by_itself_and_converges(pair):
    a, b = pair
    for i in range(5):
        a.write(f"base/file-{i}.txt", f"base {i}\n".encode(), mtime=DAY_AGO + i)
    a.write("keep.txt", b"keep 0\n", mtime=DAY_AGO)
    start(a, b)
    wait_connected(a, b)
    wait_trees_equal([a, b], expected=a.tree())
    before = b.tree()

    b.link_down()
    cut_at = time.monotonic()
    assert not b.tcp_reachable(a.ip, timeout=1)
    for i in range(8):  # A keeps changing files while B is away
        a.write(f"outage/new-{i}.txt", os.urandom(1000 + i))
        if i == 1:
            a.write("keep.txt", b"keep 1\n")
        elif i == 3:
            os.remove(a.path("base/file-0.txt"))
        elif i == 5:
            os.rename(a.path("base/file-1.txt"), a.path("base/renamed.txt"))
        elif i == 6:
            with open(a.path("keep.txt"), "ab") as f:
                f.write(b"keep 2\n")
        time.sleep(max(0.0, cut_at + 5 * (i + 1) - time.monotonic()))
    assert b.tree() == before  # nothing crossed while the link was down
    b.link_up()

    # Reconnection backs off up to 30 s between attempts, hence the longer bound.
    wait_trees_equal([a, b], expected=a.tree(), timeout=90)


class BigTransfer:
    """A 200 MiB file staged on a for b, with b's traffic shaped so that the transfer takes
    about 6 s: room to interrupt it."""

    def __init__(self, a, b):
        self.a, self.b = a, b
        shaped = b.limit_rate("300mbit")
        print(f"traffic to b shaped: {shaped}")
        self.size = 200 << 20
        self.staged = os.path.join(a.stage, "big.bin")
        self.digest = netns.write_random_file(self.staged, self.size)
        os.utime(self.staged, (DAY_AGO, DAY_AGO))
        self.final_b = b.path("big.bin")

    def watch(self):
        return netns.FinalPathWatch(self.final_b, self.size, self.digest)

    def start_and_wait_under_way(self):
        """Puts the file in a's folder; returns b's temporary files once 16 MiB arrived."""
        def in_flight():
            if os.path.exists(self.final_b):
                held = os.path.getsize(self.final_b)
                if held != self.size:
                    raise AssertionError(f"the final path holds {held} of {self.size} bytes")
                raise AssertionError("the whole file reached b before it could be interrupted")
            temps = netns.temp_files(self.b.folder)
            return any(n >= 16 << 20 for n in temps.values()) and temps

        os.replace(self.staged, self.a.path("big.bin"))
        return wait_until(in_flight, netns.DEFAULT_TIMEOUT, interval=0.02,
                          what="the transfer to b to be under way",
                          detail=lambda: netns.temp_files(self.b.folder))


def test_receiver_killed_mid_transfer_resumes_and_never_shows_a_partial_file(pair):
    a, b = pair
    start(a, b)
    wait_connected(a, b)
    big = BigTransfer(a, b)
    final_b, digest = big.final_b, big.digest

    with big.watch() as watch:
        temps = big.start_and_wait_under_way()
        b.kill()
        print(f"b killed holding {temps}")
        offset = b.start()
        wait_until(lambda: watch.seen_complete or watch.violations, netns.DEFAULT_TIMEOUT,
                   what="the complete file on b after its restart",
                   detail=lambda: f"temporary files on b: {netns.temp_files(b.folder)}")
        wait_trees_equal([a, b], expected=a.tree())
    assert watch.violations == []
    assert netns.sha256_file(final_b) == digest
    resumed = [line for line in b.log(offset).splitlines() if "Resuming" in line]
    print(f"after the restart b logged: {resumed or 'no resume line'}; "
          f"temporary files left: {netns.temp_files(b.folder)}")


def test_sigterm_during_a_busy_sync_stops_cleanly_and_keeps_the_database_intact(pair):
    a, b = pair
    start(a, b)
    wait_connected(a, b)
    big = BigTransfer(a, b)
    final_b, digest = big.final_b, big.digest

    with big.watch() as watch:
        big.start_and_wait_under_way()
        offset = b.log_size()
        began = time.monotonic()
        status = b.stop(timeout=20)
        took = time.monotonic() - began
    log = b.log(offset)
    print(f"b stopped with status {status} after {took:.1f} s; temporary files left: "
          f"{netns.temp_files(b.folder)}")
    assert status == 0, log
    assert "exiting anyway" not in log, log
    assert "Lorvane daemon stopped" in log, log
    # Only the temporary file of the cut-off transfer remains: the final path never held a part.
    assert watch.violations == []
    db = b.db()
    try:
        checked = db.execute("PRAGMA integrity_check").fetchall()
    finally:
        db.close()
    assert checked == [("ok",)], checked

    # The stopped node comes back and finishes the file.
    b.start()
    wait_trees_equal([a, b], expected=a.tree())
    assert netns.sha256_file(final_b) == digest


def refused(caller, server):
    """The handshake of `caller` was refused by `server`, as either log tells."""
    refusals = ("peer not paired", "rejected us (not paired)")
    for line in caller.log().splitlines():
        if any(r in line for r in refusals) and (server.device_id in line or
                                                 server.device_name in line):
            return True
    return any("Rejected handshake from unpaired peer" in line and caller.device_id in line
               for line in server.log().splitlines())


def test_unpaired_node_on_the_lan_gets_nothing_and_is_refused(lan):
    a, b = netns.paired_nodes(lan, "a", "b")
    # C believes it is paired with both and syncs the same folder id; neither knows C.
    c = lan.add_node("c")
    c.seed_device(a)
    c.seed_device(b)
    c.seed_folder(FOLDER_ID, FOLDER_LABEL, [a, b])
    c.write("from-c.txt", b"only c has this\n", mtime=DAY_AGO)
    c_before = c.tree()
    a.write("shared.txt", b"for a and b\n", mtime=DAY_AGO)
    start(a, b, c)

    wait_connected(a, b)
    a.write("later.txt", b"written after start\n", mtime=DAY_AGO + 1)
    final = wait_trees_equal([a, b], expected=a.tree())
    assert "from-c.txt" not in final
    for server in (a, b):
        wait_until(lambda: refused(c, server), netns.DEFAULT_TIMEOUT,
                   what=f"{server.name} to refuse c's handshake", detail=c.log_tail)
        assert not any("Handshake accepted from" in line and c.device_id in line
                       for line in server.log().splitlines())
    assert c.tree() == c_before
    wait_trees_equal([a, b], expected=final)
