#!/usr/bin/python3
"""Calls and inclusive instructions per call of functions in a callgrind
output file, summed over every call site:

    bench/callgrind_calls.py [--by-caller] callgrind.out.N FUNCTION...

A FUNCTION matches a symbol that equals it or starts with it followed by
"(" (C++ symbols carry their arguments). Only the Ir event is read. With
--by-caller each calling function is shown on a line of its own, e.g. to
tell apart the calls a benchmark makes from each of its lambdas.
"""

import sys


def parse(path):
    names = {}  # compressed id -> name
    calls = {}  # (caller, callee) -> [calls, inclusive Ir]
    pending = None  # callee of the last calls= line
    target = None
    caller = None
    with open(path, errors="replace") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line.startswith(("cfn=", "cfi=", "cfl=")):
                if line.startswith("cfn="):
                    target = resolve(line[4:], names)
                continue
            if line.startswith("fn="):
                caller = resolve(line[3:], names)
                continue
            if line.startswith("calls="):
                count = int(line[6:].split()[0])
                pending = (target, count)
                continue
            if pending is not None:
                fields = line.split()
                if len(fields) >= 2:
                    name, count = pending
                    entry = calls.setdefault((caller, name), [0, 0])
                    entry[0] += count
                    entry[1] += int(fields[1])
                pending = None
    return calls


def resolve(text, names):
    if text.startswith("("):
        close = text.index(")")
        key = text[1:close]
        rest = text[close + 1:].strip()
        if rest:
            names[key] = rest
        return names.get(key, text)
    return text


def matches(symbol, wanted):
    return symbol == wanted or symbol.startswith(wanted + "(") or symbol.startswith(wanted + "'")


def main():
    args = sys.argv[1:]
    by_caller = bool(args) and args[0] == "--by-caller"
    if by_caller:
        args = args[1:]
    if len(args) < 2:
        raise SystemExit(__doc__)
    calls = parse(args[0])
    for wanted in args[1:]:
        totals = {}
        for (caller, symbol), (c, i) in calls.items():
            if matches(symbol, wanted):
                key = caller if by_caller else None
                entry = totals.setdefault(key, [0, 0])
                entry[0] += c
                entry[1] += i
        for key, (n, ir) in sorted(totals.items(), key=lambda kv: str(kv[0])):
            where = f" from {key}" if key is not None else ""
            print(f"{wanted}{where}: {n} calls, {ir} Ir inclusive, {ir / n:.0f} Ir per call")


if __name__ == "__main__":
    main()
