#!/usr/bin/python3
"""The agent of the end-to-end tests: a small program for the pseudo-terminal.

It puts its terminal in raw mode, prints a banner and its size (again on every SIGWINCH), appends
every input byte to a log file and echoes it. Requests come as lines typed into it:
  :flood N     prints N numbered lines ("line 1" .. "line N") as fast as it can
  :grandchild  starts a grandchild that keeps the terminal open after this process ends
  :pause MS    reads no input for MS milliseconds ("paused MS" before, "resumed" after)
  :exit N      exits with status N
Options: --log FILE (input bytes, appended as they arrive), --banner TEXT, --exit-on-eof N,
--on-hangup FILE (on SIGHUP: writes "hung up" to FILE and exits with HANGUP_EXIT).
"""
import argparse
import os
import signal
import subprocess
import sys
import termios
import time
import tty

BANNER = "quillmox test agent ready"
HANGUP_EXIT = 41
saved_mode = None  # the terminal's mode before raw mode, put back on every exit


def write(text):
    data = text.encode() if isinstance(text, str) else text
    while data:
        written = os.write(1, data)
        data = data[written:]


def report_size(*_):
    try:
        cols, rows = os.get_terminal_size(0)
    except OSError:
        cols, rows = 0, 0
    write(f"\r\nsize {cols}x{rows}\r\n")


def flood(count):
    chunk = []
    for i in range(1, count + 1):
        chunk.append(f"line {i}\r\n")
        if len(chunk) == 256:
            write("".join(chunk))
            chunk = []
    write("".join(chunk))


def start_grandchild():
    # A separate session keeps it alive when this process ends; it holds the terminal as its
    # standard streams until it is killed.
    child = subprocess.Popen(["/bin/sleep", "600"], stdin=0, stdout=1, stderr=2, start_new_session=True,
                             close_fds=True)
    write(f"\r\ngrandchild {child.pid}\r\n")


def run_request(line):
    words = line.strip().split()
    if not words:
        return
    if words[0] == ":flood" and len(words) == 2:
        flood(int(words[1]))
    elif words[0] == ":grandchild":
        start_grandchild()
    elif words[0] == ":pause" and len(words) == 2:
        write(f"\r\npaused {words[1]}\r\n")
        time.sleep(int(words[1]) / 1000)
        write("\r\nresumed\r\n")
    elif words[0] == ":exit" and len(words) == 2:
        write(f"\r\nexiting {words[1]}\r\n")
        restore_mode()
        os._exit(int(words[1]))


def trap_hangup(marker):
    def hung_up(*_):
        with open(marker, "w") as f:
            f.write("hung up")
        restore_mode()
        os._exit(HANGUP_EXIT)
    signal.signal(signal.SIGHUP, hung_up)


def restore_mode():
    if saved_mode is not None:
        termios.tcsetattr(0, termios.TCSADRAIN, saved_mode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", default=os.environ.get("QUILLMOX_TEST_AGENT_LOG"))
    parser.add_argument("--banner", default=BANNER)
    parser.add_argument("--exit-on-eof", type=int, default=0)
    parser.add_argument("--on-hangup")
    args = parser.parse_args()
    if args.on_hangup:
        trap_hangup(args.on_hangup)

    global saved_mode
    if os.isatty(0):
        saved_mode = termios.tcgetattr(0)
        tty.setraw(0)
    log = open(args.log, "ab", buffering=0) if args.log else None
    signal.signal(signal.SIGWINCH, report_size)
    write(args.banner + "\r\n")
    report_size()

    line = b""
    try:
        while True:
            try:
                data = os.read(0, 4096)
            except InterruptedError:
                continue
            if not data:
                break
            if log:
                log.write(data)
            write(data)
            for byte in data:
                if byte in (0x0d, 0x0a):
                    run_request(line.decode(errors="replace"))
                    line = b""
                else:
                    line += bytes([byte])
    finally:
        restore_mode()
    os._exit(args.exit_on_eof)


if __name__ == "__main__":
    main()
