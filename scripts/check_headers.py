#!/usr/bin/env python3
"""Every header under src/ compiles on its own (included twice, so a missing `#pragma once`
shows) and all of them compile together in one translation unit.

The headers are found when the check runs, so a new header is covered without editing anything
here. Each header is compiled with the flags the build gives the sources of its own target, taken
from compile_commands.json (an entry of a source, or of a unit that compiles several sources of
the target together): the window program's headers (src/app) with the window library's GTK
flags, every other header with the core library's. Without a window build the src/app headers are
left out. Compiling stops at syntax (-fsyntax-only); nothing is written but the small units.

With --cache-dir, a unit that compiled is remembered there under a digest of what it compiles: the
compiler and its flags, the unit, and every file of the project that it reaches through quoted
includes, found as the compiler would (next to the including file, then along the -I folders).
The next run compiles only units whose digest is new: a changed header, or any it includes, is
compiled again. System headers are not read; the installed packages' record stands for them.

  check_headers.py --source-dir . --compile-commands build/dev/compile_commands.json \
                   --work-dir build/dev/header_check [--jobs 3] [--cache-dir DIR]
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

# The compiler's own output options, dropped from a source's command (with their argument).
DROPPED_WITH_ARGUMENT = {"-o", "-c", "-MT", "-MF", "-MQ"}
DROPPED_ALONE = {"-MD", "-MMD"}


def flags_of(entry, source):
    """The compiler and its flags from one compile_commands.json entry, without the launcher, the
    source and the outputs."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    if args and os.path.basename(args[0]).startswith("ccache"):
        args = args[1:]
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in DROPPED_WITH_ARGUMENT:
            skip = True
            continue
        if arg in DROPPED_ALONE or arg == source:
            continue
        kept.append(arg)
    return kept


# A unit of a build that compiles several sources of a target together: it includes each source
# by its absolute path, one per line.
UNIT_NAME = re.compile(r"unity_\d+_cxx\.cxx$")
UNIT_INCLUDE = re.compile(r'^#include "(.+)"$', re.MULTILINE)


def sources_of(entry):
    """The sources one compile_commands.json entry compiles: its file, or the sources that a unit
    of several includes (they share the flags, being of one target)."""
    file = Path(entry["directory"], entry["file"]).resolve()
    if not UNIT_NAME.search(file.name):
        return [file]
    try:
        text = file.read_text()
    except OSError:
        return []
    return [Path(included).resolve() for included in UNIT_INCLUDE.findall(text)]


def target_flags(entries, source_dir):
    """Flags for the core library and (when built) for the window code, keyed "core" and "app"."""
    src = (source_dir / "src").resolve()
    found = {}
    for entry in entries:
        relative = None
        for file in sources_of(entry):
            try:
                relative = file.relative_to(src)
                break
            except ValueError:
                continue
        if relative is None:
            continue
        key = "app" if relative.parts[0] == "app" else "core"
        if key not in found:
            found[key] = (flags_of(entry, entry["file"]), entry["directory"])
    return found


def compile_unit(flags, directory, unit):
    command = flags + ["-fsyntax-only", "-x", "c++", str(unit)]
    done = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    return done.returncode, done.stderr


QUOTED_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
# What stands for the system headers in a digest: the installed packages' record changes with them.
SYSTEM_RECORD = Path("/var/lib/dpkg/status")


def include_dirs(flags, directory):
    """The folders of the -I flags, in their order."""
    found = []
    for i, arg in enumerate(flags):
        path = None
        if arg == "-I" and i + 1 < len(flags):
            path = flags[i + 1]
        elif arg.startswith("-I") and len(arg) > 2:
            path = arg[2:]
        if path is not None:
            found.append(Path(directory, path).resolve())
    return found


