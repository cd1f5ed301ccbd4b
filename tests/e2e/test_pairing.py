"""Two daemons with empty state paired by PIN through their HTTP APIs and a real discovery server.

The discovery server runs in a namespace of its own on the LAN (one instance on its embedded
store, or two instances sharing one redis-server, each node on a different instance). Nothing is
seeded: the nodes pair, share, sync and unpair through their APIs only. A third node that never
paired learns nothing about the other two from the server. Run alone with:
    LORVANE_DAEMON=build/lorvane-daemon LORVANE_DISCOVERY=build/lorvane-discovery \
        pytest-3 tests/e2e/test_pairing.py
"""

import json
import os
import shutil
import subprocess

import pytest

import netns
from netns import wait_connected, wait_same_tree, wait_until

DISCOVERY_ENV = "LORVANE_DISCOVERY"
DISCOVERY_PORT = 8765
REDIS_PORT = 6390


def discovery_path():
    path = os.environ.get(DISCOVERY_ENV, "")
    if not path:
        path = os.path.join(os.path.dirname(netns.daemon_path()), "lorvane-discovery")
    return os.path.abspath(path)


def start_in(lan, host, name, *argv):
    """Starts a program inside `host`'s namespace, logging to a file; killed with the LAN."""
    log = open(os.path.join(host.dir, f"{name}.log"), "ab")
    proc = subprocess.Popen(["ip", "netns", "exec", host.ns, "setpriv", "--pdeathsig", "KILL",
                             *argv], stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, cwd=host.dir,
                            env=netns.program_env(host.dir, name))
    log.close()
    lan.processes.append(proc)
    return proc


def start_discovery(lan, backend):
    """The discovery namespace with its server(s); returns the WebSocket URL of each instance."""
    host = lan.add_node("disc", identity=False)
    ports = [DISCOVERY_PORT]
    redis_args = []
    if backend == "redis":
        start_in(lan, host, "redis", shutil.which("redis-server"), "--port", str(REDIS_PORT),
                 "--bind", "127.0.0.1", "--save", "", "--appendonly", "no")
        wait_until(lambda: host.tcp_reachable("127.0.0.1", REDIS_PORT), 30, what="redis-server")
        ports = [DISCOVERY_PORT, DISCOVERY_PORT + 1]
        redis_args = ["-redis", f"redis://127.0.0.1:{REDIS_PORT}"]
    for i, port in enumerate(ports):
        start_in(lan, host, f"discovery-{i}", discovery_path(), "-port", str(port), *redis_args)
        wait_until(lambda: host.tcp_reachable(host.ip, port), 30, what=f"discovery on {port}")
    return [f"ws://{host.ip}:{port}/ws" for port in ports]


def use_discovery(node, url):
    path = os.path.join(node.config_dir, "config.json")
    with open(path) as f:
        cfg = json.load(f)
    cfg["customDiscoveryServer"] = url
    with open(path, "w") as f:
        json.dump(cfg, f, indent=2)
    os.chmod(path, 0o600)


def call(node, token, method, path, body=None, status=200):
    __tracebackhide__ = True
    response = node.api(method, path, body, token=token)
    assert response.status == status, f"{node.name}: {method} {path} -> {response}"
    return response


def devices(node, token):
    return {d["peerId"]: d for d in call(node, token, "GET", "/api/devices").json()}


def shared_with(node, token, folder_id):
    folders = {f["id"]: f for f in call(node, token, "GET", "/api/folders/list").json()}
    return folders[folder_id]["sharedWith"] if folder_id in folders else None


