"""bmcsim host DIR on|off|stuck and bmcsim os DIR STATE: the host's power and
operating-system state, as the host state and OS state fakes publish them.
A stuck host runs and does not power off when the management engine is
asked to (run/bmcsim/mgmtengine/stuck, read by the libmgmtengine stand-in);
on and off end that."""

from ..board import Board
from ..fakes import hoststate, osstate
from ..hw.state import replace_file, state_path


def stuck_path(root):
    return state_path(root, "mgmtengine", "stuck")


def set_stuck(root, stuck):
    if stuck:
        replace_file(stuck_path(root), b"")
    else:
        try:
            stuck_path(root).unlink()
        except FileNotFoundError:
            pass


# The operating system's states (OSStatus) by their short names, as the
# daemons compare them ("Inactive": POST not complete).
OS_STATES = ("Inactive", "Standby", "BootComplete", "CBoot", "PXEBoot", "DiagBoot", "CDROMBoot",
             "ROMBoot")


def cmd_host(args):
    set_stuck(args.dir, args.state == "stuck")
    value = hoststate.OFF if args.state == "off" else hoststate.RUNNING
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
    p.add_argument("state", choices=["on", "off", "stuck"],
                   help="stuck: on, and the management engine cannot power it off")
    p.set_defaults(func=cmd_host)
    p = subparsers.add_parser("os", help="set the operating-system state (Inactive until POST ends)")
    p.add_argument("dir")
    p.add_argument("state", choices=OS_STATES,
                   help="Inactive until POST is complete, then Standby (the sample board's) "
                        "or another state of the host's boot")
    p.set_defaults(func=cmd_os)
