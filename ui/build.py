#!/usr/bin/env python3
"""Builds the dashboard into an output directory (its "dist" tree).

Until the dashboard's own sources exist, the build takes the placeholder tree: index.html and
favicon.ico are copied as they are, every file under assets/ is named after its content hash
("app.js" becomes "app-1a2b3c4d.js"), and index.html is rewritten to load the hashed names by
their absolute /assets/ paths. The program embeds whatever this step leaves in the output.
"""

import argparse
import hashlib
import pathlib
import shutil
import sys


def hashed_name(path: pathlib.Path) -> str:
    digest = hashlib.sha256(path.read_bytes()).hexdigest()[:8]
    return f"{path.stem}-{digest}{path.suffix}"


def build(source: pathlib.Path, out: pathlib.Path) -> None:
    if out.exists():
        shutil.rmtree(out)
    (out / "assets").mkdir(parents=True)
    renames = {}
    for asset in sorted((source / "assets").rglob("*")):
        if not asset.is_file():
            continue
        rel = asset.relative_to(source / "assets")
        target = out / "assets" / rel.parent / hashed_name(asset)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(asset, target)
        renames[f"/assets/{rel.as_posix()}"] = f"/assets/{target.relative_to(out / 'assets').as_posix()}"
    index = (source / "index.html").read_text(encoding="utf-8")
    for old, new in renames.items():
        index = index.replace(f'"{old}"', f'"{new}"')
    (out / "index.html").write_text(index, encoding="utf-8")
    shutil.copyfile(source / "favicon.ico", out / "favicon.ico")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True, type=pathlib.Path, help="output (dist) directory")
    parser.add_argument(
        "--source",
        type=pathlib.Path,
        default=pathlib.Path(__file__).resolve().parent / "placeholder",
        help="tree to build from",
    )
    args = parser.parse_args()
    build(args.source, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
