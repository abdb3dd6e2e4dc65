"""Independent MessagePack reference for the codec tests (python3-msgpack).

decode FILE: each line is the hex of one value written by our writer; prints, per line, the
decoded tree as JSON (bin values as {"bin": hex}) and the value packed again by msgpack, tab
separated.
wide: prints hex lines of values written in the widest forms (uint 64, int 64, str 32, bin 32,
array 32, map 32), which our reader must accept.
requests: prints hex lines of workspace requests packed the way an app might send them.
messages SEED COUNT: prints hex lines of random messages of every kind, each tree built here from
the message layout and packed by msgpack, which our decoder must read and our writer reproduce.
"""
import json
import random
import struct
import sys

import msgpack


def tree(value):
    if isinstance(value, bytes):
        return {"bin": value.hex()}
    if isinstance(value, list):
        return [tree(v) for v in value]
    if isinstance(value, dict):
        return {"map": [[tree(k), tree(v)] for k, v in value.items()]}
    return value


def decode(path):
    for line in open(path):
        data = bytes.fromhex(line.strip())
        value = msgpack.unpackb(data, raw=False, strict_map_key=False, use_list=True)
        again = msgpack.packb(value, use_bin_type=True)
        print(json.dumps(tree(value), ensure_ascii=False) + "\t" + again.hex())


def wide(value):
    if value is None:
        return b"\xc0"
    if value is True:
        return b"\xc3"
    if value is False:
        return b"\xc2"
    if isinstance(value, int):
        return b"\xcf" + struct.pack(">Q", value) if value >= 0 else b"\xd3" + struct.pack(">q", value)
    if isinstance(value, str):
        raw = value.encode()
        return b"\xdb" + struct.pack(">I", len(raw)) + raw
    if isinstance(value, bytes):
        return b"\xc6" + struct.pack(">I", len(value)) + value
    if isinstance(value, list):
        return b"\xdd" + struct.pack(">I", len(value)) + b"".join(wide(v) for v in value)
    if isinstance(value, dict):
        return b"\xdf" + struct.pack(">I", len(value)) + b"".join(wide(k) + wide(v) for k, v in value.items())
    raise TypeError(value)


WIDE_VALUES = [
    # a row list: one row, two runs
    [{"line_id": 2**40 + 5, "wrapped": True, "cells": [
        {"attr_id": 3, "cells": [{"text": "A", "width": 1}, {"text": "\u4e2d", "width": 2}, {"text": "", "width": 0}]},
        {"attr_id": 70000, "cells": []}]}],
    # an attribute table
    [{"fg": {"rgb": {"r": 255, "g": 0, "b": 16}}, "bg": {"indexed": 300}, "bold": True, "italic": False,
      "underline": True, "inverse": False, "strikethrough": False, "dim": True}],
    # a cursor, with the style as a one-entry map
    {"row": 3, "col": 10, "visible": True, "style": {"bar": None}},
    # a palette in positional form
    ["default", {"indexed": 7}, {"rgb": [1, 2, 3]}, ["default", {"indexed": 1}]],
    # a byte vector as bin 32, and as an array of integers
    b"\x00\x01\xff",
    [0, 1, 255],
    # a capability list
    ["compression", {"terminal_state": None}, {3: None}, "nope"],
]


# Workspace requests as an app might pack them: keys in another order, keys by index, the
# arguments before the operation, the array form.
REQUESTS = [
    {"operation": {"args": {"target_request_id": "r1"}, "op": "cancel"},
     "deadline_unix_ms": 5, "project_id": "p", "request_id": "r1"},
    {0: "r", 1: "p", 2: 2**40, 3: "k", 4: {0: 2, 1: {2: 100, 0: "src", 1: 200}}},
    {"request_id": "r", "project_id": "p", "deadline_unix_ms": 2**64 - 1, "idempotency_key": None,
     "operation": {"args": {"max_bytes": 2**32 - 1, "cursor": "4096",
                            "target": {"path": "a", "staged": True, "kind": "path"}}, "op": "git_diff"}},
    {"request_id": "r", "project_id": "p", "deadline_unix_ms": 1,
     "operation": {"op": "shell_input", "args": {"bytes": b"\x03\xff", "input_seq": 9, "shell_id": "shell-1"}}},
    ["r", "p", 7, None, ["git_status", None]],
    {"request_id": "r", "project_id": "p", "deadline_unix_ms": 1,
     "operation": {"op": "git_commit", "args": {"push_after": False, "amend": True, "message": "\u4e2d\n"}}},
    {"request_id": "r", "project_id": "p", "deadline_unix_ms": 1, "trace": [1, {"x": None}],
     "operation": {"args": {"mode": {"hard": None}, "oid": "9fceb02"}, "op": 23}},
]


