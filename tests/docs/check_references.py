#!/usr/bin/env python3
"""Checks what README.md and docs/*.md point at, so that a reader who follows
them does not land on nothing:

- a relative link ([text](path) or [text](path#anchor), also #anchor alone)
  names a file of the repository and, when it has an anchor, a heading of it;
- '"Heading" in [file](file)' names a heading of that file;
- a repository path in backticks (deploy/..., tools/..., tests/... and the
  other top directories) exists (a * in it must match something);
- a --flag written after quillon-workload or quillon-render, or alone in
  backticks, is one the program's --help lists;
- `make TARGET` and `--target TARGET` name a target the build defines.

  check_references.py SOURCE_DIR QUILLON_WORKLOAD_BIN QUILLON_RENDER_BIN

Prints one line per fault and exits 1 when there is any.
"""
import glob
import os
import re
import subprocess
import sys

TOP_DIRS = ("deploy", "tools", "tests", "src", "bench", "docs", "cmake", "fuzz", ".ci")
PROGRAMS = ("quillon-workload", "quillon-render")
# Commands that end a program's flags on a line.
OTHER_COMMANDS = {"kubectl", "xargs", "sed", "ctest", "cmake", "tar", "ln", "jq"}
# Targets every CMake-generated build has.
BUILTIN_TARGETS = {"all", "clean", "help", "test", "install"}


def slug(heading):
    """GitHub's anchor for a heading: lower case, punctuation dropped, spaces
    to hyphens."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose_and_code(text):
    """Splits a Markdown text into prose lines and code lines (fenced or
    indented by four spaces after a blank line), with their line numbers."""
    prose, code = [], []
    fenced = False
    in_indented = False
    prev_blank = True
    for n, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced:
            code.append((n, line))
            continue
        if line.startswith("    ") and (prev_blank or in_indented) and not line.lstrip().startswith(("-", "|", "*")):
            in_indented = True
            code.append((n, line))
        else:
            if line.strip():
                in_indented = False
            prose.append((n, line))
        prev_blank = not line.strip()
    return prose, code


def headings(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            prose, _ = prose_and_code(f.read())
        cache[path] = {slug(m.group(1)): m.group(1)
                       for _, l in prose if (m := re.match(r"#{1,6} +(.*?) *#*$", l))}
    return cache[path]


def help_flags(program):
    out = subprocess.run([program, "--help"], capture_output=True, text=True,
                         env={"PATH": os.environ.get("PATH", "")})
    return set(re.findall(r"--[a-z][a-z0-9-]*", out.stdout + out.stderr))


class Flags:
    """The flags of one program: those its --help lists, and those it takes
    without listing them (a deprecated one), found by asking it to parse
    FLAG=x before --help."""

    def __init__(self, program):
        self.program = program
        self.known = help_flags(program)

    def __contains__(self, flag):
        if flag in self.known:
            return True
        out = subprocess.run([self.program, flag + "=x", "--help"], capture_output=True,
                             text=True, env={"PATH": os.environ.get("PATH", "")})
        if "unknown flag" in out.stdout + out.stderr:
            return False
        self.known.add(flag)
        return True


def build_targets(src):
    targets = set(BUILTIN_TARGETS)
    pattern = re.compile(r"\b(?:add_executable|add_library|add_custom_target|quillon_test)\(\s*([\w.-]+)")
    for cm in glob.glob(os.path.join(src, "**", "CMakeLists.txt"), recursive=True):
        with open(cm, encoding="utf-8") as f:
            targets.update(pattern.findall(f.read()))
    return targets


def main():
    src, workload_bin, render_bin = sys.argv[1:4]
    flags = {p: Flags(b) for p, b in zip(PROGRAMS, (workload_bin, render_bin))}
    for p, f in flags.items():
        if len(f.known) < 3:
            print(f"{p} --help lists no flags: is it built?")
            return 1
    targets = build_targets(src)
    faults = []
    docs = [os.path.join(src, "README.md")] + sorted(glob.glob(os.path.join(src, "docs", "*.md")))
    for doc in docs:
        rel_doc = os.path.relpath(doc, src)
        with open(doc, encoding="utf-8") as f:
            prose, code = prose_and_code(f.read())

        def fault(n, what):
            faults.append(f"{rel_doc}:{n}: {what}")

        for n, line in prose:
            for target in re.findall(r"\]\(([^)\s]+)\)", line):
                if re.match(r"[a-z]+:", target):
                    continue  # http:, https:, mailto:
                path, _, anchor = target.partition("#")
                full = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                if not os.path.exists(full):
                    fault(n, f"link to {target}: no file {os.path.relpath(full, src)}")
                elif anchor and full.endswith(".md") and anchor not in headings(full):
                    fault(n, f"link to {target}: no heading with anchor #{anchor}")
            for section, path in re.findall(r'"([^"]+)" in \[[^\]]*\]\(([^)#\s]+)\)', line):
                full = os.path.normpath(os.path.join(os.path.dirname(doc), path))
                if os.path.exists(full) and slug(section) not in headings(full):
                    fault(n, f'"{section}" is no heading of {path}')
        spans = [(n, s) for n, l in prose for s in re.findall(r"`([^`]+)`", l)]
        lines = spans + code
        # Flags this document gives another command (kubectl delete
        # --cascade=orphan): a lone mention of one of them is that command's.
        others = set()
        for _, text in lines:
            cmd = None
            for w in text.split():
                if w in OTHER_COMMANDS or os.path.basename(w) in PROGRAMS:
                    cmd = w
                elif w in ("|", "&&", ";", "||"):
                    cmd = None
                elif cmd in OTHER_COMMANDS and w.startswith("--"):
                    others.add(re.match(r"--[\w-]*", w).group(0))
        for n, text in lines:
            words = text.split()
            for w in words:
                w = w.strip(",;:()\"'")
                if not w.startswith(tuple(d + "/" for d in TOP_DIRS)):
                    continue
                if not re.fullmatch(r"[\w.*/-]+", w):
                    continue
                if "*" in w:
                    if not glob.glob(os.path.join(src, w)):
                        fault(n, f"{w}: matches no file")
                elif not os.path.exists(os.path.join(src, w)):
                    fault(n, f"{w}: no such file or directory")
            # Flags: those after one of the programs, up to a pipe or the
            # next command.
            prog = None
            for w in words:
                base = os.path.basename(w)
                if base in PROGRAMS:
                    prog = base
                elif w in ("|", "&&", ";", "||") or w in OTHER_COMMANDS:
                    prog = None
                elif prog and w.startswith("--"):
                    name = re.match(r"--[a-z][a-z0-9-]*", w)
                    if name and name.group(0) not in flags[prog]:
                        fault(n, f"{prog} has no flag {name.group(0)}")
            if len(words) == 1 and words[0].startswith("--") and (n, text) in spans:
                name = re.match(r"--[a-z][a-z0-9-]*", words[0])
                if name and name.group(0) not in others and not any(
                        name.group(0) in f for f in flags.values()):
                    fault(n, f"{words[0]}: no flag of {' or '.join(PROGRAMS)}")
            for m in re.finditer(r"(?:^|[\s;&|])make +([\w.-]+)", text):
                if not os.path.exists(os.path.join(src, "Makefile")) or m.group(1) not in targets:
                    fault(n, f"make {m.group(1)}: no such make target")
            for m in re.finditer(r"--target +([\w.-]+(?: +[\w.-]+)*)", text):
                for t in m.group(1).split():
                    if t.startswith("-"):
                        break
                    if t not in targets:
                        fault(n, f"--target {t}: no such build target")
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
