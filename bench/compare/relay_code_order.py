#!/usr/bin/env python3
"""Lists the functions a relay child runs, for the release link to place side by side.

Runs a live session of the release program (live_session.mjs; the same program linked without
the order, quillmox_unordered) under callgrind, the corpora of
run_compare.py cut small and joined into one, then the app leaving and the child idling, as
`make bench-child-memory` does. Every function of the program that ran is looked up in the
objects of the build to find its section (-ffunction-sections: a function's own, its cold part's
.text.unlikely.<name>), and the sections are written one a line, sorted by name so that a new
list differs from the old by the functions that came. The sections of the old list that the
build still makes are kept (--fresh leaves them out): which error and timer paths a session takes
varies from run to run. Where perf is installed, a second
session at full speed records the page faults in the program's code, for the functions callgrind
does not see. The release link reads the list (entry/CMakeLists.txt); nothing else needs valgrind
or perf.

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
# (bench/compare/relay_code_order.py) from live sessions under callgrind and perf, sorted by name;
# a new run adds to what the build still makes. A stale line is harmless: a section no longer
# made matches nothing, a function not listed stays in .text.
"""
# Sections the default link already gathers at the start of .text, whatever the list says.
GATHERED = ('.text.startup.', '.text.exit.', '.text.hot.')


def joined_corpus(scratch, scale):
    corpus = os.path.join(scratch, 'corpus.bin')
    with open(corpus, 'wb') as out:
        for _, _, path in run_compare.write_corpora(scratch, scale):
            with open(path, 'rb') as f:
                out.write(f.read())
    return corpus


def live_session(build, program, corpus, idle_seconds, wrap):
    build = os.path.abspath(build)
    subprocess.run(['node', os.path.join(HERE, 'live_session.mjs'), '--quillmox', program,
                    '--relay', os.path.join(build, 'testing', 'relay', 'loopback_relay'),
                    '--corpus', corpus, '--memory', '--idle-seconds', str(idle_seconds),
                    # After the app's size arrives the child keeps no scrolled-off rows for a
                    # while; a corpus started at once would miss the code that builds them.
                    '--settle-seconds', '2',
                    '--wrap', json.dumps(wrap)],
                   stdout=subprocess.DEVNULL, check=True, cwd=ROOT)


def called(build, scratch, corpus, idle_seconds):
    """Names (as in the symbol table) of the program's functions that ran, by callgrind, on the
    program linked without the order (valgrind names only the functions within .text)."""
    program = os.path.realpath(os.path.join(build, 'entry', 'quillmox_unordered'))
    live_session(build, program, corpus, idle_seconds,
                 ['valgrind', '--tool=callgrind', '--demangle=no', '--dump-instr=no',
                  '--dump-line=no', '--compress-strings=no', '--compress-pos=no',
                  f'--callgrind-out-file={scratch}/callgrind.%p'])
    names = set()
    for path in glob.glob(os.path.join(scratch, 'callgrind.*')):
        names |= program_functions(path, program)
    return names


def faulted(build, scratch, corpus, idle_seconds):
    """The program's functions whose code the child faulted in, by perf's page-fault events at
    full speed: what callgrind misses (code run on a thread that shares the child's memory but
    that valgrind does not follow, paths taken only at full speed). Each fault maps 64 KiB, so
    only the first function of a window shows; another run after the link finds more."""
    data = os.path.join(scratch, 'faults.data')
    program = os.path.realpath(os.path.join(build, 'entry', 'quillmox'))
    try:
        live_session(build, program, corpus, idle_seconds,
                     ['perf', 'record', '-q', '-e', 'page-faults', '-c', '1', '-d', '-o', data, '--'])
        script = subprocess.run(['perf', 'script', '-i', data, '-F', 'addr,ip,sym,dso',
                                 '--no-demangle'], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                check=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print(f'relay_code_order: no page faults from perf ({e}); callgrind alone', file=sys.stderr)
        return set()
    fault = re.compile(r'^\s*([0-9a-f]+) .*? \(.*?\)\s+([0-9a-f]+) (\S+) \((.*?)\)$')
    names = set()
    for line in script.splitlines():
        m = fault.match(line)
        # An instruction fetch: the faulting address is the instruction's.
        if m and m.group(1) == m.group(2) and os.path.realpath(m.group(4)) == program:
            names.add(m.group(3))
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


def sections_of(names, by_symbol):
    """The sections to list for `names`, and how many of them have no section of their own (a
    library's function built without -ffunction-sections)."""
    sections, unknown = set(), 0
    for name in names:
        found = by_symbol.get(name)
        if not found:
            unknown += 1
            continue
        sections |= {s for s in found if not s.startswith(GATHERED)}
    return sections, unknown


def listed_before(path, existing):
    """The sections the list at `path` has that the build still makes."""
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return {line for line in f.read().split() if line in existing}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build')
    parser.add_argument('--out', default=LIST)
    parser.add_argument('--scale', type=float, default=0.02)
    parser.add_argument('--idle-seconds', type=float, default=10)
    parser.add_argument('--fresh', action='store_true',
                        help='leave out what the list had (by default it keeps every section the '
                        'build still makes: some paths run only now and then)')
    args = parser.parse_args()
    if shutil.which('valgrind') is None:
        sys.exit('relay_code_order: valgrind is needed (apt-get install valgrind)')
    with tempfile.TemporaryDirectory(prefix='quillmox-code-order-') as scratch:
        corpus = joined_corpus(scratch, args.scale)
        ran = called(args.build, scratch, corpus, args.idle_seconds)
        faults = faulted(args.build, scratch, corpus, args.idle_seconds) if shutil.which('perf') else set()
    by_symbol = function_sections(args.build)
    ran_sections, unknown = sections_of(ran | faults, by_symbol)
    if not ran_sections:
        sys.exit(f'relay_code_order: no function of {args.build} in a section of its own '
                 '(a tree configured with QUILLMOX_RELAY_CODE_ORDER, as the release preset is?)')
    before = set() if args.fresh else listed_before(args.out, set().union(*by_symbol.values()))
    listed = ran_sections | before
    with open(args.out, 'w') as out:
        out.write(HEADER)
        out.writelines(f'{s}\n' for s in sorted(listed))
    print(f'{len(ran)} functions of the program ran under callgrind, {len(faults)} faulted in; '
          f'{len(listed)} sections listed in {args.out} ({len(listed - before)} new, '
          f'{len(before - ran_sections)} kept from before); {unknown} functions not found in a '
          'section of their own')
    return 0


if __name__ == '__main__':
    sys.exit(main())
