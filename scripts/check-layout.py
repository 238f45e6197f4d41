#!/usr/bin/env python3
"""Checks the source layout and prints the folder-level include graph.

Scans src/**/*.{cpp,hpp} and controller-plugin/src/** (its headers are included as
"plugin/..."), maps every quoted include to the folder it lands in and prints the
edges between folders with how many includes make each one. Exits 1 when:

- the folders include each other in a cycle (the cycle is named);
- a file under src/ outside wiring/, shell/ and devtool/ (and other than src/main.cpp)
  includes a "wiring/" header: the wiring knows every subsystem, nothing below it may
  know the wiring;
- a file includes another folder's *_commands header: a command family is the
  wiring's to route, never another subsystem's to call (wiring/ is where the families
  are put together, so it is the one folder allowed to);
- a .cpp under src/ (other than src/main.cpp and src/devtool/*) has no header of the
  same name beside it;
- a source file other than main.cpp sits directly under src/;
- a page's folder under ui/routes/ imports from anywhere in ui/ but ui/lib/,
  ui/components/ and itself: what two pages share lives in lib/ or components/, so no
  page depends on another page's files (packages are not checked).

Usage: check-layout.py [ROOT]   (ROOT defaults to the repository this script is in)
"""

import os
import re
import sys
from collections import Counter, defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# The module named by `import ... from 'x'`, `export ... from 'x'`, `import 'x'` and
# `import('x')`, in that order of groups.
UI_IMPORT = re.compile(
    r'''^[ \t]*(?:import|export)\b[^'"`;()]*?\bfrom\s*['"]([^'"]+)['"]'''
    r'''|^[ \t]*import\s*['"]([^'"]+)['"]'''
    r'''|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)''', re.MULTILINE)
UI_SUFFIXES = (".ts", ".tsx", ".js", ".jsx", ".mjs")
# What a page's folder may import from, beside itself.
UI_SHARED = ("lib", "components")
SOURCE_SUFFIXES = (".cpp", ".hpp")
PLUGIN_FOLDER = "plugin"
# Folders allowed to include the wiring's headers.
WIRING_USERS = {"wiring", "shell", "devtool"}
# Folders allowed to include another folder's *_commands header.
COMMAND_TABLE_USERS = {"wiring"}


def source_files(top):
    """Every .cpp/.hpp below `top`, as paths relative to `top`, sorted."""
    found = []
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        for name in filenames:
            if name.endswith(SOURCE_SUFFIXES):
                found.append(os.path.relpath(os.path.join(dirpath, name), top))
    return sorted(found)


class Tree:
    def __init__(self, root):
        self.src = os.path.join(root, "src")
        self.plugin = os.path.join(root, "controller-plugin", "src")
        # (display path, absolute path, folder or None for src/main.cpp and the like)
        self.files = []
        for rel in source_files(self.src):
            parts = rel.split(os.sep)
            folder = parts[0] if len(parts) > 1 else None
            self.files.append(("src/" + "/".join(parts), os.path.join(self.src, rel), folder))
        if os.path.isdir(self.plugin):
            for rel in source_files(self.plugin):
                self.files.append(
                    ("controller-plugin/src/" + rel.replace(os.sep, "/"), os.path.join(self.plugin, rel), PLUGIN_FOLDER))
        self.folders = {f for f in os.listdir(self.src) if os.path.isdir(os.path.join(self.src, f))}
        if os.path.isdir(os.path.join(self.plugin, PLUGIN_FOLDER)):
            self.folders.add(PLUGIN_FOLDER)

    def include_folder(self, including_path, including_folder, target):
        """The folder an include lands in, or None when it is outside the tree (a
        generated header, a system header written with quotes)."""
        beside = os.path.join(os.path.dirname(including_path), target)
        if os.path.isfile(beside):
            return including_folder
        first = target.split("/", 1)[0]
        if "/" in target and first in self.folders:
            return first
        return None


