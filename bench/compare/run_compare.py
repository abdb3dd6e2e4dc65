#!/usr/bin/env python3
"""The side-by-side throughput comparison behind `make bench-compare`.

Generates the corpora (never committed), then runs every harness on every corpus, pinned to one
CPU, in interleaved rounds: each round runs the fixed-work probe, then each corpus through each
harness in turn, so a noisy machine slows all columns alike. A harness run is one warm-up pass and
a few timed passes, each timed by the CPU time its process spent (on a shared machine the wall
time mostly measures the other processes); the table shows the best pass of all rounds in MB/s
(contention still slows a pass through caches, so the best moves least), then "our emulator /
faster peer", "our core / faster peer" and "our core / our emulator" (the core's feed cost as a
multiple of the emulator's).

A second table feeds the same corpora through a live relay child end to end (live_session.mjs:
the agent's PTY, the terminal core, sealed frames to the loopback relay and the fake app), one
pass per corpus and round, the child pinned to the same CPU: MB/s by wall time to the app showing
the line after the corpus, and the child's CPU seconds (all its threads) per MB, best of the
rounds. Beside it, zlib level 6's own CPU seconds per MB on the payloads the child deflated in
that pass (the fake app hands them back inflated; timed here with a fresh raw stream per
payload), and the child's cost as a multiple of it.

The live passes, like `--memory`, start the corpus `--settle-seconds` (2) after the app joined,
so what they time includes building the scrolled-off rows the child keeps.

`--memory` runs the ls corpus through a live session, lets the app leave and the child idle
(`--idle-seconds`, 10) and prints the child's threads, smaps_rollup and a per-mapping table. The
corpus starts `--settle-seconds` (2) after the app joined, once the child captures scrolled-off
rows again after the app's size arrived, so the idle child holds its history and transcript
whatever the machine's speed (0 measures a child that may have kept none of them).

`--activity` (`make bench-idle`) runs the ls corpus through a live session and keeps the app
connected: the child's CPU share (% of one core) and wake-ups a second over an idle
`--idle-seconds` (60), and over the same window's part after its first 10 s (the relay child
gives back the spare memory of the corpus 2 s after it, a one-off cost the whole minute
includes), then over as long while the agent redraws a status line ten times a second;
beside it, when mosh-server is installed, the same agent under mosh-server with its client
connected (mosh_session.mjs), the two run in turn for `--rounds` (1). Wake-ups are voluntary
context switches of all threads (/proc/PID/task/*/status), CPU the threads' run time (schedstat).

usage: run_compare.py <bench build dir> [--rounds N] [--passes N] [--cpu N] [--scale F]
                      [--settle-seconds S]
       run_compare.py <build dir> --memory [--settle-seconds S] [--idle-seconds S] [--cpu N]
                      [--unpinned] [--scale F]
       run_compare.py <build dir> --activity [--idle-seconds S] [--rounds N] [--cpu N]
                      [--without-mosh]
       run_compare.py --corpora-only <dir> [--scale F]
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
MB = 1e6
PEERS = ('vterm', 'xterm_write', 'xterm_sync')

# ---- corpora ------------------------------------------------------------------------------------


def ls_corpus(target):
    """`ls -lR --color=always /usr`, line ends as a terminal receives them through a pty."""
    out = subprocess.run(['ls', '-lR', '--color=always', '/usr'], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, check=False).stdout
    out = out.replace(b'\n', b'\r\n') or b'ls produced nothing\r\n'
    whole = out
    while len(out) < target:
        out += whole
    return out[:target]


LEVELS = [(b'32', b'INFO '), (b'33', b'WARN '), (b'31', b'ERROR'), (b'36', b'DEBUG'), (b'2', b'TRACE')]
WORDS = (b'request handled cache miss retry scheduled connection opened closed timeout '
         b'compiling linking test passed failed skipped bytes written queue depth worker '
         b'session resumed snapshot patch transcript').split()


def log_corpus(target, rng):
    """Build and test logs: a dim timestamp, a coloured level, a module, then text of varying
    length (some lines longer than the screen, so they wrap)."""
    parts, size, n = [], 0, 0
    while size < target:
        colour, level = rng.choice(LEVELS)
        module = b'%s::%s' % (rng.choice(WORDS), rng.choice(WORDS))
        text = b' '.join(rng.choice(WORDS) for _ in range(rng.randint(3, 30)))
        line = (b'\x1b[2m2026-12-16T07:%02d:%02d.%03dZ\x1b[0m \x1b[1;%sm%s\x1b[0m \x1b[36m%s\x1b[0m: '
                b'%s \x1b[35m%d\x1b[0m ms\r\n' % (n // 60 % 60, n % 60, n % 1000, colour, level,
                                                  module, text, rng.randint(0, 99999)))
        parts.append(line)
        size += len(line)
        n += 1
    return b''.join(parts)[:target]


def tui_corpus(target, rng):
    """A full-screen program redrawing 120x40 again and again: every row addressed with CUP,
    truecolour SGR, box drawing, text, EL; a status line in inverse."""
    parts, size, frame = [], 0, 0
    while size < target:
        out = [b'\x1b[?25l\x1b[H']
        for row in range(1, 40):
            out.append(b'\x1b[%d;1H\x1b[38;2;%d;%d;%dm\x1b[48;2;%d;%d;%dm\xe2\x94\x82' % (
                row, rng.randrange(256), rng.randrange(256), rng.randrange(256),
                rng.randrange(64), rng.randrange(64), rng.randrange(64)))
            for col in range(6):
                out.append(b' item %03d-%02d \x1b[1m%5d\x1b[22m \xe2\x94\x80\xe2\x94\x80' % (
                    frame % 1000, col, rng.randrange(100000)))
            out.append(b'\x1b[K\x1b[m')
        out.append(b'\x1b[40;1H\x1b[7m status frame %d \x1b[m\x1b[K\x1b[?25h' % frame)
        data = b''.join(out)
        parts.append(data)
        size += len(data)
        frame += 1
    return b''.join(parts)[:target]


def unicode_corpus(target, rng):
    """CJK ideographs and Hangul, Latin with combining marks, emoji (some with a variation
    selector), ASCII between them, in lines."""
    def pick():
        kind = rng.random()
        if kind < 0.45:
            return chr(0x4E00 + rng.randrange(0x5000))
        if kind < 0.55:
            return chr(0xAC00 + rng.randrange(0x2BA4))
        if kind < 0.70:
            return rng.choice('aeiouncs') + chr(0x0300 + rng.randrange(0x30))
        if kind < 0.80:
            return chr(0x1F600 + rng.randrange(0x50)) + ('\ufe0f' if rng.random() < 0.3 else '')
        return rng.choice(['ok ', ', ', '. ', 'x', '-', ' '])
    parts, size = [], 0
    while size < target:
        line = ''.join(pick() for _ in range(rng.randint(20, 90))).encode() + b'\r\n'
        parts.append(line)
        size += len(line)
    data = b''.join(parts)
    cut = data.rfind(b'\r\n', 0, target)
    return data[:cut + 2]


CORPORA = [
    ('ls', 'ls -lR --color', lambda scale, rng: ls_corpus(int(12_500_000 * scale))),
    ('log', 'coloured log lines', lambda scale, rng: log_corpus(int(31_500_000 * scale), rng)),
    ('tui', '120x40 TUI redraws', lambda scale, rng: tui_corpus(int(31_500_000 * scale), rng)),
    ('unicode', 'CJK, combining, emoji', lambda scale, rng: unicode_corpus(int(15_700_000 * scale), rng)),
]


def write_corpora(directory, scale, only=None):
    paths = []
    for i, (key, title, make) in enumerate(CORPORA):
        if only and key != only:
            continue
        path = os.path.join(directory, key + '.bin')
        with open(path, 'wb') as f:
            f.write(make(scale, random.Random(48 + i)))
        paths.append((key, title, path))
    return paths

# ---- harnesses ----------------------------------------------------------------------------------


def harnesses(build):
    feed = os.path.join(build, 'bench', 'compare', 'compare_feed')
    vterm = os.path.join(build, 'bench', 'compare', 'compare_vterm_feed')
    xterm = ['node', os.path.join(HERE, 'xterm_feed.mjs')]
    return [
        ('scan', 'byte scan', lambda f, n: [feed, 'scan', f, n]),
        ('vterm', 'libvterm 0.1.4', lambda f, n: [vterm, f, n]),
        ('xterm_write', '@xterm/headless `write`', lambda f, n: xterm + ['write', f, n]),
        ('xterm_sync', '@xterm/headless `writeSync`', lambda f, n: xterm + ['sync', f, n]),
        ('emulator', 'our emulator', lambda f, n: [feed, 'emulator', f, n]),
        ('core', 'our terminal core', lambda f, n: [feed, 'core', f, n]),
    ]


def pinned(cpu, command):
    return ['taskset', '-c', str(cpu)] + command


def run_seconds(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, check=True, cwd=ROOT)
    return [float(line) for line in done.stdout.split()]


def other_cpus(cpu):
    return ','.join(str(c) for c in sorted(os.sched_getaffinity(0)) if c != cpu) or str(cpu)


def live_pass(build, path, cpu, memory_idle=None, settle=0, activity_seconds=None, payloads=None):
    """One corpus through a live relay child; the driver and its peers stay off `cpu`."""
    build = os.path.abspath(build)
    command = ['node', os.path.join(HERE, 'live_session.mjs'),
               '--quillmox', os.path.join(build, 'entry', 'quillmox'),
               '--relay', os.path.join(build, 'testing', 'relay', 'loopback_relay'),
               '--corpus', path, '--settle-seconds', str(settle)]
    if cpu is not None:  # None: every process where the scheduler puts it
        others = other_cpus(cpu)
        command = ['taskset', '-c', others] + command + ['--cpu', str(cpu), '--others', others]
    if memory_idle is not None:
        command += ['--memory', '--idle-seconds', str(memory_idle)]
    if activity_seconds is not None:
        command += ['--activity', '--idle-seconds', str(activity_seconds)]
    if payloads is not None:
        command += ['--payloads', payloads]
    done = subprocess.run(command, stdout=subprocess.PIPE, check=True, cwd=ROOT)
    return json.loads(done.stdout)


def read_payloads(path):
    payloads = []
    with open(path, 'rb') as f:
        data = f.read()
    at = 0
    while at < len(data):
        length = int.from_bytes(data[at:at + 4], 'little')
        payloads.append(data[at + 4:at + 4 + length])
        at += 4 + length
    return payloads


def zlib_seconds(payloads, rounds=3):
    """zlib level 6's own CPU seconds over the payloads the child deflated: raw DEFLATE, a fresh
    stream per payload (as the child's were before its stream was reset), best of `rounds`."""
    best = float('inf')
    for _ in range(rounds):
        started = time.process_time()
        for payload in payloads:
            stream = zlib.compressobj(6, zlib.DEFLATED, -15)
            stream.compress(payload)
            stream.flush()
        best = min(best, time.process_time() - started)
    return best


def mosh_pass(path, cpu, seconds):
    command = ['node', os.path.join(HERE, 'mosh_session.mjs'), '--corpus', path,
               '--idle-seconds', str(seconds)]
    if cpu is not None:
        others = other_cpus(cpu)
        command = ['taskset', '-c', others] + command + ['--cpu', str(cpu), '--others', others]
    done = subprocess.run(command, stdout=subprocess.PIPE, check=True, cwd=ROOT)
    return json.loads(done.stdout)


def activity_report(args):
    seconds = args.idle_seconds if args.idle_seconds_given else 60
    rounds = args.rounds if args.rounds_given else 1
    mosh = not args.without_mosh and shutil.which('mosh-server') and shutil.which('mosh-client')
    runs = {'relay child': [], 'mosh-server': []}
    with tempfile.TemporaryDirectory(prefix='quillmox-activity-') as scratch:
        path = next(p for key, _, p in write_corpora(scratch, args.scale, only='ls'))
        for round_no in range(1, rounds + 1):
            runs['relay child'].append(live_pass(args.build, path, args.cpu, settle=args.settle_seconds,
                                                 activity_seconds=seconds))
            if mosh:
                try:
                    runs['mosh-server'].append(mosh_pass(path, args.cpu, seconds))
                except subprocess.CalledProcessError as failed:
                    print(f'round {round_no}: mosh-server pass failed ({failed})', flush=True)
            print(f'round {round_no}: done', flush=True)
    print(f'after the ls corpus, the viewer connected, {seconds:g} s per window, ' +
          ('unpinned' if args.cpu is None else f'pinned to CPU {args.cpu}') +
          ('' if mosh else '; without mosh-server'))
    print()
    lines = ['| | idle CPU (% of a core) | idle wake-ups/s | idle after 10 s CPU (%) | '
             'idle after 10 s wake-ups/s | 10 Hz status line CPU (%) | '
             'status line wake-ups/s | threads |', '|---|---|---|---|---|---|---|---|']
    for name, results in runs.items():
        for r in results:
            settled = r['idle'].get('settled', {})
            lines.append(f'| {name} | {r["idle"]["cpu_percent"]:.3f} | '
                         f'{r["idle"]["wakeups_per_second"]:.2f} | '
                         f'{settled.get("cpu_percent", float("nan")):.3f} | '
                         f'{settled.get("wakeups_per_second", float("nan")):.2f} | '
                         f'{r["status_line"]["cpu_percent"]:.3f} | '
                         f'{r["status_line"]["wakeups_per_second"]:.2f} | {r["idle"]["threads"]} |')
    print('\n'.join(lines))
    print()
    print('wake-ups a second by thread (relay child, last round):')
    last = runs['relay child'][-1]
    for window in ('idle', 'status_line'):
        parts = [f'{t["name"]} {t["wakeups_per_second"]:.2f}/s {t["cpu_percent"]:.3f}%'
                 for t in sorted(last[window]['by_thread'], key=lambda t: -t['wakeups_per_second'])]
        print(f'- {window}: ' + ', '.join(parts))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('build', nargs='?')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--passes', type=int, default=3)
    parser.add_argument('--cpu', type=int, default=int(os.environ.get('BENCH_CPU', os.cpu_count() - 1)))
    parser.add_argument('--scale', type=float, default=float(os.environ.get('BENCH_SCALE', 1)))
    parser.add_argument('--corpora-only')
    parser.add_argument('--only', help='comma-separated harness keys, "live" for the end-to-end '
                        'table (default: all)')
    parser.add_argument('--memory', action='store_true')
    parser.add_argument('--unpinned', action='store_true',
                        help='--memory or --activity with the child on any processor')
    parser.add_argument('--activity', action='store_true')
    parser.add_argument('--without-mosh', action='store_true', help='--activity without mosh-server')
    parser.add_argument('--idle-seconds', type=float, default=10)
    parser.add_argument('--settle-seconds', type=float, default=2)
    args = parser.parse_args()
    given = sys.argv[1:]
    args.idle_seconds_given = any(a.startswith('--idle-seconds') for a in given)
    args.rounds_given = any(a.startswith('--rounds') for a in given)

    if args.corpora_only:
        os.makedirs(args.corpora_only, exist_ok=True)
        for key, _, path in write_corpora(args.corpora_only, args.scale):
            print(key, path, os.path.getsize(path))
        return 0
    if not args.build:
        parser.error('the build directory is required')
    if args.unpinned:
        args.cpu = None
    if args.memory:
        return memory_report(args)
    if args.activity:
        return activity_report(args)

    runners = harnesses(args.build)
    live = True
    if args.only:
        keep = args.only.split(',')
        runners = [h for h in runners if h[0] in keep]
        live = 'live' in keep
    with tempfile.TemporaryDirectory(prefix='quillmox-compare-') as scratch:
        corpora = write_corpora(scratch, args.scale)
        sizes = {key: os.path.getsize(path) for key, _, path in corpora}
        best = {}
        best_live = {}
        probe = os.path.join(args.build, 'bench', 'compare', 'compare_feed')
        print(f'pinned to CPU {args.cpu}; {args.rounds} rounds of {args.passes} timed passes '
              f'after one warm-up, 64 KiB chunks, 120x40', flush=True)
        for round_no in range(1, args.rounds + 1):
            if os.path.exists(probe):  # a tree with the live programs alone has no probe
                wall, cpu = run_seconds(pinned(args.cpu, [probe, 'probe']))
                print(f'round {round_no}: probe {wall * 1000:.0f} ms wall, {cpu * 1000:.0f} ms '
                      'CPU', flush=True)
            for key, _, path in corpora:
                for hkey, _, command in runners:
                    times = run_seconds(pinned(args.cpu, command(path, str(args.passes))))
                    cell = (key, hkey)
                    best[cell] = min([best.get(cell, float('inf'))] + times)
                if live:
                    payload_file = os.path.join(scratch, 'payloads')
                    result = live_pass(args.build, path, args.cpu, settle=args.settle_seconds,
                                       payloads=payload_file)
                    kept = best_live.get(key)
                    # zlib's cost is taken on the payloads of the pass whose child CPU is kept.
                    if not kept or result['child_cpu_seconds'] < kept['cpu']:
                        zlib_cpu = zlib_seconds(read_payloads(payload_file))
                    else:
                        zlib_cpu = kept['zlib']
                    best_live[key] = {
                        'wall': min(result['wall_seconds'], kept['wall'] if kept else float('inf')),
                        'cpu': min(result['child_cpu_seconds'], kept['cpu'] if kept else float('inf')),
                        'zlib': zlib_cpu}
            print(f'round {round_no}: done', flush=True)
        print()
        if runners:
            print(table(corpora, sizes, runners, best))
        if live:
            print()
            print(live_table(corpora, sizes, best_live))
    return 0


def live_table(corpora, sizes, best_live):
    lines = ['Through a live relay child (PTY → core → sealed frames → loopback relay → fake app):',
             '',
             '| corpus (MB) | MB/s end to end | child CPU s per MB | zlib -6 alone on the same '
             'payloads, s per MB | child ÷ zlib |', '|---|---|---|---|---|']
    for key, title, _ in corpora:
        mb = sizes[key] / MB
        kept = best_live[key]
        ratio = f'{kept["cpu"] / kept["zlib"]:.2f}' if kept['zlib'] > 0 else 'n/a'
        lines.append(f'| {title} ({mb:.1f}) | {mb / kept["wall"]:.1f} | {kept["cpu"] / mb:.4f} | '
                     f'{kept["zlib"] / mb:.4f} | {ratio} |')
    return '\n'.join(lines)


def memory_report(args):
    with tempfile.TemporaryDirectory(prefix='quillmox-memory-') as scratch:
        path = next(p for key, _, p in write_corpora(scratch, args.scale, only='ls'))
        result = live_pass(args.build, path, args.cpu, memory_idle=args.idle_seconds,
                           settle=args.settle_seconds)
    memory = result['memory']
    rollup = memory['rollup']
    mib = lambda kib: f'{kib / 1024:.2f}'
    print(f'idle relay child after the ls corpus ({result["bytes"] / MB:.1f} MB) went through a '
          f'live session ({args.settle_seconds:g} s after the app joined) and '
          f'{args.idle_seconds:g} s idle, ' +
          ('unpinned' if args.cpu is None else f'pinned to CPU {args.cpu}') +
          f': {memory["threads"]} threads')
    print()
    fields = ['Rss', 'Pss', 'Shared_Clean', 'Private_Clean', 'Private_Dirty', 'Anonymous']
    print('| smaps_rollup (MiB) | ' + ' | '.join(fields) + ' |')
    print('|---|' + '---|' * len(fields))
    print('| whole process | ' + ' | '.join(mib(rollup.get(f, 0)) for f in fields) + ' |')
    print()
    print(mapping_table(memory['mappings'], fields))
    return 0


def mapping_table(mappings, fields):
    """Mappings of one file (or anonymous memory) summed, largest proportional share first; the
    executable's and each library's segments apart by permissions."""
    groups = {}
    for m in mappings:
        name = os.path.basename(m['path']) if m['path'].startswith('/') else m['path']
        key = (name, m['perms'])
        group = groups.setdefault(key, {f: 0 for f in fields + ['size_kib']})
        for f in fields + ['size_kib']:
            group[f] += m.get(f, 0)
    rows = sorted(groups.items(), key=lambda kv: -kv[1]['Pss'])
    lines = ['| mapping | perms | size (MiB) | ' + ' | '.join(fields) + ' |',
             '|---|---|---|' + '---|' * len(fields)]
    for (name, perms), g in rows:
        if g['Rss'] == 0:
            continue
        lines.append(f'| {name} | {perms} | {g["size_kib"] / 1024:.2f} | ' +
                     ' | '.join(f'{g[f] / 1024:.2f}' for f in fields) + ' |')
    return '\n'.join(lines)


def table(corpora, sizes, runners, best):
    def rate(key, hkey):
        seconds = best.get((key, hkey))
        return sizes[key] / MB / seconds if seconds else None

    header = ['corpus (MB)'] + [title for _, title, _ in runners]
    keys = [h[0] for h in runners]
    ratios = 'emulator' in keys and any(h in keys for h in PEERS)
    core_ratio = 'core' in keys and any(h in keys for h in PEERS)
    if ratios:
        header += ['emulator ÷ fastest peer']
    if core_ratio:
        header += ['core ÷ fastest peer']
    if 'emulator' in keys and 'core' in keys:
        header += ['core cost ÷ emulator cost']
    lines = ['| ' + ' | '.join(header) + ' |', '|' + '---|' * len(header)]
    for key, title, _ in corpora:
        rates = {hkey: rate(key, hkey) for hkey in keys}
        row = [f'{title} ({sizes[key] / MB:.1f})'] + [f'{rates[h]:.1f}' for h in keys]
        fastest_peer = max([rates[h] for h in PEERS if h in rates], default=None)
        if ratios:
            row.append(f'{rates["emulator"] / fastest_peer:.1f}x')
        if core_ratio:
            row.append(f'{rates["core"] / fastest_peer:.2f}x')
        if 'emulator' in keys and 'core' in keys:
            row.append(f'{rates["emulator"] / rates["core"]:.1f}x')
        lines.append('| ' + ' | '.join(row) + ' |')
    return '\n'.join(lines)


if __name__ == '__main__':
    sys.exit(main())
