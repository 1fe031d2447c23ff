# The workflow's summary: every sample's count lines as one table,
# results/summary.tsv, with the columns sample, cluster and cells. Snakemake
# runs it with the object `snakemake` (its inputs, in the sample sheet's
# order, and params.samples, their names).
import re

COUNT_LINE = re.compile(r"^(.*) 类有细胞数： ([0-9]+)$")

with open(snakemake.output[0], "w", encoding="utf-8", newline="") as out:
    out.write("sample\tcluster\tcells\n")
    for sample, path in zip(snakemake.params.samples, snakemake.input):
        with open(path, encoding="utf-8") as f:
            for line in f.read().splitlines():
                m = COUNT_LINE.match(line)
                if not m:
                    raise ValueError(f"{path}: not a count line: {line!r}")
                out.write(f"{sample}\t{m.group(1)}\t{m.group(2)}\n")
