#!/usr/bin/python3
"""Reads a zip with Python's zipfile and prints what a test checks, as JSON:
the first bad entry of testzip (null when every CRC matches), and for every
entry its name, sizes, CRC, DOS date and time, flag bits, Unix mode, extra
fields (id and hex data of the local and the central header), and the
SHA-256 of its data when --digests is given; with --summary only the first
two and the last two entries are listed."""
import hashlib
import json
import struct
import sys
import zipfile


def fields(extra):
    out = []
    i = 0
    while i + 4 <= len(extra):
        fid, size = struct.unpack_from("<HH", extra, i)
        out.append({"id": fid, "data": extra[i + 4:i + 4 + size].hex()})
        i += 4 + size
    return out


def main():
    path = sys.argv[1]
    digests = "--digests" in sys.argv
    summary = "--summary" in sys.argv
    with zipfile.ZipFile(path) as z, open(path, "rb") as raw:
        bad = z.testzip()
        entries = []
        for info in z.infolist():
            raw.seek(info.header_offset)
            header = raw.read(30)
            sig, _, flags, method, _, _, _, _, _, nlen, xlen = struct.unpack("<IHHHHHIIIHH", header)
            name = raw.read(nlen)
            local_extra = raw.read(xlen)
            e = {
                "name": info.filename,
                "size": info.file_size,
                "compressed": info.compress_size,
                "crc": info.CRC,
                "method": info.compress_type,
                "date_time": list(info.date_time),
                "flags": info.flag_bits,
                "mode": info.external_attr >> 16,
                "create_system": info.create_system,
                "central_extra": fields(info.extra),
                "local_extra": fields(local_extra),
                "local_signature_ok": sig == 0x04034B50,
                "local_name": name.decode("utf-8" if flags & 0x800 else "cp437"),
            }
            if digests:
                h = hashlib.sha256()
                with z.open(info) as f:
                    while True:
                        chunk = f.read(1 << 20)
                        if not chunk:
                            break
                        h.update(chunk)
                e["sha256"] = h.hexdigest()
            entries.append(e)
    if summary:
        entries = entries[:2] + entries[-2:]
    print(json.dumps({"testzip": bad, "count": len(z.infolist()), "entries": entries}))


if __name__ == "__main__":
    main()