class Messages:
    """Random message trees, built from the wire layout of each kind (records as maps in field order)."""

    CAPABILITIES = ["terminal_state", "snapshot_recovery", "exactly_once_input", "incremental_scrollback",
                    "terminal_transcript", "cli_metadata", "compression", "incremental_attrs", "workspace_rpc",
                    "terminal_streams"]
    ERROR_CODES = ["unsupported", "invalid_request", "permission_denied", "path_outside_project", "not_found",
                   "too_large", "binary", "git_not_installed", "not_git_repository", "conflict", "timeout", "busy",
                   "cancelled", "internal"]
    UNIT_OPERATIONS = ["capabilities", "git_summary", "git_status", "git_list_refs", "shell_list", "shell_close_all"]

    def __init__(self, seed):
        self.rng = random.Random(seed)

    # Integers at and around the width boundaries, strings at the header boundaries.
    def uint(self, bits):
        r = self.rng
        edges = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**64 - 1]
        v = r.choice(edges) if r.random() < 0.4 else r.getrandbits(r.randint(1, bits))
        return v % (2 ** bits)

    def sint(self, bits):
        lo, hi = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
        edges = [0, -1, -32, -33, -128, -129, -32768, -32769, 127, 128, lo, hi]
        v = self.rng.choice(edges) if self.rng.random() < 0.5 else self.rng.randint(lo, hi)
        return min(max(v, lo), hi)

    def text(self):
        # n bytes of UTF-8: ASCII, or two-byte letters with an ASCII filler for odd n.
        n = self.rng.choice([0, 1, 5, 31, 32, 40, 255, 256])
        if self.rng.random() < 0.3:
            return "\u00e9" * (n // 2) + "a" * (n % 2)
        return "".join(self.rng.choice("abc xyz") for _ in range(n))

    def maybe(self, make):
        return make() if self.rng.random() < 0.5 else None

    def bytes_value(self):
        n = self.rng.choice([0, 1, 3, 255, 256, 300])
        # An empty byte vector is written as the empty array.
        return bytes(self.rng.getrandbits(8) for _ in range(n)) if n else []

    def seq(self, make, most):
        return [make() for _ in range(self.rng.randint(0, most))]

    def color(self):
        k = self.rng.randint(0, 2)
        if k == 0:
            return "default"
        if k == 1:
            return {"indexed": self.uint(16)}
        return {"rgb": {"r": self.uint(8), "g": self.uint(8), "b": self.uint(8)}}

    def attr(self):
        a = {"fg": self.color(), "bg": self.color()}
        for flag in ["bold", "italic", "underline", "inverse", "strikethrough", "dim"]:
            a[flag] = self.rng.random() < 0.5
        return a

    def cell(self):
        return {"text": self.text()[:4], "width": self.uint(8)}

    def run(self):
        return {"attr_id": self.uint(32), "cells": self.seq(self.cell, 3)}

    def row(self):
        return {"line_id": self.uint(64), "wrapped": self.rng.random() < 0.5, "cells": self.seq(self.run, 2)}

    def cursor(self):
        return {"row": self.uint(16), "col": self.uint(16), "visible": self.rng.random() < 0.5,
                "style": self.rng.choice(["block", "bar", "underline"])}

    def palette(self):
        return {"default_fg": self.color(), "default_bg": self.color(), "cursor": self.color(),
                "ansi": self.seq(self.color, 17)}

    def snapshot(self):
        return {"terminal_run_id": self.text(), "snapshot_id": self.uint(64), "state_seq": self.uint(64),
                "cols": self.uint(16), "rows": self.uint(16), "title": self.text(), "cursor": self.cursor(),
                "modes": {"alt_screen": self.rng.random() < 0.5, "bracketed_paste": self.rng.random() < 0.5,
                          "application_cursor": self.rng.random() < 0.5},
                "palette": self.palette(), "attrs": self.seq(self.attr, 3),
                "reset_app_cache": self.rng.random() < 0.5, "scrollback_window": self.seq(self.row, 3),
                "screen_rows": self.seq(self.row, 3)}

    def op(self):
        k = self.rng.randint(0, 10)
        u16 = lambda: self.uint(16)
        return [
            lambda: {"put_cells": {"row": u16(), "col": u16(), "cells": self.seq(self.run, 2)}},
            lambda: {"clear_range": {"row": u16(), "col_start": u16(), "col_end": u16(), "attr_id": self.uint(32)}},
            lambda: {"replace_row": {"row": u16(), "line": self.row()}},
            lambda: {"scroll_region": {"top": u16(), "bottom": u16(), "delta": self.sint(16)}},
            lambda: {"set_cursor": self.cursor()},
            lambda: {"set_title": self.text()},
            lambda: {"set_palette": self.palette()},
            lambda: {"set_mode": {"mode": self.rng.choice(["bracketed_paste", "application_cursor"]),
                                  "enabled": self.rng.random() < 0.5}},
            lambda: {"switch_alt_screen": self.rng.random() < 0.5},
            lambda: "bell",
            lambda: {"append_scrollback": {"rows": self.seq(self.row, 2)}},
        ][k]()

    def patch(self):
        p = {"terminal_run_id": self.text(), "base_snapshot_id": self.uint(64), "from_state_seq": self.uint(64),
             "to_state_seq": self.uint(64), "attrs": self.seq(self.attr, 2)}
        if self.rng.random() < 0.5:
            p["attrs_base_len"] = self.uint(32)
        p["ops"] = self.seq(self.op, 5)
        return p

    def entry(self):
        e = {"entry_id": self.uint(64), "terminal_run_id": self.text(), "state_seq": self.uint(64),
             "kind": self.rng.choice(["normal_scrollback", "alt_screen_frame", "screen_frame"]),
             "cols": self.uint(16), "rows": self.seq(self.row, 2), "captured_at_unix_ms": self.uint(64)}
        if self.rng.random() < 0.5:
            count = max(1, self.uint(32))  # a fragment's index lies below the count
            e["frame_fragment"] = {"frame_id": self.uint(64), "fragment_index": self.rng.randrange(count),
                                   "fragment_count": count}
        return e

    def resume(self):
        return {"terminal_run_id": self.maybe(self.text), "last_applied_state_seq": self.uint(64),
                "last_snapshot_id": self.maybe(lambda: self.uint(64)), "input_stream_id": self.text(),
                "last_input_ack": self.uint(64)}

    def render_ack(self):
        return {"terminal_run_id": self.text(), "snapshot_id": self.uint(64), "applied_state_seq": self.uint(64)}

    def request_snapshot(self):
        return {"terminal_run_id": self.maybe(self.text),
                "reason": self.rng.choice(["seq_gap", "missing_base", "renderer_reset", "memory_pressure",
                                           "reconnect"]),
                "cols": self.uint(16), "rows": self.uint(16)}

    def resume_accepted(self):
        return {"mode": self.rng.choice(["up_to_date", "replaying_patches", "sending_snapshot"]),
                "target_state_seq": self.uint(64)}

    def input_event(self):
        return {"input_stream_id": self.text(), "input_seq": self.uint(64), "bytes": self.bytes_value()}

    def input_ack(self):
        return {"input_stream_id": self.text(), "highest_contiguous_input_seq": self.uint(64)}

    def resize(self):
        return {"resize_seq": self.uint(64), "cols": self.uint(16), "rows": self.uint(16),
                "input_stream_id": self.text(), "last_input_ack": self.uint(64)}

    def exit_code(self):
        return {"code": self.maybe(lambda: self.sint(32))}

    def stream_message(self):
        name, make = self.rng.choice([
            ("snapshot", self.snapshot), ("patch", self.patch), ("render_ack", self.render_ack),
            ("request_snapshot", self.request_snapshot), ("resume", self.resume),
            ("resume_accepted", self.resume_accepted), ("input", self.input_event), ("input_ack", self.input_ack),
            ("resize", self.resize), ("resize_ack", lambda: {"resize_seq": self.uint(64)}), ("exit", self.exit_code)])
        return {name: make()}

    def workspace_event(self):
        k = self.rng.randint(0, 3)
        if k == 0:
            event = {"kind": "git_progress", "value": {
                "operation_id": self.text(), "phase": self.text(), "message": self.text(),
                "percent": self.maybe(lambda: self.uint(8)), "completed": self.rng.random() < 0.5,
                "success": self.maybe(lambda: self.rng.random() < 0.5)}}
        elif k == 1:
            event = {"kind": "git_status_changed", "value": {"fingerprint": self.text()}}
        elif k == 2:
            event = {"kind": "shell_output", "value": {"shell_id": self.text(), "output_seq": self.uint(64),
                                                       "bytes": self.bytes_value()}}
        else:
            event = {"kind": "shell_exit", "value": {"shell_id": self.text(),
                                                     "code": self.maybe(lambda: self.sint(32))}}
        return {"project_id": self.text(), "event_seq": self.uint(64), "event": event}

    def workspace_response(self):
        if self.rng.random() < 0.5:
            result = {"Ok": {"kind": "ack"}}
        else:
            result = {"Err": {"code": self.rng.choice(self.ERROR_CODES), "message": self.text(),
                              "retryable": self.rng.random() < 0.5}}
        return {"request_id": self.text(), "project_id": self.text(), "result": result}

    def payload(self, kind):
        r = self.rng
        return [
            lambda: {"protocol_versions": self.seq(lambda: self.uint(16), 4),
                     "capabilities": self.seq(lambda: r.choice(self.CAPABILITIES), 5)},
            lambda: {"selected_protocol_version": self.uint(16),
                     "capabilities": self.seq(lambda: r.choice(self.CAPABILITIES), 5)},
            lambda: {"reason": self.text(), "supported_versions": self.seq(lambda: self.uint(16), 4)},
            self.resume,
            self.resume_accepted,
            self.exit_code,
            self.snapshot,
            self.patch,
            self.render_ack,
            self.request_snapshot,
            lambda: {"terminal_run_id": self.text(), "before_entry_id": self.maybe(lambda: self.uint(64)),
                     "max_entries": self.uint(32)},
            lambda: {"terminal_run_id": self.text(), "before_entry_id": self.maybe(lambda: self.uint(64)),
                     "entries": self.seq(self.entry, 3), "attrs": self.seq(self.attr, 2),
                     "has_more": r.random() < 0.5},
            self.input_event,
            self.input_ack,
            self.resize,
            lambda: {"resize_seq": self.uint(64)},
            lambda: {"stream_id": self.text(), "message": self.stream_message()},
            None,
            lambda: {"cpu_percent_x10": self.uint(16), "memory_bytes": self.uint(64),
                     "rx_bytes_per_sec": self.uint(64), "tx_bytes_per_sec": self.uint(64),
                     "process_name": self.text(), "collected_at_unix_ms": self.uint(64)},
            lambda: {"project_path": self.text(), "project_id": self.maybe(self.text)},
            lambda: {"request_id": self.text(), "project_id": self.text(), "deadline_unix_ms": self.uint(64),
                     "idempotency_key": self.maybe(self.text), "operation": {"op": r.choice(self.UNIT_OPERATIONS)}},
            self.workspace_response,
            self.workspace_event,
        ][kind]

    def message(self, kind, name):
        make = self.payload(kind)
        return name if make is None else {name: make()}


KINDS = ["hello_v2", "hello_ack_v2", "protocol_reject_v2", "resume_v2", "resume_accepted_v2", "process_exit",
         "terminal_snapshot_v2", "terminal_patch_v2", "render_ack_v2", "request_snapshot_v2",
         "request_transcript_v2", "transcript_chunk_v2", "input_event_v2", "input_ack_v2", "resize_event_v2",
         "resize_ack_v2", "terminal_stream_v2", "heartbeat", "cli_status", "cli_metadata", "workspace_request",
         "workspace_response", "workspace_event"]


def messages(seed, count):
    gen = Messages(seed)
    for i in range(count):
        kind = i % len(KINDS)
        print(msgpack.packb(gen.message(kind, KINDS[kind]), use_bin_type=True).hex())


def main():
    if sys.argv[1] == "messages":
        messages(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "decode":
        decode(sys.argv[2])
    elif sys.argv[1] == "wide":
        for value in WIDE_VALUES:
            print(wide(value).hex())
    elif sys.argv[1] == "requests":
        for value in REQUESTS:
            print(msgpack.packb(value, use_bin_type=True).hex())


if __name__ == "__main__":
    main()
