"""Independent MessagePack reference for the codec tests (python3-msgpack).

decode FILE: each line is the hex of one value written by our writer; prints, per line, the
decoded tree as JSON (bin values as {"bin": hex}) and the value packed again by msgpack, tab
separated.
wide: prints hex lines of values written in the widest forms (uint 64, int 64, str 32, bin 32,
array 32, map 32), which our reader must accept.
requests: prints hex lines of workspace requests packed the way an app might send them.
"""
import json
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


def main():
    if sys.argv[1] == "decode":
        decode(sys.argv[2])
    elif sys.argv[1] == "wide":
        for value in WIDE_VALUES:
            print(wide(value).hex())
    elif sys.argv[1] == "requests":
        for value in REQUESTS:
            print(msgpack.packb(value, use_bin_type=True).hex())


if __name__ == "__main__":
    main()
