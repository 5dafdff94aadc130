"""bench/run's drawing of time per record against the file's size (gnuplot)."""

import os
import subprocess


def plot(table, refname, out, work):
    """Time per record against records in the file, one panel per pass."""
    jobs = ("list", "modify", "delete")
    dat = os.path.join(work, "plot.dat")
    ps = sorted(table)
    with open(dat, "w") as f:
        for job in jobs:
            f.write(f"# {job}\n")
            for p in ps:
                ts = table[p][job]
                f.write(f"{10 ** p} " + " ".join(f"{t[0] / 10 ** p * 1e9:.3f}" for t in ts) + "\n")
            f.write("\n\n")
    lines = ["set terminal svg size 1200,420 dynamic font 'sans,12'", f"set output '{out}'",
             "set multiplot layout 1,3", "set logscale xy", "set format x '10^{%T}'",
             "set xlabel 'records in EMP.DAT'", "set ylabel 'ns per record'", "set key top right",
             "set grid"]
    for i, job in enumerate(jobs):
        names = ["emp"] + refname[job] + ["sqlite3"]
        curves = ", ".join(f"'{dat}' index {i} using 1:{k + 2} with linespoints title '{n}'"
                           for k, n in enumerate(names))
        lines += [f"set title '{job}'", f"plot {curves}"]
    lines.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(lines).encode(), check=True)
    print(f"plot: {out}")
