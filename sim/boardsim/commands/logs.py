"""bmcsim sel DIR and bmcsim events DIR: the SEL log and the Redfish event log."""

from ..hw import logs
from ..hw.cli import board_root, guarded


@guarded
def cmd_sel(args):
    for e in logs.sel_entries(board_root(args)):
        r = e["record"]
        kind = "deassertion" if r[12] & 0x80 else "assertion"
        print(f"{e['name']} {e['path']}: {kind} of offset {r[13] & 0x0F}, sensor type "
              f"0x{r[10]:02x}, event type 0x{r[12] & 0x7F:02x}, generator "
              f"0x{r[7] | r[8] << 8:04x}, data {r[13]:02x} {r[14]:02x} {r[15]:02x} "
              f"[{r.hex()}]")
    return 0


@guarded
def cmd_events(args):
    for e in logs.events(board_root(args)):
        print(e["line"])
    return 0


def register(subparsers):
    p = subparsers.add_parser("sel", help="print the SEL log")
    p.add_argument("dir", help="board root")
    p.set_defaults(func=cmd_sel)
    p = subparsers.add_parser("events", help="print the Redfish event log")
    p.add_argument("dir", help="board root")
    p.set_defaults(func=cmd_events)
