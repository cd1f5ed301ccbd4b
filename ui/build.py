#!/usr/bin/env python3
"""Builds the dashboard into an output directory (its "dist" tree).

Installs the pinned tools from package-lock.json with `npm ci` when they are missing or the lock
file changed, checks the types, and runs the Vite build: index.html, favicon.ico and assets/ with
the script, the style sheet and the icon, each named after its content hash. The program embeds
whatever this step leaves in the output. A lock file keeps two builds (release and sanitizer
trees) from installing at the same time.
"""

import argparse
import fcntl
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys

UI = pathlib.Path(__file__).resolve().parent


def run(*cmd: str) -> None:
    result = subprocess.run(cmd, cwd=UI)
    if result.returncode != 0:
        raise SystemExit(f"ui build: {' '.join(cmd)} failed with status {result.returncode}")


def ensure_tools() -> None:
    if shutil.which("npm") is None or shutil.which("node") is None:
        raise SystemExit("ui build: node and npm are needed (scripts/deps installs them)")
    lock = (UI / "package-lock.json").read_bytes()
    want = hashlib.sha256(lock).hexdigest()
    stamp = UI / "node_modules" / ".lorvane-lock-sha256"
    if stamp.exists() and stamp.read_text().strip() == want:
        return
    print("ui build: installing the dashboard's tools (npm ci)", flush=True)
    run("npm", "ci", "--no-audit", "--no-fund", "--loglevel=error")
    stamp.write_text(want + "\n")


def build(out: pathlib.Path) -> None:
    with open(UI / ".build.lock", "w") as guard:
        fcntl.flock(guard, fcntl.LOCK_EX)
        ensure_tools()
        run(str(UI / "node_modules/.bin/tsc"), "--noEmit", "-p", str(UI))
        run(str(UI / "node_modules/.bin/vite"), "build", "--logLevel", "warn", "--emptyOutDir",
            "--outDir", os.fspath(out.resolve()))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True, type=pathlib.Path, help="output (dist) directory")
    args = parser.parse_args()
    build(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
