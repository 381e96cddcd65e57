"""bmcsim syslog DIR: the board's syslog (written by the sink that `up`
starts on DIR/dev/log); bmcsim syslog-sink DIR runs that sink."""

from ..hw import syslog_sink
from ..hw.cli import board_root, guarded


@guarded
def cmd_syslog(args):
    for facility, priority, text in syslog_sink.entries(board_root(args)):
        print(f"{facility}.{priority} {text}")
    return 0


def cmd_sink(args):
    syslog_sink.serve(board_root(args))
    return 0


def register(subparsers):
    p = subparsers.add_parser("syslog", help="print the board's syslog")
    p.add_argument("dir", help="board root")
    p.set_defaults(func=cmd_syslog)
    p = subparsers.add_parser("syslog-sink", help="run the board's syslog sink in the "
                                                  "foreground (up starts it)")
    p.add_argument("dir", help="board root")
    p.set_defaults(func=guarded(cmd_sink))
