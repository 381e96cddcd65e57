"""bmcsim host DIR on|off and bmcsim os DIR STATE: the host's power and
operating-system state, as the host state and OS state fakes publish them."""

from ..board import Board
from ..fakes import hoststate, osstate


def cmd_host(args):
    value = hoststate.RUNNING if args.state == "on" else hoststate.OFF
    with Board(args.dir).ensure_up().client() as c:
        c.set(hoststate.BUS_NAME, hoststate.PATH, hoststate.INTERFACE, "CurrentHostState", value,
              "s")
    print(f"CurrentHostState={value}")
    return 0


def cmd_os(args):
    with Board(args.dir).ensure_up().client() as c:
        c.set(osstate.BUS_NAME, osstate.PATH, osstate.INTERFACE, "OperatingSystemState",
              args.state, "s")
    print(f"OperatingSystemState={args.state}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("host", help="power the simulated host on or off")
    p.add_argument("dir")
    p.add_argument("state", choices=["on", "off"])
    p.set_defaults(func=cmd_host)
    p = subparsers.add_parser("os", help="set the operating-system state (Inactive until POST ends)")
    p.add_argument("dir")
    p.add_argument("state", help='for example "Inactive" or "Standby"')
    p.set_defaults(func=cmd_os)
