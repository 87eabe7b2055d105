#!/usr/bin/env python3
"""Checks the include direction between the components of the core.

The core is a stack: each component under libvek/include/libvek and libvek/src includes only
itself and the components below it (BELOW lists the direct ones; those they stand on count too).
Prints the measured graph between components with the number of include lines per edge, then
every include that goes up or sideways, or into a folder the table does not know; exits 1 when
there is one. The binding and the tests use the same component names for their folders: a folder
under module/, module/include/, tests/cpp/ or tests/python/ that is no component is reported too.
Run by ctest as `layers`.

The binding under module/ uses the core's public names only: it names no `detail::` of the core
(nanobind's `nb::detail` is its own business) and declares no namespace of its own called detail
or `*_detail`.
"""

import collections
import pathlib
import re
import sys

# Each component and the components directly below it.
BELOW = {
    "runtime": [],
    "poly": ["runtime"],
    "array": ["poly"],
    "numeric": ["array"],
    "constraint": ["numeric"],
    "model": ["constraint"],
    "embedding": ["poly"],
    "loader": ["model"],
    "result": ["model", "embedding"],
    "solve": ["result"],
    "client": ["solve"],
}


# The trees whose folders are named for components, and the folders they may have besides: the
# test hooks of the module.
NAMED_TREES = {"module": {"include", "testing"}, "module/include": set(), "tests/cpp": set(), "tests/python": set()}

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]libvek/([A-Za-z0-9_]+)/[^">]*[">]')


def reachable(name, seen=None):
    """The components that `name` may include: itself and everything below it."""
    seen = set() if seen is None else seen
    if name not in seen:
        seen.add(name)
        for below in BELOW[name]:
            reachable(below, seen)
    return seen


def check_table():
    """The table itself must be a stack: no component stands on itself through others."""
    for name in BELOW:
        for below in BELOW[name]:
            if name in reachable(below):
                return [f"the table has a loop through {name} and {below}"]
    return []


DETAIL_NAME = re.compile(r"(?<![\w:])(?:libvek::)?detail::(\w+)")
DETAIL_NAMESPACE = re.compile(r"\b(?:namespace\s+(?!nanobind::)[\w:]*\bdetail\b|\w+_detail\b)")


def check_binding(root):
    """No file under module/ names a detail of the core or has a detail namespace of its own."""
    problems = []
    base = root / "module"
    for path in sorted(base.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or not path.is_file():
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            where = f"{path.relative_to(root)}:{number}: {line.strip()}"
            for match in DETAIL_NAME.finditer(line):
                problems.append(f"{where}: the binding names the core's detail::{match.group(1)}")
            if DETAIL_NAMESPACE.search(line):
                problems.append(f"{where}: a detail namespace in the binding")
    return problems


def check_folder_names(root):
    """Every folder of the binding and of the tests is named for a component."""
    problems = []
    for tree, extra in NAMED_TREES.items():
        for path in sorted((root / tree).iterdir()):
            if not path.is_dir() or path.name.startswith((".", "__")):
                continue
            if path.name not in BELOW and path.name not in extra:
                problems.append(f"{path.relative_to(root)}: the folder {path.name} is not in the component table")
    return problems


def main(root):
    problems = check_table() + check_folder_names(root) + check_binding(root)
    edges = collections.Counter()
    for base in (root / "libvek/include/libvek", root / "libvek/src"):
        for path in sorted(base.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h") or not path.is_file():
                continue
            source = path.relative_to(base).parts[0]
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                where = f"{path.relative_to(root)}:{number}: {line.strip()}"
                if source not in BELOW:
                    problems.append(f"{where}: the folder {source} is not in the component table")
                    continue
                if target not in BELOW:
                    problems.append(f"{where}: the folder {target} is not in the component table")
                    continue
                if target != source:
                    edges[source, target] += 1
                if target not in reachable(source):
                    problems.append(f"{where}: {source} may not include {target}")
    print("includes between components (lines):")
    for (source, target), count in sorted(edges.items()):
        print(f"  {source} -> {target}: {count}")
    if problems:
        print(f"{len(problems)} problem(s) (includes against the stack, folders not named for a component, detail in the binding):")
        for problem in problems:
            print("  " + problem)
        return 1
    print("no include goes up the stack; the binding names no detail of the core")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(__file__).resolve().parent.parent))
