"""bmcsim peci DIR ADDRESS package|dram [--counter N] [--watts W]
[--fail|--cc 0xNN|--no-fail]: a CPU's PECI energy counters."""

from ..hw import peci
from ..hw.cli import board_root, guarded, integer


def _describe(state):
    text = f"counter {state['counter']}, {state['watts']:g} W"
    if state["fail"]:
        return text + " (reads fail)"
    if state["cc"] != peci.CC_SUCCESS:
        return text + f" (answers with completion code 0x{state['cc']:02x})"
    return text


@guarded
def cmd_peci(args):
    root = board_root(args)
    target = integer(args.address, 0, 255, "PECI address")
    fail = cc = None
    if args.fail:
        fail = True
    elif args.cc is not None:
        fail, cc = False, integer(args.cc, 0, 255, "completion code")
    elif args.no_fail:
        fail, cc = False, peci.CC_SUCCESS
    watts = None
    if args.watts is not None:
        try:
            watts = float(args.watts)
        except ValueError:
            watts = float("nan")
    peci.change(root, target, args.counter_name,
                value=None if args.counter is None else integer(args.counter, 0, (1 << 32) - 1,
                                                                "counter"),
                watts=watts, fail=fail, cc=cc)
    print(f"CPU 0x{target:02x} {args.counter_name}: "
          f"{_describe(peci.read(root, target, args.counter_name))}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("peci", help="a CPU's PECI energy counters: value, power, failures")
    p.add_argument("dir", help="board root")
    p.add_argument("address", help="the CPU's PECI address (0x30-0x37)")
    p.add_argument("counter_name", choices=tuple(peci.COUNTERS), metavar="package|dram",
                   help="the package (index 3) or DRAM (index 4) energy counter")
    p.add_argument("--counter", help="the counter's value now (0 to 2^32 - 1)")
    p.add_argument("--watts", help="the power it counts from now on (16384 units a joule)")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--fail", action="store_true", help="reads of it time out")
    group.add_argument("--cc", help="reads of it answer with this completion code (0x40: good)")
    group.add_argument("--no-fail", action="store_true", help="reads of it answer well again")
    p.set_defaults(func=cmd_peci)
