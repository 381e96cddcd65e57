#!/usr/bin/python3
"""TulFilterJSON on a large system-data document: the whole run's time and
peak resident memory, against the same pruning done plainly (json-c) and
by jq.

    build/bench/scrubfirm/scrubfirm_bench [--megabytes M] [--entries N] [--rounds R]
                                          [--trace] [--callgrind]

Makes a board root of its own in /tmp: a system-data document of about M MB
(default 5) of records ["Keep07", "item", {group: {members}}] and the like,
and a filter configuration with N entries (default 20) in each list:
reverse entries that keep the Attr0* members of the Keep records, exclusion
entries that remove three attributes of the Excl records and wildcard
entries that every record's last object meets. Each of R rounds (default 5)
runs the build's scrubfirm as TulFilterJSON (a link of that name), the
baseline (scrubfirm_baseline: json_object_from_file, the same pruning of
the same lists written plainly, the same text conversion, one write) and
the bare read and write (scrubfirm_baseline without the lists), in turn,
each round starting with another; the figures are the medians, the ratio
the median of the rounds' ratios. jq runs the same pruning once (--jq-rounds
N: N times; 0 leaves it out), as a program made from the same lists. Each
output is checked to be the document TulFilterJSON wrote. Peak resident memory is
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


def lists(entries):
    """The filter's entries as (kind, identifier, attributes): R reverse, E
    exclusion, W wildcard."""
    out = []
    for j in range(entries):
        out.append(("R", f"Keep{j:02d}", ["~Attr0*", "~A*"]))
        out.append(("E", f"Excl{j:02d}", ["Attr01", "Attr02", "Attr1*"]))
        out.append(("W", "*", [f"Wild{j:02d}", f"Tag{j:02d}*"] if j else ["SerialNumber", "UUID"]))
    return out


def configuration(entries):
    return "".join(f"[ {ident}:{{ {','.join(attrs)} }}]\n" for _, ident, attrs in lists(entries))


def plain_lists(entries):
    """The same entries for scrubfirm_baseline, one a line."""
    return "".join(f"{kind}\t{ident}\t{','.join(a.lstrip('~') for a in attrs)}\n"
                   for kind, ident, attrs in lists(entries))


# The same pruning in jq: the lists come in as $lists.
JQ_PROGRAM = r"""
def low: ascii_downcase;
def named($a): ($a | low) as $a
  | if ($a | index("*")) != null then low | startswith($a | split("*")[0]) else low == $a end;
def prune(drop):
  if (.[-1] | type) == "object" then
    .[-1] |= with_entries(if (.value | type) == "object"
                          then .value |= with_entries(select(.key | drop | not)) else . end)
  else . end;
map(if type != "array" or length == 0 then . else
  [.[] | strings | low] as $ids
  | reduce $lists[] as $e (.;
      if $e.kind != "W" and ([$ids[] | contains($e.id | low)] | any | not) then .
      elif $e.kind == "R" then prune(. as $k | [$e.attrs[] as $a | $k | named($a)] | all | not)
      else prune(. as $k | [$e.attrs[] as $a | $k | named($a)] | any) end)
  end)
"""


def jq_lists(entries):
    return json.dumps([{"kind": kind, "id": ident, "attrs": [a.lstrip("~") for a in attrs]}
                       for kind, ident, attrs in lists(entries)])


def run(argv, env, errors, stdout=None):
    """Wall time (s) and peak resident memory (kB) of one run (scrubfirm_measure
    forks it, so that the peak is the program's own, not this process's); its
    standard error goes to the file `errors`."""
    redirect = ["--stdout", str(stdout)] if stdout is not None else []
    with open(errors, "w") as err:
        done = subprocess.run([MEASURE, *redirect, *argv], env=env, stdout=subprocess.PIPE, stderr=err,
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
    p.add_argument("--jq-rounds", type=int, default=1)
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

        (root / "lists").write_text(plain_lists(args.entries))
        (root / "prune.jq").write_text(JQ_PROGRAM)
        filt = [str(tool), f"/{INPUT}"]
        runs = {"filter": filt,
                "baseline": [BASELINE, str(root / INPUT), str(root / "baseline.json"),
                             str(root / "lists")],
                "read+write": [BASELINE, str(root / INPUT), str(root / "bare.json")]}
        times = {name: [] for name in runs}
        rss = {name: [] for name in runs}
        ratios = []
        names = list(runs)
        for r in range(args.rounds):
            for name in names[r % 3:] + names[:r % 3]:
                t, kb = run(runs[name], env, root / "stderr")
                times[name].append(t)
                rss[name].append(kb)
            ratios.append(times["filter"][-1] / times["baseline"][-1])
            log = root / "run/bmcsim/tul/log"
            if r == 0 and log.exists():
                print(f"log: {sum(1 for _ in log.open('rb'))} lines")
            log.unlink(missing_ok=True)
        filtered = json.loads((root / OUTPUT).read_text())
        if json.loads((root / "baseline.json").read_text()) != filtered:
            raise SystemExit("the plain pruning gave another document than TulFilterJSON")
        jq_times = []
        for _ in range(args.jq_rounds):
            t, kb = run(["/usr/bin/jq", "--argjson", "lists", jq_lists(args.entries),
                         "-f", str(root / "prune.jq"), str(root / INPUT)], env, root / "stderr",
                        stdout=root / "jq.json")
            jq_times.append(t)
            rss.setdefault("jq", []).append(kb)
        if jq_times and json.loads((root / "jq.json").read_text()) != filtered:
            raise SystemExit("jq's pruning gave another document than TulFilterJSON")
        out_size = (root / OUTPUT).stat().st_size
        print("| run | TulFilterJSON | plain pruning (baseline) | ratio | read and write only "
              "| jq | peak resident: TulFilterJSON | baseline | jq | output |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        jq_text = f"{statistics.median(jq_times):.2f} s" if jq_times else "-"
        jq_rss = f"{max(rss['jq'])} kB" if jq_times else "-"
        print(f"| {args.rounds} rounds | {statistics.median(times['filter']):.3f} s | "
              f"{statistics.median(times['baseline']):.3f} s | {statistics.median(ratios):.2f} | "
              f"{statistics.median(times['read+write']):.3f} s | {jq_text} | "
              f"{max(rss['filter'])} kB | {max(rss['baseline'])} kB | {jq_rss} | "
              f"{out_size / 1e6:.2f} MB |")
        if args.callgrind:
            a = instructions(filt, env, root, "filter")
            b = instructions(runs["baseline"], env, root, "baseline")
            c = instructions(runs["read+write"], env, root, "bare")
            print(f"instructions: TulFilterJSON {a / 1e6:.1f} M, plain pruning {b / 1e6:.1f} M, "
                  f"ratio {a / b:.2f}; read and write only {c / 1e6:.1f} M")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
