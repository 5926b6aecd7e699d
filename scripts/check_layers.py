#!/usr/bin/env python3
"""The lower modules of src/ never include the modules built on them: the models, utilities,
platform layer, storage, discovery and update check know nothing of the transfer engine, the
commands, start-up, the shell or the window program. A fact both sides need lives in the lower
module (src/models for protocol facts).

  check_layers.py [source dir]
"""

import re
import sys
from pathlib import Path

LOWER = ["util", "platform", "models", "db", "discovery", "update"]
UPPER = ["transfer", "commands", "startup", "shell", "app"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z_]+)/[^"]*"', re.MULTILINE)


def main():
    src = Path(sys.argv[1] if len(sys.argv) > 1 else ".") / "src"
    found = []
    for module in LOWER:
        for path in sorted((src / module).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = INCLUDE.match(line)
                if match and match.group(1) in UPPER:
                    found.append(f"{path.relative_to(src.parent)}:{number}: {line.strip()}")
    for line in found:
        print(line)
    print(f"{len(found)} includes of a higher module from {', '.join(LOWER)}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
