#!/usr/bin/env python3
"""Lists the functions a relay child runs, for the release link to place side by side.

Runs a live session of the release program (live_session.mjs) under callgrind, the corpora of
run_compare.py cut small and joined into one, then the app leaving and the child idling, as
`make bench-child-memory` does. Every function of the program that ran is looked up in the
objects of the build to find its section (-ffunction-sections: a function's own, its cold part's
.text.unlikely.<name>), and the sections are written one a line, sorted by name so that a new
list differs from the old by the functions that came or went. The release link reads the list
(entry/CMakeLists.txt); nothing else needs valgrind.

usage: relay_code_order.py <release build dir> [--out FILE] [--scale F] [--idle-seconds S]
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import run_compare

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
LIST = os.path.join(ROOT, 'entry', 'program', 'relay_child_code.txt')
HEADER = """\
# The sections of the functions a relay child runs, which the release link places together before
# the rest of the program's code (entry/CMakeLists.txt). Made by `make relay-code-order`
# (bench/compare/relay_code_order.py) from a live session under callgrind; sorted by name. A
# stale line is harmless: a section no longer made matches nothing, a function not listed stays
# in .text.
"""
# Sections the default link already gathers at the start of .text, whatever the list says.
GATHERED = ('.text.startup.', '.text.exit.', '.text.hot.')


def profile(build, scratch, scale, idle_seconds):
    """Names (as in the symbol table) of the program's functions that ran in a live session."""
    corpus = os.path.join(scratch, 'corpus.bin')
    with open(corpus, 'wb') as out:
        for _, _, path in run_compare.write_corpora(scratch, scale):
            with open(path, 'rb') as f:
                out.write(f.read())
    program = os.path.join(os.path.abspath(build), 'entry', 'quillmox')
    wrap = ['valgrind', '--tool=callgrind', '--demangle=no', '--dump-instr=no', '--dump-line=no',
            '--compress-strings=no', '--compress-pos=no',
            f'--callgrind-out-file={scratch}/callgrind.%p']
    subprocess.run(['node', os.path.join(HERE, 'live_session.mjs'), '--quillmox', program,
                    '--relay', os.path.join(os.path.abspath(build), 'testing', 'relay', 'loopback_relay'),
                    '--corpus', corpus, '--memory', '--idle-seconds', str(idle_seconds),
                    '--wrap', json.dumps(wrap)],
                   stdout=subprocess.DEVNULL, check=True, cwd=ROOT)
    names = set()
    for path in glob.glob(os.path.join(scratch, 'callgrind.*')):
        names |= program_functions(path, os.path.realpath(program))
    return names


def program_functions(path, program):
    """The functions of `program` that callgrind's file at `path` gives a cost to."""
    names, object_file = set(), None
    with open(path, encoding='utf-8', errors='replace') as f:
        for line in f:
            if line.startswith('ob='):
                object_file = line[3:].strip()
            elif line.startswith('fn=') and object_file and os.path.realpath(object_file) == program:
                names.add(re.sub(r"'\d+$", '', line[3:].strip()))  # 'N: a recursion's depth
    return names


def function_sections(build):
    """Each function symbol of the build's objects and the section it is in."""
    objects = glob.glob(os.path.join(build, '**', '*.o'), recursive=True)
    sections = {}
    # objdump's line: value, seven flag letters (the last F for a function), section, size, name.
    symbol = re.compile(r'^[0-9a-f]+ .{6}F (\S+)\t[0-9a-f]+ (?:\.hidden |\.protected |\.internal )?(\S+)$')
    for start in range(0, len(objects), 200):
        table = subprocess.run(['objdump', '-t', *objects[start:start + 200]], stdout=subprocess.PIPE,
                               check=True, text=True).stdout
        for line in table.splitlines():
            m = symbol.match(line)
            if m and m.group(1).startswith('.text.'):
                sections.setdefault(m.group(2), set()).add(m.group(1))
    return sections


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build')
    parser.add_argument('--out', default=LIST)
    parser.add_argument('--scale', type=float, default=0.02)
    parser.add_argument('--idle-seconds', type=float, default=10)
    args = parser.parse_args()
    if shutil.which('valgrind') is None:
        sys.exit('relay_code_order: valgrind is needed (apt-get install valgrind)')
    with tempfile.TemporaryDirectory(prefix='quillmox-code-order-') as scratch:
        ran = profile(args.build, scratch, args.scale, args.idle_seconds)
    by_symbol = function_sections(args.build)
    listed, unknown = set(), 0
    for name in ran:
        found = by_symbol.get(name)
        if not found:
            unknown += 1  # a function of a library built without its own sections, or none at all
            continue
        listed |= {s for s in found if not s.startswith(GATHERED)}
    if not listed:
        sys.exit(f'relay_code_order: no function of {args.build} in a section of its own '
                 '(a tree configured with QUILLMOX_RELAY_CODE_ORDER, as the release preset is?)')
    with open(args.out, 'w') as out:
        out.write(HEADER)
        out.writelines(f'{s}\n' for s in sorted(listed))
    print(f'{len(ran)} functions of the program ran; {len(listed)} sections listed in {args.out}, '
          f'{unknown} functions not found in a section of their own')
    return 0


if __name__ == '__main__':
    sys.exit(main())
