"""bmcsim calls DIR [FAKE] [--member M]: the method calls the fakes received."""

import json

from ..board import Board
from ..fakes import names, record_file


def read_calls(root, fake):
    """The recorded lines of one fake (calls and its notes), oldest first."""
    path = record_file(root, fake)
    out = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line:
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def cmd_calls(args):
    board = Board(args.dir)
    for fake in [args.fake] if args.fake else names():
        for entry in read_calls(board.root, fake):
            if args.member and entry.get("member") != args.member:
                continue
            if entry.get("note"):
                extra = {k: v for k, v in entry.items() if k not in ("time", "note")}
                print(f"{fake}: note {json.dumps(extra)}")
                continue
            print(f"{fake}: {entry['interface']}.{entry['member']} {entry['path']} "
                  f"{json.dumps(entry['args'])} (uid {entry['uid']})")
    return 0


def register(subparsers):
    p = subparsers.add_parser("calls", help="print the calls the fakes received")
    p.add_argument("dir")
    p.add_argument("fake", nargs="?", choices=names())
    p.add_argument("--member")
    p.set_defaults(func=cmd_calls)
