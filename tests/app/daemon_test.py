"""The daemon program as a user runs it: command line, first start, restart, signals."""

import hashlib
import json
import os
import re
import select
import signal
import socket
import sqlite3
import stat
import subprocess
import time

import pytest

DAEMON = os.environ.get("LORVANE_DAEMON", os.path.join(os.path.dirname(__file__), "../../build/lorvane-daemon"))
FATAL_PREFIX = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return str(s.getsockname()[1])


class Running:
    """A daemon process waited for until it says it is running."""

    def __init__(self, config_dir, *extra, env=None):
        full_env = dict(os.environ, **(env or {}))
        for var in ("LORVANE_CONFIG_DIR", "LORVANE_PORT", "LORVANE_GRPC_PORT"):
            if env is None or var not in env:
                full_env.pop(var, None)
        self.proc = subprocess.Popen(
            [DAEMON, "--config", str(config_dir), "--grpc-port", free_port(), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.stdout = ""
        self.wait_for_output("Lorvane daemon running. Press Ctrl+C to stop.")

    def wait_for_output(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text not in self.stdout:
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                raise AssertionError(f"no {text!r} in output: {self.stdout!r} stderr: {self.proc.stderr.read()!r}")
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536).decode()
                self.stdout += chunk

    def stop(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)
        out, err = self.proc.communicate(timeout=30)
        self.stdout += out.decode()
        return self.proc.returncode, err.decode()


def run(*args, env=None, timeout=30):
    return subprocess.run([DAEMON, *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))


@pytest.mark.parametrize("args,status,stream,text", [
    (["-h"], 0, "stdout", "-grpc-port string"),
    (["--help"], 0, "stdout", "HTTP API port (default \"8090\")"),
    (["-nosuch"], 2, "stderr", "flag provided but not defined: -nosuch"),
    (["--port"], 2, "stderr", "flag needs an argument: -port"),
])
def test_command_line_help_and_errors(args, status, stream, text):
    result = run(*args)
    assert result.returncode == status
    assert text in getattr(result, stream)
    if status == 2:
        assert "Usage of lorvane-daemon" in result.stderr


def test_first_start_creates_identity_and_restart_keeps_it(tmp_path):
    d = Running(tmp_path)
    for name in ("config.json", "cert.pem", "key.pem", "state.db", "lorvane.log"):
        assert (tmp_path / name).exists(), name
    assert stat.S_IMODE(os.stat(tmp_path / "key.pem").st_mode) == 0o600
    assert stat.S_IMODE(os.stat(tmp_path / "cert.pem").st_mode) == 0o644
    assert stat.S_IMODE(os.stat(tmp_path / "config.json").st_mode) == 0o600
    assert "[INFO] [SYS] Lorvane Daemon Starting (headless mode)..." in d.stdout
    status, _ = d.stop()
    assert status == 0
    assert "Lorvane daemon shutting down gracefully..." in d.stdout

    config_bytes = (tmp_path / "config.json").read_bytes()
    device_id = json.loads(config_bytes)["deviceID"]
    cert = subprocess.run(["openssl", "x509", "-in", str(tmp_path / "cert.pem"), "-noout", "-text"],
                          capture_output=True, text=True, check=True).stdout
    assert f"Subject: CN = {device_id}" in cert
    assert f"Issuer: CN = {device_id}" in cert
    assert "Serial Number: 1 (0x1)" in cert
    assert "ED25519" in cert
    assert "X509v3 Key Usage: critical" in cert
    assert "Digital Signature, Key Encipherment" in cert
    assert "TLS Web Server Authentication, TLS Web Client Authentication" in cert
    assert "X509v3 Basic Constraints: critical" in cert and "CA:FALSE" in cert
    assert "Key Identifier" not in cert and "Alternative Name" not in cert

    db = sqlite3.connect(tmp_path / "state.db")
    tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"folders", "file_index", "devices", "folder_shares", "pending_shares", "folder_links",
            "sync_history", "conflicts", "active_transfers", "schema_version",
            "s3_endpoints"} <= tables
    assert [r[0] for r in db.execute("SELECT version FROM schema_version ORDER BY version")] == [1, 2, 3, 4, 5, 6]
    db.close()

    mtime = os.stat(tmp_path / "config.json").st_mtime_ns
    status, _ = Running(tmp_path).stop(signal.SIGINT)
    assert status == 0
    assert (tmp_path / "config.json").read_bytes() == config_bytes
    assert os.stat(tmp_path / "config.json").st_mtime_ns == mtime


def test_environment_overrides_flags(tmp_path):
    flag_dir, env_dir = tmp_path / "flag", tmp_path / "env"
    d = Running(flag_dir, env={"LORVANE_CONFIG_DIR": str(env_dir)})
    d.stop()
    assert (env_dir / "config.json").exists()
    assert not (flag_dir / "config.json").exists()

    # An empty variable leaves the flag's value standing.
    d = Running(flag_dir, env={"LORVANE_CONFIG_DIR": ""})
    d.stop()
    assert (flag_dir / "config.json").exists()


def test_second_daemon_on_the_same_grpc_port_fails(tmp_path):
    port = free_port()
    first = subprocess.Popen([DAEMON, "--config", str(tmp_path / "a"), "-grpc-port=" + port],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while True:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                if s.connect_ex(("127.0.0.1", int(port))) == 0:
                    break
            assert time.monotonic() < deadline and first.poll() is None
            time.sleep(0.05)
        second = run("--config", str(tmp_path / "b"), "--grpc-port", port)
        assert second.returncode == 1
        assert re.search(FATAL_PREFIX + "gRPC listen failed: ", second.stderr, re.M), second.stderr
    finally:
        first.send_signal(signal.SIGTERM)
        assert first.wait(timeout=30) == 0


@pytest.mark.parametrize("setup,prefix", [
    ("state_db_is_directory", "Failed to init DB: "),
    ("config_is_directory", "Failed to load config: "),
    ("bad_port", "gRPC listen failed: "),
])
def test_fatal_start_up_errors(tmp_path, setup, prefix):
    args = ["--config", str(tmp_path), "--grpc-port", free_port()]
    if setup == "state_db_is_directory":
        (tmp_path / "state.db").mkdir()
    elif setup == "config_is_directory":
        (tmp_path / "config.json").mkdir()
    else:
        args[-1] = "not-a-port"
    result = run(*args)
    assert result.returncode == 1
    assert re.search(FATAL_PREFIX + prefix, result.stderr, re.M), result.stderr


def test_corrupt_config_is_kept_aside_and_replaced(tmp_path):
    (tmp_path / "config.json").write_text('{"deviceID": 5}')
    Running(tmp_path).stop()
    backups = list(tmp_path.glob("config.json.corrupt-*"))
    assert len(backups) == 1
    assert backups[0].read_text() == '{"deviceID": 5}'
    assert stat.S_IMODE(os.stat(backups[0]).st_mode) == 0o600


def wait_until(predicate, timeout=10):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.05)


def index_rows(db_path, folder_id):
    db = sqlite3.connect(db_path, timeout=30)
    try:
        return {r[0]: (r[1], r[2]) for r in db.execute(
            "SELECT relative_path, version_hash, is_deleted FROM file_index WHERE folder_id = ?",
            (folder_id,))}
    finally:
        db.close()


def test_stored_folder_is_indexed_at_start_and_kept_current(tmp_path):
    config_dir, folder = tmp_path / "cfg", tmp_path / "Sync"
    folder.mkdir()
    (folder / "a.txt").write_text("alpha")
    (folder / ".lorvaneignore").write_text("*.log\n")
    (folder / "skip.log").write_text("ignored")
    Running(config_dir).stop()  # creates state.db
    db = sqlite3.connect(config_dir / "state.db")
    db.execute("INSERT INTO folders (id, label, local_path) VALUES ('f1', 'Sync', ?)", (str(folder),))
    db.commit()
    db.close()

    d = Running(config_dir)
    try:
        sha = lambda data: hashlib.sha256(data).hexdigest()
        rows = lambda: index_rows(config_dir / "state.db", "f1")
        assert wait_until(lambda: rows().get("a.txt") == (sha(b"alpha"), 0)), rows()
        assert "skip.log" not in rows()

        (folder / "new.txt").write_bytes(b"new")
        (folder / "a.txt").write_bytes(b"alpha, changed")
        (folder / "x.tmp-lorvane").write_bytes(b"partial")
        assert wait_until(lambda: rows().get("new.txt") == (sha(b"new"), 0)
                          and rows().get("a.txt") == (sha(b"alpha, changed"), 0)), rows()

        os.rename(folder / "new.txt", folder / "renamed.txt")
        assert wait_until(lambda: rows().get("renamed.txt") == (sha(b"new"), 0)
                          and rows().get("new.txt", (None, 0))[1] == 1), rows()
        os.remove(folder / "a.txt")
        assert wait_until(lambda: rows().get("a.txt", (None, 0))[1] == 1), rows()
        assert not any("tmp-lorvane" in p for p in rows())
    finally:
        assert d.stop()[0] == 0


def test_peer_port_speaks_tls13_only(tmp_path):
    port = free_port()
    d = Running(tmp_path / "node", "--grpc-port", port)
    try:
        cert, key = tmp_path / "node" / "cert.pem", tmp_path / "node" / "key.pem"

        def s_client(version):
            return subprocess.run(
                ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", version,
                 "-cert", str(cert), "-key", str(key)],
                input="", capture_output=True, text=True, timeout=30)

        old = s_client("-tls1_2")
        assert "alert protocol version" in old.stderr + old.stdout
        assert "Cipher is (NONE)" in old.stdout
        new = s_client("-tls1_3")
        assert "New, TLSv1.3" in new.stdout, new.stdout + new.stderr
    finally:
        assert d.stop()[0] == 0
