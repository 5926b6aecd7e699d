#!/usr/bin/env python3
"""Fails when a value that GCC 12 destroys twice is written inside a `co_await` operand.

GCC 12 runs the destructor of some temporaries of a `co_await` operand twice: a lambda closure
(a capturing lambda drops its captures twice, so a captured shared_ptr loses two references) and
an aggregate built in place (`Record{a, b}`, `{a, b}` for a by-value parameter, or C++20
`Record(a, b)`). Values built by a user-declared constructor, function results, and copies or
moves of named variables are destroyed once. The compiler gives no warning, so the rule is kept
by this check: such a value is named in a local first and the local is awaited or moved in.

What the check flags inside the operand of `co_await` (from the keyword to the end of the
expression it belongs to: a `;`, a `,` outside brackets, or the bracket that encloses it):
  - a lambda introducer `[...]`,
  - a brace `{` (braced initialisation of any kind; the type cannot be told apart here),
  - a project type named in PascalCase followed by `(`, the paren form of aggregate
    initialisation.
and, anywhere in the statement of a `co_await`, a conditional operator `?`: GCC 12 destroys the
result of an await that is one branch of `?:` twice (a failure's text freed twice). Comments,
string and character literals are ignored. A line may opt out with the comment
`co_await-check: allow` when a reviewer has confirmed the value is trivially destructible.

Usage: check_co_await.py [paths...]   (default: src tools tests under the project root)
Exit status 1 when anything is flagged, with one "file:line: reason" line per finding.
"""

from __future__ import annotations

import os
import re
import sys
from dataclasses import dataclass
from typing import Iterable, List

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp", ".ipp")
ALLOW_MARK = "co_await-check: allow"

_TOKEN = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>\.?[0-9](?:[0-9A-Za-z_.]|'(?=[0-9A-Za-z])|[eEpP][+-])*)
  | (?P<op>::|->|\S)
    """,
    re.VERBOSE,
)
_PASCAL_CASE = re.compile(r"^[A-Z][a-z0-9]+[A-Za-z0-9]*$")


@dataclass(frozen=True)
class Token:
    kind: str
    text: str
    line: int


@dataclass(frozen=True)
class Finding:
    path: str
    line: int
    reason: str

    def __str__(self) -> str:
        return f"{self.path}:{self.line}: {self.reason}"


def _blank_literals(source: str) -> str:
    """Replaces comments with spaces and literal contents with nothing, keeping line breaks."""
    out: List[str] = []
    i = 0
    n = len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
            comment = source[i:end]
            out.append(" " * len(comment) if ALLOW_MARK not in comment else " " + ALLOW_MARK)
            i = end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join("\n" if ch == "\n" else " " for ch in source[i:end]))
            i = end
        elif c == "R" and source.startswith('R"', i) and (i == 0 or not (source[i - 1].isalnum() or source[i - 1] == "_")):
            open_paren = source.find("(", i + 2)
            delimiter = source[i + 2 : open_paren]
            close = source.find(")" + delimiter + '"', open_paren)
            end = n if close < 0 else close + len(delimiter) + 2
            out.append('""' + "\n" * source.count("\n", i, end))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and source[i - 1].isalnum() and i + 1 < n and source[i + 1].isalnum())):
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            out.append(c + c)
            i = min(j + 1, n)
        else:
            out.append(c)
            i += 1
    return "".join(out)


def _tokens(source: str) -> List[Token]:
    tokens: List[Token] = []
    line = 1
    for match in _TOKEN.finditer(_blank_literals(source)):
        text = match.group(0)
        if match.lastgroup != "ws":
            tokens.append(Token(match.lastgroup, text, line))
        line += text.count("\n")
    return tokens


_OPENERS = {"(": ")", "[": "]", "{": "}"}
_CLOSERS = set(_OPENERS.values())
# A `[` after one of these starts a subscript, not a lambda.
_SUBSCRIPT_AFTER_OP = {")", "]", ">"}


def _operand_findings(tokens: List[Token], start: int) -> Iterable[tuple[int, str]]:
    depth = 0
    in_lambda = False  # the next brace group is the body of a lambda already reported
    previous = tokens[start]
    i = start + 1
    while i < len(tokens):
        token = tokens[i]
        text = token.text
        if depth == 0 and (text in (";", ",") or text in _CLOSERS):
            return
        if text == "[" and not (previous.kind in ("ident", "number") or previous.text in _SUBSCRIPT_AFTER_OP):
            if previous.text != "[":  # `[[attribute]]` cannot stand in an expression
                yield token.line, "lambda inside a co_await operand; name it in a local first"
                in_lambda = True
        elif text == "{":
            if not in_lambda:
                yield token.line, "braced temporary inside a co_await operand; name it in a local first"
            in_lambda = False
            # The braces and their contents are one finding.
            inner = 0
            while i < len(tokens):
                if tokens[i].text == "{":
                    inner += 1
                elif tokens[i].text == "}":
                    inner -= 1
                    if inner == 0:
                        break
                i += 1
            previous = tokens[i] if i < len(tokens) else token
            i += 1
            continue
        elif (
            token.kind == "ident"
            and _PASCAL_CASE.match(text)
            and i + 1 < len(tokens)
            and tokens[i + 1].text == "("
            and previous.text not in (".", "->")
        ):
            yield token.line, f"temporary {text}(...) inside a co_await operand; name it in a local first"
        if text in _OPENERS:
            depth += 1
        elif text in _CLOSERS:
            depth -= 1
        previous = token
        i += 1


_STATEMENT_ENDS = {";", "{", "}"}


def _in_conditional(tokens: List[Token], start: int) -> int | None:
    """The line of a `?` in the statement around the `co_await` at `start`, if any."""
    i = start
    while i > 0 and tokens[i - 1].text not in _STATEMENT_ENDS:
        i -= 1
    # A block after the await (the body of `if (co_await ...)`) is statements of its own; a
    # brace inside the operand is flagged on its own already.
    while i < len(tokens) and tokens[i].text not in _STATEMENT_ENDS:
        if tokens[i].text == "?":
            return tokens[i].line
        i += 1
    return None


def check_source(path: str, source: str) -> List[Finding]:
    allowed = {number for number, line in enumerate(source.splitlines(), 1) if ALLOW_MARK in line}
    tokens = _tokens(source)
    findings: List[Finding] = []
    seen = set()
    for index, token in enumerate(tokens):
        if token.kind != "ident" or token.text != "co_await":
            continue
        found = list(_operand_findings(tokens, index))
        conditional = _in_conditional(tokens, index)
        if conditional is not None:
            found.append((token.line, "co_await in a conditional expression; await in an if statement instead"))
        for line, reason in found:
            if line in allowed or (line, reason) in seen:
                continue
            seen.add((line, reason))
            findings.append(Finding(path, line, reason))
    return findings


def source_files(paths: Iterable[str]) -> Iterable[str]:
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in ("build", "node_modules"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


def main(argv: List[str]) -> int:
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = argv or [os.path.join(root, part) for part in ("src", "tools", "tests")]
    findings: List[Finding] = []
    for path in source_files(paths):
        with open(path, encoding="utf-8", errors="replace") as handle:
            findings.extend(check_source(os.path.relpath(path, root), handle.read()))
    for finding in findings:
        print(finding)
    if findings:
        print(f"{len(findings)} value(s) inside co_await operands; name them before awaiting", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