def ui_route_problems(root):
    """Imports of a ui/routes/ folder that land in ui/ outside lib/, components/ and
    the importing folder itself."""
    ui = os.path.join(root, "ui")
    routes = os.path.join(ui, "routes")
    if not os.path.isdir(routes):
        return []
    problems = []
    for dirpath, dirnames, filenames in os.walk(routes):
        dirnames[:] = sorted(d for d in dirnames if d != "node_modules")
        for name in sorted(filenames):
            if not name.endswith(UI_SUFFIXES):
                continue
            path = os.path.join(dirpath, name)
            shown = "ui/" + os.path.relpath(path, ui).replace(os.sep, "/")
            own = shown.split("/")[2] if shown.count("/") > 2 else None
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in UI_IMPORT.finditer(text):
                target = next(g for g in match.groups() if g is not None)
                if not target.startswith("."):
                    continue
                landed = os.path.relpath(os.path.normpath(os.path.join(dirpath, target)), ui).split(os.sep)
                if landed[0] in UI_SHARED:
                    continue
                if landed[0] == "routes" and len(landed) > 1 and landed[1] == own:
                    continue
                if landed[0] == "routes" and len(landed) > 1:
                    problems.append(f'{shown} imports "{target}" from another page\'s folder routes/{landed[1]}/')
                else:
                    problems.append(f'{shown} imports "{target}": a page\'s folder imports only from ui/lib, ui/components and itself')
    return problems


def find_cycle(edges):
    """A list of folders [a, b, ..., a] forming a cycle, or None."""
    white, grey, black = 0, 1, 2
    colour = defaultdict(int)
    stack = []

    def visit(node):
        colour[node] = grey
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if colour[nxt] == grey:
                return stack[stack.index(nxt):] + [nxt]
            if colour[nxt] == white:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        colour[node] = black
        return None

    for node in sorted(edges):
        if colour[node] == white:
            found = visit(node)
            if found:
                return found
    return None


def check(root):
    tree = Tree(root)
    problems = []
    edge_counts = Counter()

    for shown, path, folder in tree.files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for target in INCLUDE.findall(text):
            to = tree.include_folder(path, folder, target)
            if to is None:
                continue
            if folder is not None and to != folder:
                edge_counts[(folder, to)] += 1
            under_src = shown.startswith("src/")
            if to == "wiring" and under_src and folder not in WIRING_USERS and shown != "src/main.cpp":
                problems.append(f'{shown} includes "{target}": only wiring/, shell/, devtool/ and main.cpp may')
            base = os.path.basename(target)
            if (base.endswith("_commands.hpp") and to is not None and to != folder
                    and folder not in COMMAND_TABLE_USERS):
                problems.append(f'{shown} includes another folder\'s command family "{target}"')

        if shown.startswith("src/"):
            parts = shown.split("/")
            if len(parts) == 2 and shown != "src/main.cpp":
                problems.append(f"{shown} sits directly under src/ (only main.cpp may)")
            elif len(parts) > 2 and shown.endswith(".cpp") and folder != "devtool":
                header = path[: -len(".cpp")] + ".hpp"
                if not os.path.isfile(header):
                    problems.append(f"{shown} has no header of the same name")

    edges = defaultdict(set)
    print("folder include graph (includer -> included: includes):")
    for (a, b), n in sorted(edge_counts.items()):
        edges[a].add(b)
        print(f"  {a} -> {b}: {n}")

    cycle = find_cycle(edges)
    if cycle:
        problems.insert(0, "folder include cycle: " + " -> ".join(cycle))
    problems.extend(ui_route_problems(root))

    for p in problems:
        print("layout: " + p, file=sys.stderr)
    if problems:
        print(f"layout: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print("layout: ok")
    return 0


def main(argv):
    if len(argv) > 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"layout: {root} has no src/ folder", file=sys.stderr)
        return 2
    return check(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
