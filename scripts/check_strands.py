#!/usr/bin/env python3
"""Fails when a task of src/ or tools/ is started on an executor that is no strand.

The runtime's io_context runs on several threads. A task started by `co_spawn` on its plain
executor can have two handlers of one of its sockets, streams or timers run at once (a stream's
deadline closing it beside its connect's completion), so every task runs on a strand of its own
(util/task_strand.h: `spawn_task`, `task_strand`). The check reads the first
argument of every `co_spawn(` call and wants a strand named in it: a name containing "strand"
(`strand`, `connection_strand`, `entry.strand`, `task_strand(executor)`). Comments and string
literals are ignored.

Usage: check_strands.py [paths...]   (default: src tools under the project root)
Exit status 1 when anything is flagged, with one "file:line: reason" line per finding.
"""

from __future__ import annotations

import os
import re
import sys
from typing import List, Tuple

from check_co_await import source_files

_CODE_NOISE = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"(?P<delim>[^(\s]*)\(.*?\)(?P=delim)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
    re.DOTALL,
)
_CO_SPAWN = re.compile(r"\bco_spawn\s*\(")


def _blank(match: re.Match) -> str:
    # Keeps the line breaks, so that line numbers stay right.
    return re.sub(r"[^\n]", " ", match.group(0))


def _first_argument(code: str, start: int) -> str:
    depth = 0
    for at in range(start, len(code)):
        c = code[at]
        if c in "([{":
            depth += 1
        elif c in ")]}" and depth > 0:
            depth -= 1
        elif c == ")" or (c == "," and depth == 0):
            return code[start:at]
    return code[start:]


def check_source(path: str, source: str) -> List[Tuple[str, int, str]]:
    code = _CODE_NOISE.sub(_blank, source)
    findings = []
    for match in _CO_SPAWN.finditer(code):
        argument = _first_argument(code, match.end())
        if "strand" in argument.lower():
            continue
        line = code.count("\n", 0, match.start()) + 1
        findings.append((path, line, f"co_spawn on `{' '.join(argument.split())}`, no strand; use spawn_task"))
    return findings


def main(argv: List[str]) -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = argv or [os.path.join(root, part) for part in ("src", "tools")]
    findings = []
    for path in source_files(paths):
        with open(path, encoding="utf-8", errors="replace") as handle:
            findings.extend(check_source(os.path.relpath(path, root), handle.read()))
    for path, line, reason in findings:
        print(f"{path}:{line}: {reason}")
    if findings:
        print(f"{len(findings)} task(s) started without a strand", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
