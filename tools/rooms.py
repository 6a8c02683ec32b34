#!/usr/bin/env python3
"""Checks that the tool's rooms include only downwards.

Usage: rooms.py TOOLS_DIR ROOM... (the rooms from the lowest to the highest).
A source in a room may include headers of its own room and of the rooms below
it; main.cpp, at the top, any room's. Fails, naming each offending line, when a
room includes one above it, or names a header that is in no room.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    tools = pathlib.Path(sys.argv[1])
    rooms = sys.argv[2:]
    rank = {room: level for level, room in enumerate(rooms)}
    faults = []
    sources = [tools / "main.cpp"]
    for room in rooms:
        sources += sorted((tools / room).glob("*.[ch]*"))
    loose = [p.name for p in tools.glob("*") if p.suffix in (".h", ".cpp") and p.name != "main.cpp"]
    if loose:
        faults.append("sources in no room: " + ", ".join(sorted(loose)))
    for source in sources:
        if source.suffix not in (".h", ".cpp"):
            continue
        room = source.parent.name if source.parent != tools else None
        level = rank[room] if room else len(rooms)
        for number, line in enumerate(source.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            header = match.group(1)
            target = header.split("/")[0] if "/" in header else None
            if target in ("core", "engine") or header in ("velkio.h", "velkio_sim.h"):
                continue  # the library's own headers, and the internal libraries below the tool
            where = "%s:%d" % (source.relative_to(tools), number)
            if target not in rank:
                faults.append("%s includes %s, which is in no room" % (where, header))
            elif rank[target] > level:
                faults.append("%s includes %s: room %s is above %s" % (where, header, target, room))
            elif not (tools / header).is_file():
                faults.append("%s includes %s, which does not exist" % (where, header))
    for fault in faults:
        print(fault)
    if not faults:
        print("%d sources in %d rooms include only downwards" % (len(sources), len(rooms)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
