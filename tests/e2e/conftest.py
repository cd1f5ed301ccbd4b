"""Fixtures for the multi-node tests: a fresh LAN per test, removed afterwards whatever happens.

LORVANE_SKIP_E2E=1 skips the whole directory (for local runs). Without root or the daemon
program the tests are skipped with the reason; CI runs them as root.
"""

import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import netns  # noqa: E402


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def pytest_configure(config):
    # A terminated run still tears its fixtures down (SIGKILL is covered by cleanup_stale and
    # by the daemons' parent-death signal).
    signal.signal(signal.SIGTERM, _raise_interrupt)


def pytest_collection_modifyitems(config, items):
    if os.environ.get("LORVANE_SKIP_E2E", "") not in ("", "0"):
        reason = "LORVANE_SKIP_E2E is set"
    else:
        reason = netns.missing_prerequisites()
    if reason:
        for item in items:
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="session", autouse=True)
def _stale_runs():
    """Removes what earlier aborted runs left behind (namespaces, work directories)."""
    if not netns.missing_prerequisites():
        netns.cleanup_stale()
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for lan in getattr(item, "_e2e_lans", []):
            for node in lan.nodes:
                report.sections.append((f"log of node {node.name} ({report.when})",
                                        node.log_tail(80)))
            reports = lan.sanitizer_reports()
            if reports:
                report.sections.append((f"sanitizer reports ({report.when})", reports))


@pytest.fixture
def lan(request):
    """An empty LAN; nodes are added with lan.add_node(name)."""
    with netns.Lan() as network:
        request.node._e2e_lans = getattr(request.node, "_e2e_lans", []) + [network]
        yield network


@pytest.fixture
def pair(lan):
    """Nodes a and b: paired, sharing one folder, daemons not yet started."""
    return netns.paired_nodes(lan, "a", "b")
