"""The harness itself: namespaces, links, multicast, seeding and clean-up."""

import os
import signal
import subprocess
import sys
import textwrap

import netns

RECEIVER = textwrap.dedent("""
    import socket, struct, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", 5353))
    mreq = struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton(sys.argv[1]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print("ready", flush=True)
    s.settimeout(20)
    while True:
        data, addr = s.recvfrom(2048)
        if data.startswith(b"e2e-probe "):
            print(data.decode(), addr[0], flush=True)
            break
""")

SENDER = textwrap.dedent("""
    import socket, sys, time
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(sys.argv[1]))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    for _ in range(int(sys.argv[2])):
        s.sendto(b"e2e-probe " + sys.argv[1].encode(), ("224.0.0.251", 5353))
        time.sleep(0.1)
""")


def start_receiver(node):
    proc = subprocess.Popen(["ip", "netns", "exec", node.ns, sys.executable, "-c", RECEIVER,
                             node.ip], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    node.lan.processes.append(proc)
    assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
    return proc


def test_nodes_reach_each_other_and_multicast_passes(lan):
    a, b, c = lan.add_node("a"), lan.add_node("b"), lan.add_node("c")
    for node in (a, b, c):
        node.start()

    # Each node's peer port answers from the other namespaces, never from the root namespace.
    assert a.tcp_reachable(b.ip) and b.tcp_reachable(a.ip) and c.tcp_reachable(a.ip)
    assert a.tcp_reachable("127.0.0.1")
    root = subprocess.run([sys.executable, "-c", "import socket; socket.create_connection("
                           f"('{a.ip}', 50051), timeout=1)"], capture_output=True)
    assert root.returncode != 0

    # mDNS's group and port reach every other node, beside the daemons' own sockets.
    receivers = [start_receiver(b), start_receiver(c)]
    a.exec(sys.executable, "-c", SENDER, a.ip, "50")
    for proc, node in zip(receivers, (b, c)):
        out, err = proc.communicate(timeout=30)
        assert out.strip() == f"e2e-probe {a.ip} {a.ip}", (node.name, out, err)


def test_link_down_cuts_one_node_off_and_up_restores_it(lan):
    a, b = lan.add_node("a"), lan.add_node("b")
    a.start()
    b.link_down()
    assert not b.tcp_reachable(a.ip, timeout=1)
    b.link_up()
    netns.wait_until(lambda: b.tcp_reachable(a.ip, timeout=1), 30, what="link back up")
    assert b.limit_rate("100mbit")  # the shaping used by the interrupted-transfer scenario
    assert b.tcp_reachable(a.ip)


def test_seeded_daemons_start_cleanly_and_keep_their_rows(pair):
    a, b = pair
    for node in (a, b):
        node.start()
    assert a.device_id != b.device_id
    for node, other in ((a, b), (b, a)):
        with node.db() as db:
            assert db.execute("SELECT name, public_key, status FROM devices WHERE peer_id = ?",
                              (other.device_id,)).fetchall() == [
                                  (other.device_name, other.public_key, "paired")]
            assert db.execute("SELECT id, local_path FROM folders").fetchall() == [
                (netns.FOLDER_ID, node.folder)]
            assert db.execute("SELECT folder_id, peer_id FROM folder_shares").fetchall() == [
                (netns.FOLDER_ID, other.device_id)]
            assert db.execute("SELECT local_folder_id, remote_folder_id, peer_id FROM "
                              "folder_links").fetchall() == [
                                  (netns.FOLDER_ID, netns.FOLDER_ID, other.device_id)]
    # Both logs are read before either node stops: a node that stops first would
    # cut the other's sync short and put a refused connection into its log.
    for node in (a, b):
        assert node.running
        # No discovery server is reachable on this LAN: the client's failed attempts are expected.
        bad = [line for line in node.log().splitlines()
               if ("[ERROR]" in line or "Failed" in line or "MIGRATIONS: Error" in line)
               and "[DISCOVERY]" not in line]
        assert bad == [], node.log_tail()
    for node in (a, b):
        assert node.stop() == 0


def test_trees_compare_paths_sizes_hashes_and_whole_second_times(tmp_path):
    left, right = tmp_path / "l", tmp_path / "r"
    for root in (left, right):
        netns.write_file(root, "d/x.bin", b"x" * 10, mtime=1_700_000_000)
        netns.write_file(root, "d/x.bin.tmp-lorvane", b"partial")
        os.makedirs(root / "empty")
    os.utime(right / "d/x.bin", ns=(1_700_000_000_900_000_000,) * 2)  # same second
    assert netns.tree(left) == netns.tree(right)
    assert set(netns.tree(left)) == {"d", "d/x.bin", "empty"}

    netns.write_file(right, "d/x.bin", b"y" * 10, mtime=1_700_000_000)
    assert netns.tree_diff(netns.tree(left), netns.tree(right)) != []
    netns.write_file(right, "d/x.bin", b"x" * 10, mtime=1_700_000_001)
    assert len(netns.tree_diff(netns.tree(left), netns.tree(right))) == 1


def test_final_path_watch_flags_partial_and_wrong_content(tmp_path):
    good = b"g" * 4096
    path = str(tmp_path / "f")
    for content, bad in ((good, False), (good[:100], True), (b"b" * 4096, True)):
        if os.path.exists(path):
            os.remove(path)
        with netns.FinalPathWatch(path, len(good), netns.sha256_bytes(good)) as watch:
            netns.write_file(tmp_path, "f", content)
            netns.wait_until(lambda: watch.violations or watch.seen_complete, 10)
        assert bool(watch.violations) == bad, watch.violations


def lan_names(prefix):
    return [ns for ns in netns.list_namespaces() if ns.startswith(prefix)]


def test_everything_is_removed_after_a_failure_and_after_a_killed_run(tmp_path):
    # A failure inside the block: daemons, namespaces and the work directory go.
    try:
        with netns.Lan() as network:
            node = network.add_node("a")
            node.start()
            pid, prefix, workdir = node.proc.pid, network.prefix, network.workdir
            raise RuntimeError("scenario failed")
    except RuntimeError:
        pass
    assert not netns.pid_alive(pid)
    assert lan_names(prefix) == [] and not os.path.exists(workdir)

    # A run killed outright leaves namespaces behind; its daemon dies with it, and the next run
    # removes the rest.
    script = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {os.path.dirname(netns.__file__)!r})
        import netns
        lan = netns.Lan()
        node = lan.add_node("a")
        node.start()
        print(lan.prefix, lan.workdir, node.proc.pid, flush=True)
        time.sleep(600)
    """)
    run = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                           env=dict(os.environ))
    try:
        prefix, workdir, pid = run.stdout.readline().split()
    finally:
        run.send_signal(signal.SIGKILL)
        run.wait()
    netns.wait_until(lambda: not netns.pid_alive(int(pid)), 10, what="orphaned daemon to die")
    assert len(lan_names(prefix)) == 2 and os.path.isdir(workdir)
    removed = netns.cleanup_stale()
    assert lan_names(prefix) == [] and not os.path.exists(workdir)
    assert workdir in removed


# Writes a report the way a sanitizer runtime does: to <last log_path>.<pid>.
FAKE_REPORT = textwrap.dedent("""
    import os
    for var in ("ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"):
        path = [o for o in os.environ[var].split(":") if o.startswith("log_path=")][-1][9:]
        with open(f"{path}.{os.getpid()}", "a") as f:
            f.write(f"WARNING: report through {var}\\n")
""")


def test_sanitizer_reports_of_a_program_fail_its_lan():
    env = dict(os.environ, TSAN_OPTIONS="halt_on_error=1:log_path=stderr", ASAN_OPTIONS="")
    try:
        with netns.Lan() as network:
            node = network.add_node("a", identity=False)
            subprocess.run(["ip", "netns", "exec", node.ns, sys.executable, "-c", FAKE_REPORT],
                           env=netns.program_env(node.dir, "fake", env), check=True)
    except AssertionError as e:
        text = str(e)
    else:
        raise AssertionError("a LAN whose program wrote sanitizer reports closed without failing")
    for var in netns.SANITIZER_OPTIONS:
        assert f"WARNING: report through {var}" in text
    assert "a/sanitizer-fake." in text
