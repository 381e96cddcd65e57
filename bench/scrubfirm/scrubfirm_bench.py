#!/usr/bin/python3
"""TulFilterJSON on a large system-data document: the whole run's time and
peak resident memory, against a plain json-c read and write of the same
document.

    build/bench/scrubfirm/scrubfirm_bench [--megabytes M] [--entries N] [--rounds R]
                                          [--trace] [--callgrind]

Makes a board root of its own in /tmp: a system-data document of about M MB
(default 5) of records ["Keep07", "item", {group: {members}}] and the like,
and a filter configuration with N entries (default 20) in each list:
reverse entries that keep the Attr0* members of the Keep records, exclusion
entries that remove three attributes of the Excl records and wildcard
entries that every record's last object meets. Each of R rounds (default 5)
runs the build's scrubfirm as TulFilterJSON (a link of that name) and the
baseline (scrubfirm_baseline: json_object_from_file, the same text
conversion, one write), alternating which goes first; the figures are the
medians, the ratio the median of the rounds' ratios. Peak resident memory is
each process's ru_maxrss, forked from the small scrubfirm_measure. --trace runs with the trace lines on (log level
7). --callgrind runs each once more under callgrind and prints its
instructions.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

SCRUBFIRM = "@SCRUBFIRM@"
BASELINE = "@BASELINE@"
MEASURE = "@MEASURE@"
if SCRUBFIRM.startswith("@"):
    build = Path(__file__).resolve().parents[2] / "build"
    SCRUBFIRM = str(build / "tools" / "scrubfirm" / "scrubfirm")
    BASELINE = str(build / "bench" / "scrubfirm" / "scrubfirm_baseline")
    MEASURE = str(build / "bench" / "scrubfirm" / "scrubfirm_measure")

OUTPUT = "var/tmp/caseline/TROVROOT/formatted/SystemData.json"
CONFIG = "etc/conf/openbmcpii.conf"
INPUT = "var/tmp/system.json"


def document(megabytes, entries):
    """The records, about `megabytes` MB of JSON text."""
    records = []
    size = 0
    i = 0
    kinds = ("Keep", "Excl", "Other")
    while size < megabytes * 1_000_000:
        kind = kinds[i % 3]
        groups = {}
        for g in range(4):
            members = {f"Attr{m:02d}": f"value-{i}-{g}-{m}" for m in range(12)}
            members["SerialNumber"] = f"SN{i:08d}{g}"
            members["UUID"] = f"{i:08x}-{g:04x}"
            groups[f"group{g}"] = members
        record = [f"{kind}{i % entries:02d}", f"item{i}", groups]
        records.append(record)
        size += len(json.dumps(record)) + 2
        i += 1
    return records


def configuration(entries):
    lines = []
    for j in range(entries):
        lines.append(f"[ Keep{j:02d}:{{ ~Attr0*,~A* }}]")
        lines.append(f"[ Excl{j:02d}:{{ Attr01,Attr02,Attr1* }}]")
        lines.append(f"[ *:{{ Wild{j:02d},Tag{j:02d}* }}]" if j else "[ *:{ SerialNumber,UUID }]")
    return "\n".join(lines) + "\n"


def run(argv, env, errors):
    """Wall time (s) and peak resident memory (kB) of one run (scrubfirm_measure
    forks it, so that the peak is the program's own, not this process's); its
    standard error goes to the file `errors`."""
    with open(errors, "w") as err:
        done = subprocess.run([MEASURE, *argv], env=env, stdout=subprocess.PIPE, stderr=err,
                              text=True, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{argv[0]}: {Path(errors).read_text(errors='replace')[-2000:]}")
    seconds, kb = done.stdout.split()
    return float(seconds), int(kb)


def instructions(argv, env, out_dir, name):
    out = out_dir / f"cg.{name}"
    subprocess.run(["valgrind", "-q", "--tool=callgrind", f"--callgrind-out-file={out}", *argv],
                   env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for line in out.read_text(errors="replace").splitlines():
        if line.startswith(("totals:", "summary:")):
            return int(line.split(":", 1)[1].split()[0])
    raise SystemExit(f"no totals in {out}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--megabytes", type=float, default=5.0)
    p.add_argument("--entries", type=int, default=20)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--trace", action="store_true")
    p.add_argument("--callgrind", action="store_true")
    args = p.parse_args()

    root = Path(tempfile.mkdtemp(prefix="bmc-bench-scrubfirm-"))
    try:
        for d in (Path(OUTPUT).parent, Path(CONFIG).parent, Path(INPUT).parent,
                  Path("run/bmcsim/tul"), Path("usr/bin")):
            (root / d).mkdir(parents=True, exist_ok=True)
        (root / INPUT).write_text(json.dumps(document(args.megabytes, args.entries)))
        (root / CONFIG).write_text(configuration(args.entries))
        (root / "run/bmcsim/tul/service.json").write_text(
            json.dumps({"log_level": 7 if args.trace else 6}))
        tool = root / "usr/bin/TulFilterJSON"
        tool.symlink_to(SCRUBFIRM)
        env = dict(os.environ, BMC_SYSROOT=str(root))
        size = (root / INPUT).stat().st_size
        print(f"document {size / 1e6:.2f} MB, {args.entries} entries in each list"
              + (", trace on" if args.trace else ""))

        filt = [str(tool), f"/{INPUT}"]
        base = [BASELINE, str(root / INPUT), str(root / "baseline.json")]
        times, base_times, ratios, rss, base_rss = [], [], [], [], []
        for r in range(args.rounds):
            order = [("filter", filt), ("baseline", base)]
            if r % 2:
                order.reverse()
            got = {name: run(argv, env, root / "stderr") for name, argv in order}
            times.append(got["filter"][0])
            base_times.append(got["baseline"][0])
            ratios.append(got["filter"][0] / got["baseline"][0])
            rss.append(got["filter"][1])
            base_rss.append(got["baseline"][1])
            log = root / "run/bmcsim/tul/log"
            if r == 0 and log.exists():
                print(f"log: {sum(1 for _ in log.open('rb'))} lines")
            log.unlink(missing_ok=True)
        out_size = (root / OUTPUT).stat().st_size
        print("| run | TulFilterJSON | baseline | ratio | peak resident | baseline | output |")
        print("|---|---|---|---|---|---|---|")
        print(f"| {args.rounds} rounds | {statistics.median(times):.3f} s | "
              f"{statistics.median(base_times):.3f} s | {statistics.median(ratios):.2f} | "
              f"{max(rss)} kB | {max(base_rss)} kB | {out_size / 1e6:.2f} MB |")
        if args.callgrind:
            a = instructions(filt, env, root, "filter")
            b = instructions(base, env, root, "baseline")
            print(f"instructions: TulFilterJSON {a / 1e6:.1f} M, baseline {b / 1e6:.1f} M, "
                  f"ratio {a / b:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
