#!/usr/bin/python3
"""The test agent in a real pseudo-terminal: raw mode, banner, sizes, echo and log, requests."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import tempfile
import termios
import time
import unittest

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_agent.py")


class Agent:
    def __init__(self, *args, cols=80, rows=24):
        self.log = tempfile.NamedTemporaryFile(delete=False).name
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv("/usr/bin/python3", ["/usr/bin/python3", AGENT, "--log", self.log, *args])
        self.resize(cols, rows, signal_child=False)
        self.output = b""

    def resize(self, cols, rows, signal_child=True):
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        if signal_child:
            os.kill(self.pid, signal.SIGWINCH)

    def read_until(self, needle, timeout=20.0):
        return self.read_match(re.escape(needle), timeout).string

    def read_match(self, pattern, timeout=20.0):
        deadline = time.monotonic() + timeout
        while (match := re.search(pattern, self.output)) is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} in {self.output[-400:]!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"EOF before {pattern!r} in {self.output[-400:]!r}")
                self.output += chunk
        return match

    def send(self, data):
        os.write(self.fd, data)

    def wait(self):
        _, status = os.waitpid(self.pid, 0)
        return os.waitstatus_to_exitcode(status)

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(self.fd)
        os.unlink(self.log)


class TestAgent(unittest.TestCase):
    def test_banner_size_echo_log_and_exit_code(self):
        agent = Agent(cols=100, rows=30)
        try:
            agent.read_until(b"size 100x30")
            self.assertIn(b"quillmox test agent ready", agent.output)
            # Raw mode: Ctrl+C and Ctrl+G arrive as bytes instead of signals or line edits.
            agent.send(b"ab\x03\x07cd\r")
            agent.read_until(b"ab\x03\x07cd\r")
            agent.resize(120, 40)
            agent.read_until(b"size 120x40")
            agent.send(b":exit 7\r")
            self.assertEqual(agent.wait(), 7)
            with open(agent.log, "rb") as log:
                self.assertEqual(log.read(), b"ab\x03\x07cd\r:exit 7\r")
        finally:
            agent.close()

    def test_a_hangup_writes_the_marker_and_ends_with_its_code(self):
        marker = tempfile.mktemp()
        agent = Agent("--on-hangup", marker)
        try:
            agent.read_until(b"size 80x24")
            os.kill(agent.pid, signal.SIGHUP)
            self.assertEqual(agent.wait(), 41)
            with open(marker) as f:
                self.assertEqual(f.read(), "hung up")
        finally:
            agent.close()
            os.unlink(marker)

    def test_flood_prints_every_numbered_line(self):
        agent = Agent()
        try:
            agent.read_until(b"size 80x24")
            agent.send(b":flood 5000\r")
            agent.read_until(b"line 5000\r\n")
            # The echoed request ends with a bare CR, so the first line follows it.
            lines = [l.split(b"\r")[-1] for l in agent.output.split(b"\r\n") if b"line " in l]
            self.assertEqual(lines, [b"line %d" % i for i in range(1, 5001)])
        finally:
            agent.close()

    def test_grandchild_keeps_the_terminal_after_the_agent_exits(self):
        agent = Agent()
        try:
            agent.read_until(b"size 80x24")
            agent.send(b":grandchild\r")
            match = agent.read_match(rb"grandchild (\d+)\r\n")
            grandchild = int(match.group(1))
            agent.send(b":exit 0\r")
            self.assertEqual(agent.wait(), 0)
            os.kill(grandchild, 0)  # still alive, holding the terminal
            ready, _, _ = select.select([agent.fd], [], [], 0.2)
            if ready:
                os.read(agent.fd, 65536)  # the last echo; the terminal itself stays open
            os.kill(grandchild, signal.SIGKILL)
        finally:
            agent.close()


if __name__ == "__main__":
    unittest.main()
