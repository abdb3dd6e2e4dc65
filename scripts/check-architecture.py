#!/usr/bin/env python3
"""Checks the component table of docs/ARCHITECTURE.md against what the build declares.

The configure writes every folder a library owns, with the libraries it declares, to
quillmox_include_manifest.cmake. A row of the table names a component (`base/`), the components it
uses, and its role. The check fails when the rows are not in the build's order, or when a row's
"uses" is not the set of other components its libraries declare. With --write the "uses" column
is written from the manifest instead.

    check-architecture.py --manifest build/dev/quillmox_include_manifest.cmake docs/ARCHITECTURE.md
"""
import argparse
import re
import sys

ROW = re.compile(r"^\| `([a-z_]+)/` \| ([^|]*) \| (.*) \|$")


def declared_uses(manifest_path):
    """Component -> the other components its libraries declare, in the build's order."""
    text = open(manifest_path, encoding="utf-8").read()
    owners = re.search(r'set\(QUILLMOX_OWNERS "([^"]*)"\)', text).group(1).split(";")
    component_of = {}
    order = []
    entries = []
    for entry in owners:
        folder, library, declared = entry.split("|")
        if library == "-":
            continue  # a folder its component leaves to a target of its own
        component = folder.split("/")[0]
        component_of[library] = component
        if component not in order:
            order.append(component)
        entries.append((component, [d for d in declared.split(",") if d]))
    uses = {component: set() for component in order}
    for component, declared in entries:
        for library in declared:
            other = component_of.get(library)
            if other and other != component:
                uses[component].add(other)
    return order, {c: [o for o in order if o in uses[c]] for c in order}


def uses_text(names):
    return ", ".join(f"`{name}`" for name in names) if names else "—"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--write", action="store_true")
    parser.add_argument("architecture")
    args = parser.parse_args()
    order, uses = declared_uses(args.manifest)
    lines = open(args.architecture, encoding="utf-8").read().split("\n")
    problems = []
    listed = []
    for index, line in enumerate(lines):
        match = ROW.match(line)
        if not match:
            continue
        component, shown, role = match.groups()
        listed.append(component)
        if component not in uses:
            continue  # no library of its own (the page): nothing declared to compare
        expected = uses_text(uses[component])
        if args.write:
            lines[index] = f"| `{component}/` | {expected} | {role} |"
        elif shown.strip() != expected:
            problems.append(f"`{component}/` uses {expected}; the table says {shown.strip()}")
    built = [c for c in listed if c in uses]
    if built != order:
        problems.append("the rows are not in the build's order: " + ", ".join(order))
    for component in order:
        if component not in listed:
            problems.append(f"`{component}/` has no row")
    if args.write:
        open(args.architecture, "w", encoding="utf-8").write("\n".join(lines))
    if problems and not args.write:
        print(f"{args.architecture} disagrees with the build (--write fixes the uses column):")
        for problem in problems:
            print("  " + problem)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
