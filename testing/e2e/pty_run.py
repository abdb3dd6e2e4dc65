#!/usr/bin/python3
"""Runs a command in a new pseudo-terminal, for tests whose program needs a console.

  pty_run.py [--cols N] [--rows N] [--stty-log FILE] -- COMMAND ARGS...

Standard input is copied to the terminal and the terminal's output to standard output. With
--stty-log, `stty -g` of the terminal is written to FILE before the command starts and after it
ends (two lines). Exits with the command's status (128 + signal when it was killed).
"""
import argparse
import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios


def stty(fd):
    return subprocess.run(["stty", "-g"], stdin=fd, capture_output=True, text=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cols", type=int, default=80)
    parser.add_argument("--rows", type=int, default=24)
    parser.add_argument("--stty-log")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", args.rows, args.cols, 0, 0))
    if args.stty_log:
        with open(args.stty_log, "w") as log:
            log.write(stty(slave) + "\n")
    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    stdin_open = True
    while True:
        readers = [master] + ([0] if stdin_open else [])
        ready, _, _ = select.select(readers, [], [], 0.1)
        if master in ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            if data:
                os.write(1, data)
        if 0 in ready:
            data = os.read(0, 65536)
            if data:
                os.write(master, data)
            else:
                stdin_open = False
        if child.poll() is not None and master not in ready:
            break
    if args.stty_log:
        with open(args.stty_log, "a") as log:
            log.write(stty(slave) + "\n")
    status = child.returncode
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