class Digests:
    """Digests of units by what they compile; files are read once per run."""

    def __init__(self, source_dir, build_dir):
        self.roots = [source_dir.resolve(), build_dir.resolve()]
        self.texts = {}
        try:
            self.system = str(SYSTEM_RECORD.stat().st_mtime_ns)
        except OSError:
            self.system = ""
        self.compilers = {}

    def text(self, path):
        if path not in self.texts:
            try:
                self.texts[path] = path.read_bytes()
            except OSError:
                self.texts[path] = None
        return self.texts[path]

    def compiler(self, program):
        if program not in self.compilers:
            try:
                done = subprocess.run([program, "--version"], capture_output=True, text=True)
                self.compilers[program] = done.stdout
            except OSError:
                self.compilers[program] = ""
        return self.compilers[program]

    def in_project(self, path):
        return any(path == root or root in path.parents for root in self.roots)

    def of(self, flags, directory, unit):
        digest = hashlib.sha256()
        for part in [self.compiler(flags[0]), self.system, directory] + flags:
            digest.update(part.encode() + b"\0")
        dirs = include_dirs(flags, directory)
        seen = set()
        waiting = [unit.resolve()]
        while waiting:
            path = waiting.pop()
            if path in seen:
                continue
            seen.add(path)
            text = self.text(path)
            digest.update(str(path).encode() + b"\0" + (text if text is not None else b"\1missing") + b"\0")
            if text is None:
                continue
            for name in QUOTED_INCLUDE.findall(text.decode("utf-8", "replace")):
                for folder in [path.parent] + dirs:
                    candidate = (folder / name).resolve()
                    if candidate.is_file():
                        if self.in_project(candidate):
                            waiting.append(candidate)
                        break
                else:
                    digest.update(b"unfound\0" + name.encode() + b"\0")
        return digest.hexdigest()


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True, type=Path)
    parser.add_argument("--compile-commands", required=True, type=Path)
    parser.add_argument("--work-dir", required=True, type=Path)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--cache-dir", type=Path)
    options = parser.parse_args(argv)

    source_dir = options.source_dir.resolve()
    entries = json.loads(options.compile_commands.read_text())
    flags = target_flags(entries, source_dir)
    if "core" not in flags:
        print("no core library source in", options.compile_commands)
        return 1

    src = source_dir / "src"
    headers = sorted(path.relative_to(src).as_posix() for path in src.rglob("*.h"))
    if not headers:
        print("no headers under", src)
        return 1
    skipped = [h for h in headers if h.startswith("app/")] if "app" not in flags else []
    checked = [h for h in headers if h not in skipped]

    work = options.work_dir.resolve()
    work.mkdir(parents=True, exist_ok=True)
    for stale in work.glob("*.cpp"):
        stale.unlink()

    units = []  # (what, flag key, unit path)
    for header in checked:
        unit = work / (header.replace("/", "__")[:-2] + ".cpp")
        unit.write_text(f'#include "{header}"\n#include "{header}"\n')
        units.append((header, "app" if header.startswith("app/") else "core", unit))
    together = work / "all_headers.cpp"
    together.write_text("".join(f'#include "{header}"\n' for header in checked))
    units.append(("all headers in one unit", "app" if "app" in flags else "core", together))

    cache = options.cache_dir.resolve() if options.cache_dir else None
    digests = {}
    if cache is not None:
        cache.mkdir(parents=True, exist_ok=True)
        known = Digests(source_dir, options.compile_commands.resolve().parent)
        digests = {unit: known.of(*flags[key], unit) for _, key, unit in units}
        units = [u for u in units if not (cache / digests[u[2]]).exists()]

    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        runs = {pool.submit(compile_unit, *flags[key], unit): (what, unit) for what, key, unit in units}
        for run in concurrent.futures.as_completed(runs):
            code, errors = run.result()
            what, unit = runs[run]
            if code != 0:
                failures.append((what, errors))
            elif cache is not None:
                (cache / digests[unit]).touch()

    for what, errors in sorted(failures):
        print(f"FAILED: {what}\n{errors[:4000]}")
    if skipped:
        print(f"left out without a window build: {', '.join(skipped)}")
    compiled = f" ({len(units)} units compiled, the others passed before as they are)" if cache is not None else ""
    print(f"{len(checked)} headers alone and together: {len(failures)} failed{compiled}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
