"""Independent MessagePack reference for the codec tests (python3-msgpack).

decode FILE: each line is the hex of one value written by our writer; prints, per line, the
decoded tree as JSON (bin values as {"bin": hex}) and the value packed again by msgpack, tab
separated.
wide: prints hex lines of values written in the widest forms (uint 64, int 64, str 32, bin 32,
array 32, map 32), which our reader must accept.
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


def main():
    if sys.argv[1] == "decode":
        decode(sys.argv[2])
    elif sys.argv[1] == "wide":
        for value in WIDE_VALUES:
            print(wide(value).hex())


if __name__ == "__main__":
    main()
