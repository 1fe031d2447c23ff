#!/usr/bin/env python3
"""The generators of bench/large_inputs.sh's inputs and the reference that
checks clustsplit's outputs of them; large_inputs.sh runs it."""
import os
import sys


def write_clusters(path, cells, cluster_of):
    with open(path, "w") as f:
        for start in range(0, len(cells), 100000):
            f.write("".join(f"{cells[i]} {cluster_of(i)}\n"
                            for i in range(start, min(start + 100000, len(cells)))))


def wide(d):
    """A header of 2 million cells (over 64 MiB), a gene row as long, and
    short rows of 2 million values; the cluster file names every cell."""
    cells = [f"cell{i:07d}_AAACCTGAGAAACCATGGTA-1" for i in range(2_000_000)]
    write_clusters(os.path.join(d, "clusters.txt"), cells, lambda i: i % 4)
    with open(os.path.join(d, "matrix.txt"), "w") as f:
        f.write("\t".join(cells) + "\n")
        short = "\t".join(str(i % 10) for i in range(len(cells)))
        for g in range(20):
            f.write(("MT-" if g == 7 else "G") + f"{g}\t{short}\n")
        f.write("Glong\t" + "\t".join(f"{i:010d}.1234567890123456789012345" for i in range(len(cells)))
                + "\n")


def clusters(d):
    """A cluster file of 2 million cells over a matrix that uses few of them."""
    cells = [f"AAACCTGAGAAACC{i:07d}-1" for i in range(2_000_000)]
    write_clusters(os.path.join(d, "clusters.txt"), cells, lambda i: i % 8)
    used = cells[::997]
    with open(os.path.join(d, "matrix.txt"), "w") as f:
        f.write("\t".join(used) + "\n")
        row = "\t".join(str(i % 50) for i in range(len(used)))
        for g in range(2000):
            f.write(("MT-" if g % 10 == 3 else "G") + f"{g}\t{row}\n")


def large(d, size):
    """A matrix of at least |size| bytes, written a block of rows at a time:
    2,000 cells in 10 clusters, rows of small counts."""
    cells = [f"AAACCTGA{i:05d}-1" for i in range(2000)]
    write_clusters(os.path.join(d, "clusters.txt"), cells, lambda i: i % 10)
    templates = ["\t".join(str((t * 7 + i * 13) % 23 // 7) for i in range(len(cells)))
                 for t in range(50)]
    written = 0
    rows = 0
    with open(os.path.join(d, "matrix.txt"), "w") as f:
        f.write("\t".join(cells) + "\n")
        while written < size:
            block = "".join(("MT-" if g % 100 == 42 else "G") + f"{g}\t{templates[g % 50]}\n"
                            for g in range(rows, rows + 500))
            f.write(block)
            written += len(block)
            rows += 500
    print(rows)


def read_table(d):
    table = {}
    with open(os.path.join(d, "clusters.txt"), "rb") as f:
        for line in f:
            fields = line.rstrip(b"\r\n").split(b" ")
            if len(fields) > 1:
                table[fields[0]] = int(fields[1])
    return table


def expected_rows(header, rows, table, cluster):
    """The reference output lines for |rows| (bytes lines without LF)."""
    names = header.split(b"\t")
    chosen = [j + 1 for j, name in enumerate(names) if table.get(name) == cluster]
    for row in rows:
        if not row:
            continue
        fields = row.split(b"\t")
        if fields[0].startswith(b"MT-"):
            continue
        yield b"".join([fields[0] + b"\t"] + [(fields[p] if p < len(fields) else b"") + b"\t"
                                               for p in chosen]) + b"\n"


def header_line(names, table, cluster):
    return b"".join([b"gene\t"] + [n + b"\t" for n in names.split(b"\t")
                                   if table.get(n) == cluster]) + b"\n"


def check_all(d, out, first, last):
    """Every output file against the reference, line by line."""
    table = read_table(d)
    for cluster in range(first, last + 1):
        with open(os.path.join(d, "matrix.txt"), "rb") as m, \
                open(os.path.join(out, f"{cluster}.txt"), "rb") as o:
            header = m.readline().rstrip(b"\r\n")
            if o.readline() != header_line(header, table, cluster):
                sys.exit(f"{cluster}.txt: header line differs")
            for number, want in enumerate(
                    expected_rows(header, (line.rstrip(b"\r\n") for line in m), table, cluster)):
                if o.readline() != want:
                    sys.exit(f"{cluster}.txt: gene row {number + 1} differs")
            if o.readline():
                sys.exit(f"{cluster}.txt: lines beyond the last gene row")


def tail_lines(path, count):
    with open(path, "rb") as f:
        f.seek(0, 2)
        end = f.tell()
        f.seek(max(0, end - count * 16384))
        return f.read().split(b"\n")[:-1][-count:]


def check_sample(d, out, first, last, rows, sample=2000):
    """The first and last |sample| gene rows of every output, and its count
    of lines, for a matrix too large to check whole."""
    table = read_table(d)
    matrix = os.path.join(d, "matrix.txt")
    with open(matrix, "rb") as m:
        header = m.readline().rstrip(b"\r\n")
        head = [m.readline().rstrip(b"\r\n") for _ in range(sample)]
    tail = tail_lines(matrix, sample)
    for cluster in range(first, last + 1):
        path = os.path.join(out, f"{cluster}.txt")
        want_head = [header_line(header, table, cluster)]
        want_head += list(expected_rows(header, head, table, cluster))
        with open(path, "rb") as o:
            got_head = [o.readline() for _ in range(len(want_head))]
        if got_head != want_head:
            sys.exit(f"{cluster}.txt: its first rows differ")
        want_tail = list(expected_rows(header, tail, table, cluster))
        got_tail = [line + b"\n" for line in tail_lines(path, len(want_tail))]
        if got_tail != want_tail:
            sys.exit(f"{cluster}.txt: its last rows differ")
    kept = sum(1 for g in range(rows) if g % 100 != 42)
    print(kept + 1)


command, args = sys.argv[1], sys.argv[2:]
if command == "wide":
    wide(args[0])
elif command == "clusters":
    clusters(args[0])
elif command == "large":
    large(args[0], int(args[1]))
elif command == "check-all":
    check_all(args[0], args[1], int(args[2]), int(args[3]))
elif command == "check-sample":
    check_sample(args[0], args[1], int(args[2]), int(args[3]), int(args[4]))
