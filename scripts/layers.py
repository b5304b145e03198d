#!/usr/bin/env python3
"""Checks that every #include between the project's folders points down the
layer order (docs/development.md, "Layout"): src/ folders, and inside the hub
its rooms. Prints each include that points up, and "N passed, M failed".
Usage: layers.py [SRC]"""
import re
import sys
from pathlib import Path

# Lowest first; folders on one line share a layer.
ORDER = [["support", "cli"], ["platform"], ["net"], ["protocol"], ["config"], ["pairing"], ["session"],
         ["server"], ["backend", "attach", "hub"], ["commands"]]
# The hub's rooms, lowest first; "." is the hub's own folder (accounts'
# secrets and the limits), which every room but the store may use.
HUB_ORDER = [["store"], ["."], ["push"], ["relay"], ["http"]]

rank = {name: i for i, group in enumerate(ORDER) for name in group}
hub_rank = {name: i for i, group in enumerate(HUB_ORDER) for name in group}
include = re.compile(r'\s*#\s*include\s+"([a-z_]+(?:/[a-z_0-9.]+)+)"')


def room(parts):
    """The hub room of a path below src/hub/ ("." for the hub's own files)."""
    return parts[1] if len(parts) > 2 else "."


def main():
    src = Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    bad, unknown, total = [], set(), 0
    for f in sorted(src.rglob("*.[ch]pp")):
        parts = f.relative_to(src).parts
        if len(parts) < 2:
            continue  # main files sit on top
        here = parts[0]
        if here not in rank:
            unknown.add(here)
            continue
        for line in f.read_text(errors="replace").splitlines():
            m = include.match(line)
            if not m:
                continue
            target = m.group(1).split("/")
            there = target[0]
            if there not in rank:
                continue  # generated headers (version.hpp) and the like
            total += 1
            up = rank[there] > rank[here]
            inside_hub = here == "hub" and there == "hub"
            if inside_hub:
                a, b = room(parts), room(target)
                if a not in hub_rank or b not in hub_rank:
                    unknown.add("hub/" + (a if a not in hub_rank else b))
                    continue
                up = hub_rank[b] > hub_rank[a]
            if up:
                bad.append(f"{f.relative_to(src)} -> {m.group(1)}")
    for b in bad:
        print("up:", b)
    if unknown:
        print("folders not in the layer order:", ", ".join(sorted(unknown)))
    print(f"{total - len(bad)} passed, {len(bad) + len(unknown)} failed")
    return 1 if bad or unknown else 0


if __name__ == "__main__":
    sys.exit(main())
