#!/usr/bin/env python3
"""End-to-end tests of gzip matrices that clustsplit inflates on several
threads: members that say their size, as bgzip and clustsplit's --gzip write
them, and one member of values, as gzip writes it, which is inflated in
chunks. Every run on several threads gives what the run on one gives (the
count lines, the messages, the exit status and every output file, byte for
byte), for the files whole and damaged (a member cut short, a damaged
member in the middle, a size field that lies, a data check that fails, junk
after the members, a plain member between them). The whole files split as
the plain matrix does.

    run_gzip_members_tests.py --binary build/clustsplit [--prefix wine]

The files bgzip makes are tested where bgzip (Debian's tabix) is installed;
a line says so when it is not.
"""

import argparse
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile

CELLS = 40
GENES = 20000


def matrix_and_clusters():
    cells = [f"C{j:03d}-1" for j in range(CELLS)]
    lines = ["\t".join(cells)]
    for i in range(GENES):
        name = f"MT-G{i}" if i % 997 == 5 else f"G{i}"
        lines.append("\t".join([name] + [str((i * 7 + j * 13) % 11 // 6) for j in range(CELLS)]))
    clusters = "".join(f"{cell} {j % 3}\n" for j, cell in enumerate(cells))
    return ("\n".join(lines) + "\n").encode(), clusters.encode()


def values_matrix():
    """A matrix of many values, which compresses too little for one thread
    to inflate it as fast as the split reads: more than 512 KiB of gzip."""
    cells = [f"C{j:03d}-1" for j in range(CELLS)]
    lines = ["\t".join(cells)]
    state = 1
    for i in range(12000):
        values = []
        for _ in range(CELLS):
            state = (state * 1103515245 + 12345) % (1 << 31)
            values.append(str(state % 1000))
        lines.append("\t".join([f"MT-G{i}" if i % 997 == 5 else f"G{i}"] + values))
    return ("\n".join(lines) + "\n").encode()


def damaged_member(data):
    """One member damaged in each way the chunks must hand over to zlib at."""
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 0x10
    crc = bytearray(data)
    crc[-8] ^= 0x01
    return {
        "whole": (data, "whole"),
        "cut in the middle": (data[:len(data) * 2 // 3], "damage"),
        "a damaged byte in the middle": (bytes(flipped), "damage"),
        "a data check that fails": (bytes(crc), "damage"),
        "junk after the member": (data + b"junk", "damage"),
    }


def member_offsets(data):
    """Where each member of |data| starts, by the size fields."""
    offsets, at = [], 0
    while at + 18 <= len(data) and data[at:at + 2] == b"\x1f\x8b":
        offsets.append(at)
        at += struct.unpack_from("<H", data, at + 16)[0] + 1
    return offsets


def damaged(data):
    """|data|'s members damaged in each way the threads must hand over at."""
    offsets = member_offsets(data)
    middle = offsets[len(offsets) // 2]
    after = offsets[len(offsets) // 2 + 1]
    flipped = bytearray(data)
    flipped[(middle + after) // 2] ^= 0x10
    crc = bytearray(data)
    crc[after - 8] ^= 0x01
    longer = bytearray(data)
    struct.pack_into("<H", longer, middle + 16, struct.unpack_from("<H", data, middle + 16)[0] + 1)
    shorter = bytearray(data)
    struct.pack_into("<H", shorter, middle + 16, struct.unpack_from("<H", data, middle + 16)[0] - 1)
    plain = gzip.compress(b"G_plain" + b"\t1" * CELLS + b"\n")
    # What each reads as: the whole matrix (a size field is only a hint to
    # the threads), damage, or another matrix.
    return {
        "whole": (data, "whole"),
        "cut in a member": (data[:(middle + after) // 2], "damage"),
        "cut in a header": (data[:after + 9], "damage"),
        "a damaged member in the middle": (bytes(flipped), "damage"),
        "a data check that fails": (bytes(crc), "damage"),
        "a size a byte more": (bytes(longer), "whole"),
        "a size a byte less": (bytes(shorter), "whole"),
        "junk after the members": (data + b"junk", "damage"),
        "a plain member between": (data[:after] + plain + data[after:], "another"),
    }


def run(prefix, binary, cwd, matrix, threads):
    args = prefix + [binary, "--threads", str(threads), "../c.txt", matrix, "0", "2"]
    done = subprocess.run(args, cwd=cwd, capture_output=True)
    files = {}
    for name in sorted(os.listdir(cwd)):
        with open(os.path.join(cwd, name), "rb") as f:
            files[name] = f.read()
    return done.returncode, done.stdout, done.stderr, files


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--prefix", default="")
    args = parser.parse_args()
    prefix = args.prefix.split() if args.prefix else []
    binary = os.path.abspath(args.binary)
    matrix, clusters = matrix_and_clusters()
    failures = 0
    checks = 0
    with tempfile.TemporaryDirectory() as top:
        def path(name):
            return os.path.join(top, name)

        with open(path("c.txt"), "wb") as f:
            f.write(clusters)
        with open(path("m.txt"), "wb") as f:
            f.write(matrix)
        # clustsplit's own: the whole matrix as the output of one cluster.
        os.mkdir(path("own"))
        with open(path("all.txt"), "wb") as f:
            f.write(b"".join(b"C%03d-1 0\n" % j for j in range(CELLS)))
        subprocess.run(prefix + [binary, "--gzip", "../all.txt", "../m.txt", "0", "0"],
                       cwd=path("own"), check=True, capture_output=True)
        with open(path("own/0.txt.gz"), "rb") as f:
            packed = {"clustsplit --gzip": f.read()}
        if shutil.which("bgzip"):
            packed["bgzip"] = subprocess.run(["bgzip", "-c", path("m.txt")], check=True,
                                             capture_output=True).stdout
        else:
            print("skipped: bgzip is not installed (Debian's tabix)")
        os.mkdir(path("plain"))
        plain = run(prefix, binary, path("plain"), "../m.txt", 1)
        values = values_matrix()
        with open(path("v.txt"), "wb") as f:
            f.write(values)
        os.mkdir(path("plain values"))
        plain_values = run(prefix, binary, path("plain values"), "../v.txt", 1)
        cases = [(maker, damaged(data), plain) for maker, data in packed.items()]
        cases.append(("gzip, one member of values", damaged_member(gzip.compress(values, 6)),
                      plain_values))
        for maker, kinds, plain in cases:
            for what, (bytes_, reads_as) in kinds.items():
                name = f"{len(os.listdir(top))}.gz"
                with open(path(name), "wb") as f:
                    f.write(bytes_)
                results = {}
                for threads in (1, 2, 8):
                    cwd = path(f"{name}.{threads}")
                    os.mkdir(cwd)
                    results[threads] = run(prefix, binary, cwd, "../" + name, threads)
                case = f"{maker}, {what}"
                for threads in (2, 8):
                    checks += 1
                    if results[threads] != results[1]:
                        failures += 1
                        print(f"FAIL {case}: {threads} threads give other outputs than one")
                checks += 1
                status, counts, messages, files = results[1]
                if reads_as == "whole" and (status, counts, files) != (plain[0], plain[1], plain[3]):
                    # The messages name the matrix, so only they may differ.
                    failures += 1
                    print(f"FAIL {case}: not split as the plain matrix")
                if reads_as == "damage" and (status == 0 or b"corrupt gzip data" not in messages):
                    failures += 1
                    print(f"FAIL {case}: the damage is not reported")
                # Put between two members, the plain one may cut a line in two.
                if reads_as == "another" and (b"corrupt" in messages or files == plain[3]):
                    failures += 1
                    print(f"FAIL {case}: the plain member is not read")
    print(f"{checks - failures} of {checks} checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
