#!/usr/bin/env python3
# Stands in for xdg-open: records its argv, parent-death signal and session, then sleeps until
# the record's reader ends it.
import ctypes, json, os, sys, time

PR_GET_PDEATHSIG = 2
libc = ctypes.CDLL(None, use_errno=True)
signal = ctypes.c_int(0)
libc.prctl(PR_GET_PDEATHSIG, ctypes.byref(signal), 0, 0, 0)
record = {
    "argv": sys.argv[1:],
    "pid": os.getpid(),
    "pdeathsig": signal.value,
    "session_leader": os.getsid(0) == os.getpid(),
    "stdin_is_devnull": os.path.realpath("/proc/self/fd/0") == "/dev/null",
}
path = os.environ["FAKE_OPENER_RECORD"]
with open(path + ".tmp", "w") as out:
    json.dump(record, out)
os.rename(path + ".tmp", path)
time.sleep(60)
