"""Real lorvane-daemon nodes, each in its own network namespace on one private LAN.

A `Lan` is a bridge namespace holding a bridge, plus one namespace per node joined to it by a veth
pair. Every node gets a private IPv4 address, its loopback, its own configuration directory and
synced folder, and runs the real daemon program with `ip netns exec`. Nothing is created in the
root namespace, so parallel runs never meet; every name starts with PREFIX, the pid of the owning
process and a random token, so that `cleanup_stale()` can remove what a killed run left behind.

Daemons are started with a parent-death signal (setpriv --pdeathsig KILL): if the owning process
dies, even by SIGKILL, its daemons die with it. Start daemons from the main thread only: the signal
follows the thread that started the child.

Daemons built with a sanitizer write their reports to files beside their logs (each program's
ASAN_OPTIONS, TSAN_OPTIONS and UBSAN_OPTIONS get a log_path); a LAN that closes with a report
fails the test that used it, with the reports. LORVANE_E2E_TIME_FACTOR multiplies every deadline
for daemons built to run slowly (ThreadSanitizer); it never adds a wait that is not a deadline.

Used by the pytest scenarios next to this file and by bench/e2e_bench.py; standard library only.
"""

import atexit
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = "lve2e"
DAEMON_ENV = "LORVANE_DAEMON"
RUNNING_LINE = "Lorvane daemon running. Press Ctrl+C to stop."
HANDSHAKE_OK = "Handshake successful with"
PEER_PORT = 50051
TEMP_MARKER = ".tmp-lorvane"
DEFAULT_TIMEOUT = 60.0
TIME_FACTOR_ENV = "LORVANE_E2E_TIME_FACTOR"
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS")
SANITIZER_LOG = "sanitizer"


def time_factor():
    try:
        factor = float(os.environ.get(TIME_FACTOR_ENV, "") or 1)
    except ValueError:
        raise ValueError(f"{TIME_FACTOR_ENV} must be a number, "
                         f"not {os.environ[TIME_FACTOR_ENV]!r}") from None
    if factor < 1:
        raise ValueError(f"{TIME_FACTOR_ENV} must be at least 1, not {factor}")
    return factor


def scaled(seconds):
    """A deadline in seconds, grown by LORVANE_E2E_TIME_FACTOR."""
    return seconds * time_factor()


def program_env(directory, name, env=None):
    """The environment for a program started by the harness: its sanitizer reports, if any, go
    to <directory>/sanitizer-<name>.<pid> instead of its log."""
    env = dict(os.environ if env is None else env)
    for var in SANITIZER_OPTIONS:
        log_path = f"log_path={os.path.join(directory, SANITIZER_LOG)}-{name}"
        env[var] = ":".join(part for part in (env.get(var, ""), log_path) if part)
    return env


def sanitizer_reports(root):
    """The sanitizer reports written under `root` (one directory level), as one text."""
    reports = []
    for sub in sorted(os.listdir(root)) if os.path.isdir(root) else ():
        directory = os.path.join(root, sub)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.startswith(SANITIZER_LOG + "-"):
                with open(os.path.join(directory, name), errors="replace") as f:
                    reports.append(f"---- {sub}/{name} ----\n{f.read()}")
    return "\n".join(reports)


def daemon_path():
    path = os.environ.get(DAEMON_ENV, "")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "lorvane-daemon")
    return os.path.abspath(path)


