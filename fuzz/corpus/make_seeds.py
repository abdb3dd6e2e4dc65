#!/usr/bin/python3
"""Writes the committed seed inputs of the fuzz targets, one folder per target, from values built
here (MessagePack through python3-msgpack, DEFLATE through zlib). Run from anywhere; rewrites the
seed files it owns and leaves other files alone."""
import os
import zlib

import msgpack

ROOT = os.path.dirname(os.path.abspath(__file__))
LIMIT = 16 * 1024 * 1024


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def deflate(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


color = "default"
attr = {"fg": {"indexed": 3}, "bg": {"rgb": {"r": 1, "g": 2, "b": 3}}, "bold": True,
        "italic": False, "underline": False, "inverse": False, "strikethrough": False, "dim": False}
row = {"line_id": 7, "wrapped": False,
       "cells": [{"attr_id": 0, "cells": [{"text": "a", "width": 1}, {"text": "\u4e2d", "width": 2}]}]}
for i, value in enumerate([[row], [attr], [], {"a": [1, -2, 3.5, None, b"\x00\x01"]}]):
    write("fuzz_msgpack_reader", f"value{i}", pack(value))

key = list(range(32))
frames = {
    "ping": "ping",
    "join": {"join": {"room_id": "room", "role": "cli", "device_pubkey": key,
                      "pairing_token_proof": None, "relay_admission": None,
                      "connection_salt": key, "supports_join_accepted": True,
                      "app_join_intent": "resume"}},
    "data": {"data": {"room_id": "room", "direction": "cli_to_app", "seq": 9,
                      "nonce": list(range(12)), "ciphertext": b"\x01\x02\x03"}},
    "error": {"error": {"message": "full", "code": "server_at_capacity"}},
}
for name, value in frames.items():
    write("fuzz_relay_envelope", name, pack(value))
write("fuzz_relay_envelope", "plain_payload", b"\x00" + pack("ping"))
write("fuzz_relay_envelope", "deflate_payload", b"\x01" + deflate(pack(["x" * 300])))

messages = {
    "heartbeat": "heartbeat",
    "hello": {"hello_v2": {"protocol_versions": [2], "capabilities": ["compression"]}},
    "process_exit": {"process_exit": {"code": 0}},
}
for name, value in messages.items():
    write("fuzz_plain_msg", name, pack(value))

requests = {
    "list_directory": {"op": "list_directory", "args": {"path": "src", "offset": 0, "limit": 50}},
    "capabilities": {"op": "capabilities"},
    "read_file": {"op": "read_file",
                  "args": {"path": "a.png", "max_bytes": 4096, "image_variant": "thumbnail"}},
}
for name, operation in requests.items():
    write("fuzz_workspace_request", name,
          pack({"request_id": "r1", "project_id": "p", "deadline_unix_ms": 1000,
                "idempotency_key": None, "operation": operation}))

# First byte picks the record (see the target); here a content page and a git summary.
write("fuzz_workspace_records", "content_page",
      b"\x01" + pack({"bytes": b"abc", "next_cursor": None, "truncated": False}))
write("fuzz_workspace_records", "git_summary",
      b"\x02" + pack({"branch": "main", "upstream": "origin/main", "ahead": 1, "behind": 0,
                      "staged_count": 0, "unstaged_count": 2, "untracked_count": 0,
                      "fingerprint": "f"}))

# Bombs at the cap and one past it, a small stream, one cut short and one with bytes after it.
write("fuzz_payload_inflation", "bomb_past_limit", b"\x01" + deflate(bytes(LIMIT + 1)))
write("fuzz_payload_inflation", "at_limit", b"\x01" + deflate(bytes(LIMIT)))
small = b"\x01" + deflate(b"hello, relay " * 40)
write("fuzz_payload_inflation", "small", small)
write("fuzz_payload_inflation", "truncated", small[:-3])
write("fuzz_payload_inflation", "trailing", small + b"\x00")
write("fuzz_payload_inflation", "plain", b"\x00" + pack("ping"))

urls = ["wss://relay.example.com:8443/ws?x=1#f", "http://[::1]:80/a/../b", "https://xn--nxasmq6b.example/",
        "ws://user:pa%20ss@10.0.0.1/", "mailto:someone@example.com", "https://\u00e9x.example/\u00e9?\u00e9#\u00e9",
        "HTTP://EXAMPLE.COM:0080/%7e", "https://0x7f.1/"]
for i, url in enumerate(urls):
    write("fuzz_url", f"url{i}", url)

screens = [b"hello\r\nworld\x1b[2J\x1b[H", b"\x1b[1;31mred\x1b[0m \x1b]0;title\x07",
           b"\x1b[?1049h\x1b[10;5r\x1b[3S\x1b[?1049l", "wide \u4e2d\u6587 e\u0301\r\n".encode()]
for i, data in enumerate(screens):
    write("fuzz_terminal_screen", f"screen{i}", data)

# First byte picks the reader: 0 any JSON, 1 relay-state line, 2 project-terminal line,
# 3 config.json, 4 recent.json.
json_inputs = {
    "document": b"\x00" + b'{"a":[1,-2.5e3,true,null,"\\u00e9\\ud83d\\ude00"],"b":{}}',
    "relay_state": b"\x01" + b'{"token":"t","snapshot":{"revision":12,"state":"error","code":"unknown",'
                   b'"retryable":false,"message":"m"}}',
    "terminal_input": b"\x02" + b'{"token":"tk","message":{"direction":"command","payload":'
                      b'{"kind":"input","bytes":"YWJj"}}}',
    "terminal_exit": b"\x02" + b'{"token":"tk","message":{"direction":"event","payload":'
                     b'{"kind":"exit","shell_id":"s1","code":null}}}',
    "config": b"\x03" + b'{"default_relay":"wss://r","default_tool":null,"favorites":["/a"],'
              b'"tools":[{"name":"t","label":null,"cmd":"c","args":["-x"]}]}',
    "recent": b"\x04" + b'{"version":1,"records":[{"id":"x","kind":"claude","project":"/p",'
              b'"relay":"r","last_used_at":5,"use_count":2,"program":null,"cmd":"pwsh","args":null}]}',
}
for name, data in json_inputs.items():
    write("fuzz_json_records", name, data)

# Steps: byte%16==0 a resize (two argument bytes), ==1 a transcript request, else output.
write("fuzz_terminal_core", "output", b"\x20" + b"hello\r\n\x1b[1;31mred\x1b[0m" * 2)
write("fuzz_terminal_core", "resize_then_output",
      b"\x00\x50\x18" + b"\x3f" + b"x" * 63 + b"\x10\x0a\x05" + b"\x01" + b"\x3f" + b"\r\n" * 31 + b"y")
write("fuzz_terminal_core", "alternate_screen", b"\x30" + b"\x1b[?1049hfull\x1b[2J\x1b[?1049l" + b"\x01")

# Archives and images of the previews, made by python3's own writers, Pillow and bsdtar.
def preview_seeds():
    import gzip
    import io
    import subprocess
    import tarfile
    import tempfile
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("a.txt", "abc")
        z.writestr("docs/", "")
        z.writestr(zipfile.ZipInfo("dir\\old.txt", (1980, 1, 1, 0, 0, 0)), "x")
    write("fuzz_zip_listing", "small", buffer.getvalue())
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open("big.bin", "w", force_zip64=True) as f:
            f.write(b"z" * 100)
    write("fuzz_zip_listing", "zip64_local", buffer.getvalue())

    def tar_bytes(fmt, compressed):
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz" if compressed else "w", format=fmt) as t:
            for name in ["a.txt", "long/" + "n" * 120]:
                info = tarfile.TarInfo(name)
                info.size = 3
                info.mtime = 1700000000
                t.addfile(info, io.BytesIO(b"abc"))
            info = tarfile.TarInfo("sub/")
            info.type = tarfile.DIRTYPE
            t.addfile(info)
        return buffer.getvalue()

    write("fuzz_tar_gzip_listing", "gnu_tar", b"\x00" + tar_bytes(tarfile.GNU_FORMAT, False))
    write("fuzz_tar_gzip_listing", "pax_tar", b"\x00" + tar_bytes(tarfile.PAX_FORMAT, False))
    write("fuzz_tar_gzip_listing", "tar_gz", b"\x01" + tar_bytes(tarfile.GNU_FORMAT, True))
    buffer = io.BytesIO()
    with gzip.GzipFile(filename="inner.txt", mode="wb", fileobj=buffer, mtime=1700000000) as g:
        g.write(b"payload")
    write("fuzz_tar_gzip_listing", "single_gz", b"\x02" + buffer.getvalue())

    with tempfile.TemporaryDirectory() as folder:
        for name in ["one.txt", "two.txt"]:
            with open(os.path.join(folder, name), "w") as f:
                f.write(name)
        os.mkdir(os.path.join(folder, "sub"))
        archive = os.path.join(folder, "seed.7z")
        subprocess.run(["bsdtar", "--format", "7zip", "-C", folder, "-cf", archive, "one.txt",
                        "two.txt", "sub"], check=True)
        with open(archive, "rb") as f:
            write("fuzz_7z_listing", "small", f.read())
        # Enough names that bsdtar encodes the header (by LZMA2): the path that decodes it here.
        for i in range(40):
            with open(os.path.join(folder, f"name{i:02}.txt"), "w") as f:
                f.write(str(i))
        encoded = os.path.join(folder, "encoded.7z")
        subprocess.run(["bsdtar", "--format", "7zip", "--options", "7zip:compression=lzma2", "-C",
                        folder, "-cf", encoded] + [f"name{i:02}.txt" for i in range(40)], check=True)
        with open(encoded, "rb") as f:
            write("fuzz_7z_listing", "encoded_lzma2", f.read())
    # Found by this target: an encoded header declaring 50,331,647 folders, which libarchive
    # sized one allocation of 5.2 GB by.
    import base64
    write("fuzz_7z_listing", "folders", base64.b64decode(
        "N3q8ryccAAN4el4xkwAAAAAAAAAhAAAAAAAAAMwCthwAN5uIz2tk+iZ8M255yzdT///aqgAAAACBMweuD89dLwwH"
        "yEOAg4Fb/6x2z3g/DnGuKISRAiIFX+RFMMpSPS/4gSf5d/is/fNDIH6x+R2YAYR6pQQtArU7qVzs4ZNLHxLxPydH"
        "oQ+xuvqf1XbzgeBW2SFVyUAb1YPH4aTKykwHrmgyJq5dqmozP4MTQWP//0QcAAAXBhYBCX0ABwvi////AAABIwMB"
        "AQVdAACAAAyAwQoBtzMGCwAA"))
    # An LZMA2-encoded header within every bound that declares 50,331,647 folders once decoded.
    write("fuzz_7z_listing", "encoded_folders", base64.b64decode(
        "N3q8ryccAAQwlHazFgAAAAAAAAAUAAAAAAAAAO1n7bfgAEgADl0AAIEzOHwGkbXKmdKTgAAAFwYAAQkWAAcLAQAB"
        "ISEBEAxJAAA="))

    from PIL import Image
    frames = [Image.new("RGBA", (40, 24), c) for c in [(255, 0, 0, 0), (0, 0, 255, 255)]]
    for fmt, options in [("PNG", {}), ("JPEG", {"quality": 70}), ("GIF", {}), ("WEBP", {})]:
        buffer = io.BytesIO()
        image = frames[0].convert("RGB") if fmt == "JPEG" else frames[0]
        image.save(buffer, fmt, **options)
        write("fuzz_image_preview", fmt.lower(), buffer.getvalue())
    buffer = io.BytesIO()
    frames[0].convert("RGB").save(buffer, "JPEG", progressive=True)
    write("fuzz_image_preview", "progressive_jpeg", buffer.getvalue())
    for fmt in ["GIF", "WEBP"]:
        buffer = io.BytesIO()
        frames[0].save(buffer, fmt, save_all=True, append_images=frames[1:], duration=50)
        write("fuzz_image_preview", "animated_" + fmt.lower(), buffer.getvalue())


preview_seeds()
# Slices of the throughput comparison's generated corpora (machine-independent ones only: the ls
# listing depends on /usr): coloured log lines, 120x40 truecolour redraws, CJK/combining/emoji.
import importlib.util
import random

_spec = importlib.util.spec_from_file_location(
    "run_compare", os.path.join(ROOT, "..", "..", "bench", "compare", "run_compare.py"))
run_compare = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_compare)
corpus_slices = {
    "log": run_compare.log_corpus(8192, random.Random(49)),
    "tui": run_compare.tui_corpus(8192, random.Random(50)),
    "unicode": run_compare.unicode_corpus(8192, random.Random(51)),
}
for name, data in corpus_slices.items():
    write("fuzz_terminal_screen", f"corpus_{name}", data[:4096])
    write("fuzz_terminal_core", f"corpus_{name}", b"\x20" + data[:4096])
