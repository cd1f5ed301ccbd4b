"""Two paired daemons driven only through their HTTP APIs: add, share, accept, sync, rename, delete.

Only the pairing rows are seeded (each node knows the other's id, name and key); every folder and
share is made through the API, with requests sent from inside each node's namespace so that the
empty-password login of a fresh node is accepted. Run alone with:
    LORVANE_DAEMON=build/lorvane-daemon pytest-3 tests/e2e/test_api.py
"""

import os
import re
import time

import netns
from netns import wait_connected, wait_same_tree, wait_until

DAY_AGO = int(time.time()) - 86400
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
JSON_TYPE = "application/json"

FOLDER_KEYS = ["id", "label", "localPath", "fileCount", "totalSize", "sharedWith"]
PENDING_KEYS = ["remoteFolderId", "peerId", "peerName", "folderLabel", "fileCount", "totalSize"]
EVENT_KEYS = {"id", "folderId", "peerId", "action", "relativePath", "size", "timestamp", "success"}


def call(node, token, method, path, body=None, status=200):
    """One API request that must answer `status`; returns the response."""
    __tracebackhide__ = True
    response = node.api(method, path, body, token=token)
    assert response.status == status, f"{node.name}: {method} {path} -> {response}"
    return response


def streamed(response, expected):
    """A JSON success body from the streaming encoder: exact text with its trailing newline."""
    __tracebackhide__ = True
    assert response.header("Content-Type") == JSON_TYPE, response
    assert response.body == expected + b"\n", response


def listed(node, token):
    response = call(node, token, "GET", "/api/folders/list")
    assert response.header("Content-Type") == JSON_TYPE, response
    folders = response.json()
    for folder in folders:
        assert list(folder) == FOLDER_KEYS, folder
    return {folder["id"]: folder for folder in folders}


def index_totals(root):
    """What the index of root counts: every file and directory, with its size as stat gives it."""
    entries = netns.tree(root)
    return len(entries), sum(os.lstat(os.path.join(root, rel)).st_size for rel in entries)


