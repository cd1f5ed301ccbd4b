"""The dashboard in headless Chromium on two real nodes, driven as a user would.

A folder is shared from node a's dashboard and accepted on node b's, and its files arrive; a real
conflict then shows in b's conflict list. Each browser runs inside its node's namespace and talks
to its own node over loopback (ui/browser/drive.mjs). Pairing itself goes through the discovery
server's PIN service, so the nodes here are paired by their database rows.
"""

import os
import shutil
import time

import pytest

import netns
from netns import wait_connected, wait_until

UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui")
DRIVE = os.path.join(UI, "browser", "drive.mjs")
CHROMIUM = os.environ.get("LORVANE_CHROMIUM", "/usr/bin/chromium")


def missing_browser():
    if shutil.which("node") is None:
        return "node not found"
    if not os.access(CHROMIUM, os.X_OK):
        return f"no chromium at {CHROMIUM}"
    if not os.path.isdir(os.path.join(UI, "node_modules", "playwright-core")):
        return "the dashboard's tools are not installed (the build runs npm ci)"
    return ""


pytestmark = pytest.mark.skipif(bool(missing_browser()), reason=missing_browser() or "ok")


def drive(node, *args):
    """Runs one dashboard step in `node`'s namespace against its own API."""
    result = node.exec("node", DRIVE, args[0], f"http://127.0.0.1:{node.api_port}", *args[1:],
                       check=False, timeout=240)
    assert result.returncode == 0, (
        f"{node.name}: dashboard step {args[0]} failed\n{result.stdout}\n{result.stderr}\n"
        f"{node.log_tail()}")


def test_share_accept_and_watch_files_arrive_then_see_the_conflict(lan):
    a, b = lan.add_node("a"), lan.add_node("b")
    netns.pair(a, b)
    a.write("docs/hello.txt", b"hello from a\n")
    a.write("note.txt", b"original\n", mtime=int(time.time()) - 86400)
    a.start()
    b.start()
    wait_connected(a, b)

    drive(a, "share", "Projects", a.folder, b.device_name)
    incoming = os.path.join(b.dir, "Incoming")
    drive(b, "accept", "Projects", incoming)
    wait_until(lambda: netns.tree(incoming) == a.tree(), netns.DEFAULT_TIMEOUT,
               what="the shared folder's files on b",
               detail=lambda: "\n".join(netns.tree_diff(a.tree(), netns.tree(incoming), "a", "b")))

    # An accepted folder is watched from the node's next start on.
    b.stop()
    b.start()
    wait_connected(a, b)

    # Both sides change the same file within one second: one version keeps the name, the
    # other is kept beside it as a conflict copy, on both nodes.
    second = int(time.time())
    a.put("note.txt", b"edited on a\n", mtime=second)
    netns.write_file(incoming, "note.txt", b"edited on b, longer\n", mtime=second)

    def copy_on_b():
        names = [rel for rel in netns.tree(incoming) if rel.startswith("note.conflict-")]
        return names[0] if names else None

    copy = wait_until(copy_on_b, netns.DEFAULT_TIMEOUT, what="a conflict copy on b")
    drive(b, "conflicts", copy, os.path.join(incoming, copy))
