#!/usr/bin/env python3
"""Checks every #include under src/ and tools/ against the layer table.

The tables live in ARCHITECTURE.md (one place, read by people and by this
script):
  - "## Layers": one row per layer, a rank and the packages in it. A package
    may include packages of its own rank or a lower one, never a higher one.
    A package marked "(planned)" must not exist yet; every other package
    must exist, and every package in the tree must be in the table.
  - "## Libraries": one row per external library header (an include prefix)
    and the only packages allowed to include it.
  - "## Known exceptions": includes that break the rules today and are being
    removed. An exception that no longer matches anything is an error too,
    so the list only shrinks.

Prints one line per problem and exits 1 when there is any; prints nothing
and exits 0 otherwise. Standard library only.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository root)
"""

import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
CODE = re.compile(r'`([^`]+)`')
SOURCE_EXT = ('.cpp', '.hpp', '.h', '.cc')


def sections(text):
    """Maps each "## Title" of a markdown text to the lines below it."""
    out, current = {}, None
    for line in text.splitlines():
        if line.startswith('## '):
            current = line[3:].strip()
            out[current] = []
        elif current is not None:
            out[current].append(line)
    return out


def table_rows(lines):
    """The cells of each body row of the first markdown table in lines."""
    rows = []
    for line in lines:
        s = line.strip()
        if not s.startswith('|'):
            if rows:
                break
            continue
        cells = [c.strip() for c in s.strip('|').split('|')]
        if all(set(c) <= set('-: ') for c in cells):
            continue
        rows.append(cells)
    return rows[1:]  # without the header row


def parse_tables(text):
    secs = sections(text)
    for name in ('Layers', 'Libraries'):
        if name not in secs:
            raise ValueError(f'ARCHITECTURE.md has no "## {name}" section')
    layers = {}  # package pattern -> (rank, planned)
    for cells in table_rows(secs['Layers']):
        m = re.match(r'\s*(\d+(?:\.\d+)?)', cells[0])
        if not m:
            raise ValueError(f'layer row without a rank: {cells[0]!r}')
        rank = float(m.group(1))
        for item in re.split(r',\s*', cells[1]):
            names = CODE.findall(item)
            if not names:
                continue
            layers[names[0]] = (rank, '(planned)' in item)
    libraries = []  # (include prefix, [allowed package patterns])
    for cells in table_rows(secs['Libraries']):
        prefixes = CODE.findall(cells[0])
        allowed = CODE.findall(cells[1])
        for p in prefixes:
            libraries.append((p.strip('<>'), allowed))
    exceptions = set()  # (file, include)
    for cells in table_rows(secs.get('Known exceptions', [])):
        files, incs = CODE.findall(cells[0]), CODE.findall(cells[1])
        if files and incs:
            exceptions.add((files[0], incs[0]))
    return layers, libraries, exceptions


def package_of(rel):
    """The package of a path relative to the repository root, or None."""
    parts = rel.split('/')
    if parts[0] == 'tools' and len(parts) > 2:
        return 'tools/' + parts[1]
    if parts[0] != 'src':
        return None
    return package_of_include('/'.join(parts[1:]))


def package_of_include(path):
    """The package an include path (relative to src/) belongs to."""
    parts = path.split('/')
    if len(parts) == 1:
        return os.path.splitext(parts[0])[0]  # root.cpp, main.cpp
    if parts[0] in ('internal', 'agents') and len(parts) > 2:
        return parts[0] + '/' + parts[1]
    if parts[0] == 'agents':
        return 'agents/' + os.path.splitext(parts[1])[0]  # agents/registry
    return parts[0]  # cmd


def lookup(layers, pkg):
    for pattern, value in layers.items():
        if fnmatch.fnmatchcase(pkg, pattern):
            return pattern, value
    return None, None


def existing_packages(root):
    found = set()
    for top in ('src', 'tools'):
        base = os.path.join(root, top)
        for dirpath, _, files in os.walk(base):
            for f in files:
                if f.endswith(SOURCE_EXT):
                    rel = os.path.relpath(os.path.join(dirpath, f), root)
                    pkg = package_of(rel)
                    if pkg:
                        found.add((pkg, rel))
    return found


def check(root):
    with open(os.path.join(root, 'ARCHITECTURE.md'), encoding='utf-8') as f:
        layers, libraries, exceptions = parse_tables(f.read())
    problems, used_exceptions = [], set()
    files = sorted(existing_packages(root), key=lambda t: t[1])
    present = {pkg for pkg, _ in files}

    for pattern, (_, planned) in sorted(layers.items()):
        if '*' in pattern:
            continue
        exists = any(fnmatch.fnmatchcase(p, pattern) for p in present)
        if planned and exists:
            problems.append(f'ARCHITECTURE.md: {pattern} exists but is marked (planned)')
        if not planned and not exists:
            problems.append(f'ARCHITECTURE.md: {pattern} is listed but does not exist '
                            '(mark it "(planned)" or remove it)')
    for pkg in sorted(present):
        if lookup(layers, pkg)[0] is None:
            problems.append(f'ARCHITECTURE.md: package {pkg} is in no layer')

    for pkg, rel in files:
        _, own = lookup(layers, pkg)
        if own is None:
            continue
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
            lines = f.read().splitlines()
        for lineno, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, inc = m.group(1) == '"', m.group(2)
            shown = f'"{inc}"' if quoted else f'<{inc}>'
            if (rel, shown) in exceptions:
                used_exceptions.add((rel, shown))
                continue
            where = f'{rel}:{lineno}'
            if quoted:
                target = package_of_include(inc)
                _, theirs = lookup(layers, target)
                if theirs is None:
                    problems.append(f'{where}: {pkg} includes {shown} of {target}, which is '
                                    'in no layer')
                elif theirs[0] > own[0]:
                    problems.append(f'{where}: {pkg} (layer {own[0]:g}) includes {shown} of '
                                    f'{target} (layer {theirs[0]:g}); a package may include '
                                    'only its own layer or lower ones')
                continue
            for prefix, allowed in libraries:
                if inc == prefix or inc.startswith(prefix):
                    if not any(fnmatch.fnmatchcase(pkg, a) for a in allowed):
                        problems.append(f'{where}: {pkg} includes {shown}; only '
                                        f'{", ".join(allowed)} may include it')
                    break

    for rel, inc in sorted(exceptions - used_exceptions):
        problems.append(f'ARCHITECTURE.md: known exception {rel} -> {inc} no longer occurs; '
                        'remove it')
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    try:
        problems = check(root)
    except (OSError, ValueError) as e:
        print(f'check_layers: {e}', file=sys.stderr)
        return 2
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