def test_folder_added_shared_accepted_synced_renamed_and_deleted_through_the_api(lan):
    a, b = lan.add_node("a"), lan.add_node("b")
    netns.pair(a, b)  # pairing rows only: no folders, no shares
    files = {
        "readme.txt": b"shared through the api\n",
        "docs/plan.md": b"# plan\n" * 200,
        "data/blob.bin": os.urandom(300_000),
        "empty.txt": b"",
    }
    for i, (rel, data) in enumerate(files.items()):
        a.write(rel, data, mtime=DAY_AGO + 60 * i)
    a.start()
    b.start()

    # Log in on both; the API refuses requests without a token.
    token_a, token_b = a.login(), b.login()
    refused = a.api("GET", "/api/folders/list")
    assert (refused.status, refused.text) == (401, "Unauthorized\n"), refused
    assert listed(a, token_a) == {} and listed(b, token_b) == {}
    # The empty password of a fresh node is refused to a client on the network.
    remote = b.api("POST", "/api/login", {"password": ""}, host=a.ip, port=a.api_port)
    assert remote.status == 401 and "password" in remote.text.lower(), remote

    # Add the folder on A: 201 with the new id, then the background scan indexes its files.
    added = call(a, token_a, "POST", "/api/folders", {"label": "Docs", "path": a.folder}, 201)
    assert added.header("Content-Type") == JSON_TYPE, added
    folder_id = added.json()["id"]
    assert UUID4.match(folder_id), added
    assert added.body == f'{{"id":"{folder_id}","status":"ok"}}'.encode(), added
    count, size = index_totals(a.folder)
    wait_until(lambda: listed(a, token_a)[folder_id]["fileCount"] == count, 30,
               what="A's scan of the added folder", detail=lambda: listed(a, token_a))
    assert listed(a, token_a)[folder_id] == {
        "id": folder_id, "label": "Docs", "localPath": a.folder, "fileCount": count,
        "totalSize": size, "sharedWith": {}}

    # Share it with B once the two are connected, and see the offer on B.
    wait_connected(a, b)
    shared = call(a, token_a, "POST", f"/api/folders/{folder_id}/share",
                  {"peerIds": [b.device_id]})
    streamed(shared, b'{"status":"shared"}')
    assert listed(a, token_a)[folder_id]["sharedWith"] == {b.device_id: True}

    def offer():
        response = call(b, token_b, "GET", "/api/folders/pending")
        assert response.header("Content-Type") == JSON_TYPE, response
        return next((p for p in response.json() or [] if p["remoteFolderId"] == folder_id),
                    None)

    pending = wait_until(offer, 30, what="the offer to appear on B",
                         detail=lambda: b.api("GET", "/api/folders/pending", token=token_b))
    assert list(pending) == PENDING_KEYS, pending
    assert (pending["peerId"], pending["peerName"], pending["folderLabel"]) == \
        (a.device_id, a.device_name, "Docs"), pending
    assert isinstance(pending["fileCount"], int) and isinstance(pending["totalSize"], int)

    # Accept it on B into a path that does not exist yet; the folder keeps A's id.
    target = os.path.join(b.dir, "Accepted", "Docs")
    accepted = call(b, token_b, "POST", "/api/folders/accept",
                    {"remoteFolderId": folder_id, "peerId": a.device_id, "localPath": target,
                     "label": "Docs"})
    streamed(accepted, f'{{"id":"{folder_id}","status":"accepted"}}'.encode())
    assert offer() is None
    on_b = listed(b, token_b)[folder_id]
    assert (on_b["label"], on_b["localPath"], on_b["sharedWith"]) == \
        ("Docs", target, {a.device_id: True}), on_b

    synced = wait_same_tree(a.folder, target, "the accepted folder to converge with A's")
    assert {rel for rel, entry in synced.items() if entry[0] == "file"} == set(files)

    # A later edit on A reaches B: the accepted folder is watched and synced, not only seeded.
    plan = b"# plan, second edition\n" * 50
    a.put("docs/plan.md", plan)
    a.write("added-later.txt", b"after the accept\n")
    synced = wait_same_tree(a.folder, target, "the edit on A to reach B")
    assert synced["docs/plan.md"][2] == netns.sha256_bytes(plan)
    wait_until(lambda: listed(b, token_b)[folder_id]["fileCount"] == len(synced), 30,
               what="B to index the accepted folder", detail=lambda: listed(b, token_b))
    # And an edit made in the accepted folder on B is noticed there and reaches A.
    netns.write_file(target, "from-b/reply.txt", b"written on b\n")
    synced = wait_same_tree(a.folder, target, "the edit on B to reach A")
    assert "from-b/reply.txt" in synced

    # B's sync history holds what it received and what it sent, newest first.
    def activity(node, token):
        response = call(node, token, "GET", "/api/sync/activity")
        assert response.header("Content-Type") == JSON_TYPE, response
        return response.json()

    wanted = {("download", "docs/plan.md", len(plan)),
              ("download", "readme.txt", len(files["readme.txt"])),
              ("upload", "from-b/reply.txt", 13)}

    def recorded():
        events = activity(b, token_b)
        seen = {(e["action"], e["relativePath"], e["size"]) for e in events
                if e["folderId"] == folder_id and e["peerId"] == a.device_id and e["success"]}
        return wanted <= seen and events

    events = wait_until(recorded, 30, what="B's transfers in /api/sync/activity",
                        detail=lambda: activity(b, token_b))
    for event in events:
        assert set(event) - {"errorMessage"} == EVENT_KEYS, event
        assert isinstance(event["id"], int) and isinstance(event["timestamp"], int), event
    timestamps = [e["timestamp"] for e in events]
    assert timestamps == sorted(timestamps, reverse=True), events

    # Rename on A: the list shows the new label.
    renamed = call(a, token_a, "PATCH", f"/api/folders/{folder_id}", {"label": "Renamed Docs"})
    streamed(renamed, b'{"status":"updated"}')
    assert listed(a, token_a)[folder_id]["label"] == "Renamed Docs"

    # Delete on A: gone from the list, every file still on disk on both nodes.
    before = netns.tree(a.folder)
    deleted = call(a, token_a, "DELETE", f"/api/folders/{folder_id}")
    streamed(deleted, b'{"status":"deleted"}')
    assert listed(a, token_a) == {}
    assert netns.tree(a.folder) == before
    assert netns.tree(target) == before
    assert folder_id in listed(b, token_b)
