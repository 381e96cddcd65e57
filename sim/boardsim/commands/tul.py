"""bmcsim tul DIR [...]: the file-save service that scrubsave talks to and the
logger of the service tools: what the service answers, the requests it
received, the files it saved (see sim/boardsim/hw/tul.py)."""

from ..hw import HardwareError, tul
from ..hw.cli import board_root, guarded


def _failures(items):
    out = {}
    for item in items or []:
        call, sep, result = item.partition("=")
        if not sep:
            raise HardwareError(f"--fail {item!r}: give CALL=RESULT")
        out[call] = result
    return out


@guarded
def cmd_tul(args):
    root = board_root(args)
    tul.change(root, polls=args.polls, result=args.result, state=args.state, ticket=args.ticket,
               fail=_failures(args.fail), no_fail=args.no_fail or (),
               clear_failures=args.clear_failures, log_level=args.log_level)
    if args.clear_calls:
        tul.clear_calls(root)
    if args.calls:
        for n, entry in enumerate(tul.read_calls(root), 1):
            print(f"{n} {tul.describe(entry)}")
        return 0
    if args.log:
        for line in tul.read_log(root):
            print(line)
        return 0
    for line in tul.summary(root):
        print(line)
    return 0


def register(subparsers):
    p = subparsers.add_parser("tul", help="the file-save service and the tools' log: script, "
                                          "requests, saved files")
    p.add_argument("dir", help="board root")
    p.add_argument("--polls", help="polls answered 'in progress' before the outcome")
    p.add_argument("--result", help="the outcome: saved, failed or a result number")
    p.add_argument("--state", help="the outcome's state (4: finished)")
    p.add_argument("--ticket", help="the ticket the service gives a new save")
    p.add_argument("--fail", action="append", metavar="CALL=RESULT",
                   help="make CALL answer RESULT: " + ", ".join(tul.CALLS))
    p.add_argument("--no-fail", action="append", metavar="CALL", help="CALL answers normally")
    p.add_argument("--clear-failures", action="store_true", help="every call answers normally")
    p.add_argument("--log-level", help="highest priority logged (7 keeps the trace lines)")
    p.add_argument("--calls", action="store_true", help="list the requests in order")
    p.add_argument("--clear-calls", action="store_true", help="empty the request record")
    p.add_argument("--log", action="store_true", help="print the tools' log")
    p.set_defaults(func=cmd_tul)