def missing_prerequisites():
    """Why namespaces cannot be made here, or "" when they can."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "setpriv"):
        if shutil.which(tool) is None:
            return f"{tool} not found"
    if not os.access(daemon_path(), os.X_OK):
        return f"no daemon program at {daemon_path()} (set {DAEMON_ENV})"
    return ""


def sh(*args, check=True, timeout=30, input=None):
    """Runs a command; on failure raises with its output."""
    result = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout,
                            input=input)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}): "
                           f"{result.stdout}{result.stderr}")
    return result


def pid_alive(pid):
    """True for a live process (a zombie waiting to be reaped counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def list_namespaces():
    out = sh("ip", "netns", "list", check=False).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def kill_namespace(ns):
    """Kills every process inside a namespace, then deletes it."""
    for _ in range(50):
        pids = [int(p) for p in sh("ip", "netns", "pids", ns, check=False).stdout.split()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
    sh("ip", "netns", "del", ns, check=False)


_OWNED = re.compile(re.escape(PREFIX) + r"-(\d+)-")


def cleanup_stale():
    """Removes namespaces and work directories left by runs whose owning process is gone."""
    removed = []
    for ns in list_namespaces():
        m = _OWNED.match(ns)
        if m and not pid_alive(int(m.group(1))):
            kill_namespace(ns)
            removed.append(ns)
    tmp = tempfile.gettempdir()
    for name in os.listdir(tmp):
        m = _OWNED.match(name)
        if m and not pid_alive(int(m.group(1))):
            shutil.rmtree(os.path.join(tmp, name), ignore_errors=True)
            removed.append(os.path.join(tmp, name))
    return removed


# ---------------------------------------------------------------------------------------------
# Waiting


def wait_until(condition, timeout=DEFAULT_TIMEOUT, what="condition", detail=None, interval=0.1,
               stable_for=0.0):
    """Polls `condition` until it returns a true value, which is returned.

    With `stable_for`, the condition must also hold at every poll for that many seconds (a tree
    that matches for an instant while a sync is still running does not count). On the deadline
    raises AssertionError naming `what`, with `detail()` appended when given.
    """
    __tracebackhide__ = True
    timeout, stable_for = scaled(timeout), scaled(stable_for)
    deadline = time.monotonic() + timeout
    since = None
    while True:
        value = condition()
        now = time.monotonic()
        if value:
            since = now if since is None else since
            if now - since >= stable_for:
                return value
        else:
            since = None
        if now >= deadline:
            message = f"timed out after {timeout:.0f} s waiting for {what}"
            if detail is not None:
                message += ":\n" + str(detail())
            raise AssertionError(message)
        time.sleep(interval)


# ---------------------------------------------------------------------------------------------
# Trees


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def sha256_bytes(data):
    return hashlib.sha256(data).hexdigest()


class HashCache:
    """Content hashes keyed by what a change to the file would alter."""

    def __init__(self):
        self._by_key = {}

    def hash(self, path, st):
        key = (path, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        if key not in self._by_key:
            self._by_key[key] = sha256_file(path)
        return self._by_key[key]


def is_temp_name(name):
    return TEMP_MARKER in name


def tree(root, cache=None):
    """The synced view of a folder: relative path -> ("dir",) or ("file", size, sha256, mtime_s).

    Temporary transfer files are left out; entries that vanish while being read are skipped.
    """
    cache = cache or HashCache()
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        for name in dirnames:
            if not is_temp_name(name):
                result[os.path.normpath(os.path.join(rel_dir, name))] = ("dir",)
        for name in filenames:
            if is_temp_name(name):
                continue
            path = os.path.join(dirpath, name)
            try:
                st = os.stat(path)
                digest = cache.hash(path, st)
            except FileNotFoundError:
                continue
            rel = os.path.normpath(os.path.join(rel_dir, name))
            result[rel] = ("file", st.st_size, digest, int(st.st_mtime))
    return result


def temp_files(root):
    """Relative paths and sizes of the temporary transfer files under root."""
    found = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            if is_temp_name(name):
                path = os.path.join(dirpath, name)
                try:
                    found[os.path.relpath(path, root)] = os.stat(path).st_size
                except FileNotFoundError:
                    pass
    return found


def describe_entry(entry):
    if entry is None:
        return "absent"
    if entry[0] == "dir":
        return "directory"
    _, size, digest, mtime = entry
    return f"file size={size} sha256={digest[:12]} mtime={mtime}"


def tree_diff(left, right, left_name="left", right_name="right", limit=20):
    """Human-readable differences between two trees (empty list when equal)."""
    lines = []
    for path in sorted(set(left) | set(right)):
        a, b = left.get(path), right.get(path)
        if a != b:
            lines.append(f"  {path}: {left_name} {describe_entry(a)} | "
                         f"{right_name} {describe_entry(b)}")
    if len(lines) > limit:
        lines = lines[:limit] + [f"  ... and {len(lines) - limit} more"]
    return lines


def write_file(root, rel, data, mtime=None):
    """Writes bytes at root/rel (parents created); mtime in whole seconds when given."""
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return path


def read_file(root, rel):
    with open(os.path.join(root, rel), "rb") as f:
        return f.read()


def write_random_file(path, size, chunk=1 << 20):
    """Streams `size` random bytes into path; returns their sha256."""
    h = hashlib.sha256()
    with open(path, "wb") as f:
        left = size
        while left > 0:
            block = os.urandom(min(chunk, left))
            h.update(block)
            f.write(block)
            left -= len(block)
    return h.hexdigest()


# ---------------------------------------------------------------------------------------------
# Network and nodes


API_PORT = 8090

# Run inside a node's namespace: one HTTP request described by a JSON object on standard input,
# answered as a JSON object on standard output (bodies as latin-1 text, so any bytes survive).
_API_REQUEST = r"""
import json, sys, urllib.error, urllib.request
req = json.load(sys.stdin)
data = None if req["body"] is None else req["body"].encode("latin-1")
r = urllib.request.Request(req["url"], data=data, method=req["method"], headers=req["headers"])
if data is not None:
    r.add_header("Content-Type", "application/json")
try:
    with urllib.request.urlopen(r, timeout=req["timeout"]) as resp:
        status, headers, body = resp.status, dict(resp.headers), resp.read()
except urllib.error.HTTPError as e:
    status, headers, body = e.code, dict(e.headers), e.read()
json.dump({"status": status, "headers": headers, "body": body.decode("latin-1")}, sys.stdout)
"""


class ApiResponse:
    """An answer of a node's HTTP API."""

    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None

    def json(self):
        return json.loads(self.body)

    @property
    def text(self):
        return self.body.decode(errors="replace")

    def __repr__(self):
        return f"ApiResponse({self.status}, {self.header('Content-Type')!r}, {self.text[:300]!r})"


class Node:
    """One namespace with one daemon, its configuration directory and its synced folder."""

    def __init__(self, lan, name, ip):
        self.lan = lan
        self.name = name
        self.ns = f"{lan.prefix}-{name}"
        self.bridge_port = f"v{name}"
        self.ifname = "eth0"
        self.ip = ip
        self.dir = os.path.join(lan.workdir, name)
        self.config_dir = os.path.join(self.dir, "config")
        self.folder = os.path.join(self.dir, "Sync")
        self.stage = os.path.join(self.dir, "stage")  # same file system as the folder
        self.log_path = os.path.join(self.dir, "daemon.log")
        self.proc = None
        self.device_id = ""
        self.device_name = f"node-{name}"
        self.public_key = ""
        self.api_port = API_PORT
        for d in (self.config_dir, self.folder, self.stage):
            os.makedirs(d, exist_ok=True)

    def __repr__(self):
        return f"Node({self.name} {self.ip})"

    # -- namespace ------------------------------------------------------------------------------

    def exec(self, *args, check=True, timeout=30, input=None):
        return sh("ip", "netns", "exec", self.ns, *args, check=check, timeout=timeout,
                  input=input)

    def link_down(self):
        """Cuts this node off the LAN (its bridge port goes down; its own interface stays up)."""
        sh("ip", "-n", self.lan.bridge_ns, "link", "set", self.bridge_port, "down")

    def link_up(self):
        sh("ip", "-n", self.lan.bridge_ns, "link", "set", self.bridge_port, "up")

    def limit_rate(self, rate="300mbit"):
        """Shapes the traffic the LAN delivers to this node; False when the kernel cannot."""
        result = sh("ip", "netns", "exec", self.lan.bridge_ns, "tc", "qdisc", "replace", "dev",
                    self.bridge_port, "root", "tbf", "rate", rate, "burst", "256kb", "latency",
                    "200ms", check=False)
        return result.returncode == 0

    def tcp_reachable(self, host, port=PEER_PORT, timeout=2.0):
        """True when a TCP connect from inside this namespace to host:port succeeds."""
        code = ("import socket,sys\n"
                f"s=socket.create_connection(({host!r},{port}),timeout={timeout})\n"
                "s.close()\n")
        return self.exec(sys.executable, "-c", code, check=False,
                         timeout=timeout + 10).returncode == 0

    # -- daemon ---------------------------------------------------------------------------------

    @property
    def db_path(self):
        return os.path.join(self.config_dir, "state.db")

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self, timeout=30):
        """Starts the daemon and waits until it says it is running."""
        assert not self.running, f"{self.name}: daemon already running"
        env = program_env(self.dir, "daemon",
                          {k: v for k, v in os.environ.items()
                           if k not in ("LORVANE_CONFIG_DIR", "LORVANE_PORT", "LORVANE_GRPC_PORT")})
        with open(self.log_path, "ab") as log:
            log.write(f"==== e2e: starting {self.name} at {time.strftime('%H:%M:%S')}\n".encode())
            log.flush()
            offset = log.tell()
            self.proc = subprocess.Popen(
                ["ip", "netns", "exec", self.ns, "setpriv", "--pdeathsig", "KILL",
                 daemon_path(), "--config", self.config_dir],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                cwd=self.dir)
        self.lan.processes.append(self.proc)
        try:
            wait_until(lambda: RUNNING_LINE in self.log(offset) or not self.running,
                       timeout, what=f"daemon {self.name} to start")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.log_tail()}") from None
        if not self.running:
            raise AssertionError(f"daemon {self.name} exited with status {self.proc.returncode}"
                                 f" at start\n{self.log_tail()}")
        return offset

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Signals the daemon and waits for it to end; returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=scaled(timeout))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError(f"daemon {self.name} did not stop within "
                                     f"{scaled(timeout):.0f} s")
        return self.proc.returncode

    def kill(self):
        """SIGKILL: the daemon gets no chance to clean up."""
        return self.stop(signal.SIGKILL)

    def log(self, offset=0):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def log_tail(self, lines=60):
        text = self.log().splitlines()[-lines:]
        return f"---- last {len(text)} lines of {self.name}'s log ({self.log_path}) ----\n" + \
            "\n".join(text)

    def rss_kib(self):
        """Current resident memory of the daemon in KiB (VmRSS)."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def cpu_seconds(self):
        """utime + stime of the daemon so far, in seconds."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
        return ticks / os.sysconf("SC_CLK_TCK")

    # -- identity and state ---------------------------------------------------------------------

    def init_identity(self):
        """First start and stop: the daemon creates its identity and its database.

        The device name is then set to node-<name>, since all namespaces share one host name.
        """
        self.start()
        status = self.stop()
        assert status == 0, f"daemon {self.name} ended with {status}\n{self.log_tail()}"
        path = os.path.join(self.config_dir, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["deviceName"] = self.device_name
        with open(path, "w") as f:
            json.dump(cfg, f, indent=2)
        os.chmod(path, 0o600)
        self.device_id, self.public_key = cfg["deviceID"], cfg["publicKey"]
        assert self.device_id and self.public_key, cfg

    def db(self):
        return sqlite3.connect(self.db_path, timeout=30)

    def seed_device(self, other):
        """Records `other` as a paired device (as pairing would)."""
        now = int(time.time())
        with self.db() as db:
            db.execute("INSERT INTO devices (peer_id, name, public_key, paired_at, status, "
                       "last_seen_at) VALUES (?, ?, ?, ?, 'paired', ?) ON CONFLICT(peer_id) DO "
                       "UPDATE SET name = excluded.name, public_key = excluded.public_key",
                       (other.device_id, other.device_name, other.public_key, now, now))
        db.close()

    def seed_folder(self, folder_id, label, shared_with=()):
        """Adds the synced folder under `folder_id` and shares it with each node given.

        The rows are those of an accepted share: the folder, a share and a link per peer.
        """
        now = int(time.time())
        with self.db() as db:
            db.execute("INSERT INTO folders (id, label, local_path) VALUES (?, ?, ?)",
                       (folder_id, label, self.folder))
            for peer in shared_with:
                db.execute("INSERT INTO folder_shares (folder_id, peer_id, permission, "
                           "shared_at) VALUES (?, ?, 'sync', ?)", (folder_id, peer.device_id, now))
                db.execute("INSERT INTO folder_links (local_folder_id, remote_folder_id, peer_id, "
                           "peer_name, remote_folder_label, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                           (folder_id, folder_id, peer.device_id, peer.device_name, label, now))
        db.close()

    def connected_to(self, other):
        """The daemon logged a completed handshake with `other`."""
        return any(HANDSHAKE_OK in line and (other.device_id in line or other.device_name in line)
                   for line in self.log().splitlines())

    # -- HTTP API -------------------------------------------------------------------------------

    def api(self, method, path, body=None, token=None, host="127.0.0.1", port=None,
            timeout=15.0):
        """One HTTP request made from inside this node's namespace, by default to its own API
        over loopback (another node's API with host=other.ip).

        `body` is sent as JSON unless it is bytes. Returns an ApiResponse (status, headers,
        body); error statuses are returned, not raised.
        """
        if body is None:
            data = None
        elif isinstance(body, bytes):
            data = body.decode("latin-1")
        else:
            data = json.dumps(body)
        request = {"method": method, "url": f"http://{host}:{port or self.api_port}{path}",
                   "headers": {"Authorization": f"Bearer {token}"} if token else {},
                   "body": data, "timeout": scaled(timeout)}
        result = self.exec(sys.executable, "-c", _API_REQUEST, input=json.dumps(request),
                           timeout=request["timeout"] + 15)
        answer = json.loads(result.stdout)
        return ApiResponse(answer["status"], answer["headers"],
                           answer["body"].encode("latin-1"))

    def login(self, password=""):
        """Logs in to this node's API; returns the bearer token."""
        response = self.api("POST", "/api/login", {"password": password})
        assert response.status == 200, f"{self.name}: login answered {response}"
        return response.json()["token"]

    # -- files ----------------------------------------------------------------------------------

    def tree(self, cache=None):
        return tree(self.folder, cache)

    def write(self, rel, data, mtime=None):
        return write_file(self.folder, rel, data, mtime)

    def put(self, rel, data, mtime=None):
        """Writes through the staging directory and renames into place: one complete change."""
        staged = write_file(self.stage, "put-" + os.urandom(6).hex(), data, mtime)
        target = os.path.join(self.folder, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        os.replace(staged, target)
        return target

    def read(self, rel):
        return read_file(self.folder, rel)

    def path(self, rel):
        return os.path.join(self.folder, rel)


class Lan:
    """A bridge namespace and the nodes joined to it; a context manager that removes it all."""

    _open = set()

    def __init__(self):
        token = os.urandom(3).hex()
        self.prefix = f"{PREFIX}-{os.getpid()}-{token}"
        self.bridge_ns = f"{self.prefix}-br"
        self.subnet = f"10.77.{random.randint(0, 255)}"
        self.nodes = []
        self.processes = []
        self.namespaces = []
        self.closed = False
        self.workdir = tempfile.mkdtemp(prefix=self.prefix + "-")
        Lan._open.add(self)
        try:
            self._add_namespace(self.bridge_ns)
            sh("ip", "-n", self.bridge_ns, "link", "add", "br0", "type", "bridge")
            # Multicast is flooded to every port: no snooping, no querier needed.
            sh("ip", "-n", self.bridge_ns, "link", "set", "br0", "type", "bridge",
               "mcast_snooping", "0")
            sh("ip", "-n", self.bridge_ns, "link", "set", "br0", "up")
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        reports = self.close()
        if reports and exc_type is None:
            raise AssertionError(f"sanitizer reports from the programs of this LAN:\n{reports}")

    def _add_namespace(self, ns):
        sh("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        sh("ip", "-n", ns, "link", "set", "lo", "up")

    def add_node(self, name, identity=True):
        """A namespace joined to the bridge with address <subnet>.<10 + index>/24."""
        node = Node(self, name, f"{self.subnet}.{10 + len(self.nodes)}")
        self.nodes.append(node)
        self._add_namespace(node.ns)
        sh("ip", "link", "add", node.ifname, "netns", node.ns, "type", "veth", "peer", "name",
           node.bridge_port, "netns", self.bridge_ns)
        sh("ip", "-n", self.bridge_ns, "link", "set", node.bridge_port, "master", "br0")
        sh("ip", "-n", self.bridge_ns, "link", "set", node.bridge_port, "up")
        sh("ip", "-n", node.ns, "addr", "add", f"{node.ip}/24", "dev", node.ifname)
        sh("ip", "-n", node.ns, "link", "set", node.ifname, "multicast", "on", "up")
        if identity:
            node.init_identity()
        return node

    def log_tails(self, lines=60):
        return "\n".join(node.log_tail(lines) for node in self.nodes)

    def sanitizer_reports(self):
        return sanitizer_reports(self.workdir)

    def close(self):
        """Kills the daemons, deletes the namespaces and the work directory; returns the
        sanitizer reports the programs wrote ("" when none). Idempotent."""
        if self.closed:
            return ""
        self.closed = True
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=scaled(10))
            except subprocess.TimeoutExpired:
                pass
        for ns in reversed(self.namespaces):
            kill_namespace(ns)
        reports = self.sanitizer_reports()
        shutil.rmtree(self.workdir, ignore_errors=True)
        Lan._open.discard(self)
        return reports


@atexit.register
def _close_open_lans():
    for lan in list(Lan._open):
        lan.close()


# ---------------------------------------------------------------------------------------------
# Setups shared by the scenarios and the benchmarks

FOLDER_ID = "5b1f7c2e-9a4d-4e61-8f3b-2c7d9e0a1b55"
FOLDER_LABEL = "Sync"


def pair(*nodes):
    """Records every node as paired with every other (daemons stopped)."""
    for node in nodes:
        for other in nodes:
            if other is not node:
                node.seed_device(other)


def share(*nodes, folder_id=FOLDER_ID, label=FOLDER_LABEL):
    """Every node syncs its folder under one folder id with every other node given."""
    for node in nodes:
        node.seed_folder(folder_id, label, [o for o in nodes if o is not node])


def paired_nodes(lan, *names):
    """Nodes with identities, paired and sharing one folder; daemons not started."""
    nodes = [lan.add_node(name) for name in names]
    pair(*nodes)
    share(*nodes)
    return nodes


def wait_connected(a, b, timeout=30):
    """Waits until one of the two daemons completed a handshake with the other."""
    __tracebackhide__ = True
    wait_until(lambda: a.connected_to(b) or b.connected_to(a), timeout,
               what=f"{a.name} and {b.name} to connect (no '{HANDSHAKE_OK}' in either log)")


def wait_same_tree(left, right, what):
    """Waits until the trees under two directories are the same for 2 s; returns the tree."""
    __tracebackhide__ = True
    cache = HashCache()

    def same():
        t = tree(left, cache)
        return t == tree(right, cache) and t

    return wait_until(same, DEFAULT_TIMEOUT, what=what, interval=0.2, stable_for=2.0,
                      detail=lambda: "\n".join(tree_diff(tree(left), tree(right), "a", "b")))


def wait_trees_equal(nodes, expected=None, timeout=DEFAULT_TIMEOUT, stable_for=2.0, what=None):
    """Waits until every node's tree is the same (and equal to `expected` when given).

    The trees must stay equal for `stable_for` seconds. Returns the common tree.
    """
    __tracebackhide__ = True
    cache = HashCache()
    last = {}

    def check():
        for node in nodes:
            last[node.name] = node.tree(cache)
        reference = expected if expected is not None else last[nodes[0].name]
        return all(t == reference for t in last.values()) and reference

    def detail():
        ref_name = "expected" if expected is not None else nodes[0].name
        reference = expected if expected is not None else last[nodes[0].name]
        lines = []
        for name, t in last.items():
            if t != reference:
                lines.append(f"{name} differs from {ref_name}:")
                lines += tree_diff(reference, t, ref_name, name)
        return "\n".join(lines)

    names = ", ".join(n.name for n in nodes)
    return wait_until(check, timeout, what=what or f"the trees of {names} to converge",
                      detail=detail, interval=0.2, stable_for=stable_for)


class FinalPathWatch:
    """Watches one path from a thread: it may be absent or hold exactly the expected content.

    Every state other than that (a short file, a file of the right size with other content) is
    recorded as a violation. A file is hashed once per identity (inode, size, times).
    """

    def __init__(self, path, size, sha256, interval=0.02):
        self.path, self.size, self.sha256 = path, size, sha256
        self.interval = interval
        self.violations = []
        self.seen_complete = False
        self._verified = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join()

    @staticmethod
    def _identity(st):
        return (st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)

    def _check_once(self):
        try:
            fd = os.open(self.path, os.O_RDONLY)
        except FileNotFoundError:
            return
        try:
            before = os.fstat(fd)
            if before.st_size != self.size:
                self.violations.append(f"{time.strftime('%H:%M:%S')} final path holds "
                                       f"{before.st_size} of {self.size} bytes")
                return
            if self._identity(before) == self._verified:
                return
            h = hashlib.sha256()
            with os.fdopen(os.dup(fd), "rb") as f:
                while chunk := f.read(1 << 20):
                    h.update(chunk)
            after = os.fstat(fd)
            if self._identity(after) != self._identity(before):
                return  # written to while hashed: look again
            if h.hexdigest() != self.sha256:
                self.violations.append(f"{time.strftime('%H:%M:%S')} final path holds "
                                       f"{self.size} bytes with sha256 {h.hexdigest()}")
                return
            self._verified = self._identity(before)
            self.seen_complete = True
        finally:
            os.close(fd)

    def _run(self):
        while not self._stop.is_set() and not self.violations:
            self._check_once()
            self._stop.wait(self.interval)