@pytest.mark.parametrize("backend", ["memory", "redis"])
def test_pin_pairing_share_sync_and_unpair_through_the_api(lan, backend):
    if not os.access(discovery_path(), os.X_OK):
        pytest.skip(f"no discovery server at {discovery_path()} (set {DISCOVERY_ENV})")
    if backend == "redis" and shutil.which("redis-server") is None:
        pytest.skip("redis-server not installed")
    urls = start_discovery(lan, backend)
    a, b, c = lan.add_node("a"), lan.add_node("b"), lan.add_node("c")
    for i, node in enumerate((a, b, c)):
        use_discovery(node, urls[i % len(urls)])
    a.write("from-a.txt", b"written on a\n")
    for node in (a, b, c):
        node.start()
    token_a, token_b, token_c = a.login(), b.login(), c.login()
    call(c, token_c, "POST", "/api/logging/level", {"level": "DEBUG"})
    assert devices(a, token_a) == {} and devices(b, token_b) == {}

    # A asks for a PIN; B types it in. Both then list each other.
    pin = call(a, token_a, "POST", "/api/devices/generate-pin").json()
    assert len(pin["pin"]) == 6 and pin["pin"].isdigit(), pin
    assert isinstance(pin["expiresAt"], int), pin
    wrong = b.api("POST", "/api/devices/pair", {"pin": "12345"}, token=token_b)
    assert (wrong.status, wrong.text) == (400, '{"error":"Invalid PIN format"}\n'), wrong
    paired = call(b, token_b, "POST", "/api/devices/pair", {"pin": pin["pin"]}).json()
    assert paired == {"deviceId": a.device_id, "deviceName": a.device_name,
                      "message": f"Successfully paired with {a.device_name}!",
                      "status": "paired"}, paired
    assert devices(b, token_b)[a.device_id]["publicKey"] == a.public_key
    wait_until(lambda: b.device_id in devices(a, token_a), 30, what="A to record the pairing",
               detail=lambda: a.log_tail())
    assert devices(a, token_a)[b.device_id]["publicKey"] == b.public_key
    used = b.api("POST", "/api/devices/pair", {"pin": pin["pin"]}, token=token_b)
    assert (used.status, used.text) == (400, '{"error":"Invalid or expired PIN"}\n'), used

    # A adds and shares a folder, B accepts it, and files converge both ways.
    folder_id = call(a, token_a, "POST", "/api/folders", {"label": "Docs", "path": a.folder},
                     201).json()["id"]
    wait_connected(a, b, timeout=60)
    call(a, token_a, "POST", f"/api/folders/{folder_id}/share", {"peerIds": [b.device_id]})

    def offer():
        pending = call(b, token_b, "GET", "/api/folders/pending").json() or []
        return next((p for p in pending if p["remoteFolderId"] == folder_id), None)

    wait_until(offer, 30, what="the offer to reach B")
    target = os.path.join(b.dir, "Accepted")
    call(b, token_b, "POST", "/api/folders/accept",
         {"remoteFolderId": folder_id, "peerId": a.device_id, "localPath": target,
          "label": "Docs"})
    wait_same_tree(a.folder, target, "A's file to reach B")
    netns.write_file(target, "from-b.txt", b"written on b\n")
    synced = wait_same_tree(a.folder, target, "B's file to reach A")
    assert {"from-a.txt", "from-b.txt"} <= set(synced), synced

    # B unpairs A: both lose the device and the share; the files stay where they are.
    removed = b.api("DELETE", f"/api/devices/{a.device_id}", token=token_b)
    assert (removed.status, removed.body) == (204, b""), removed
    assert devices(b, token_b) == {}
    wait_until(lambda: devices(a, token_a) == {}, 30, what="A to learn of the unpairing",
               detail=lambda: a.log_tail())
    assert shared_with(a, token_a, folder_id) == {}
    assert shared_with(b, token_b, folder_id) == {}
    assert netns.read_file(a.folder, "from-b.txt") == b"written on b\n"
    assert netns.read_file(target, "from-a.txt") == b"written on a\n"

    # C never paired: the server told it nothing about A or B.
    log_c = c.log()
    for other in (a, b):
        assert not [line for line in log_c.splitlines()
                    if "Peer update from discovery server" in line and other.device_id in line], \
            f"C learned of {other.name} from the discovery server"
    assert "Registered with discovery server" in log_c, c.log_tail()
