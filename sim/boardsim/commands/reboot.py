"""bmcsim reboot DIR [--reset ac|corst|other|N]: a controller reset of a board
that is up. Its daemons stop (the supervisor and every process of the board
other than the fakes, the bus and the syslog sink: a program waiting for the
reset ends with it); the boot loader programs the primary CPLD from the eMMC
copy when CPLD_UPD_REQ bit 0 is set and the copy verifies, records its
outcome in UbootCPLDStatus and clears the request bits (hw/boot.py); the
shared-memory segments start at zero; the watchdog's boot status gets the
reset cause (default "other": neither an AC power-on nor a controller-only
reset, so the next authentication reads the CPLD); the daemons start again.

Under `bmcsim up` the service manager fake runs this with --reset corst
when "force-reboot.service" is started, and with --reset ac for the CPLD's
virtual AC cycle (log: run/bmcsim/log/reboot.log)."""

import os
import signal
import time

from ..board import Board
from ..hw import HardwareError, boot, shm
from ..hw.cli import guarded, integer
from .. import procs


def _board_services(board):
    """Pids of the fakes, the bus and the syslog sink (and their groups)."""
    keep = set()
    for p in board.recorded().values():
        if p.kind in ("fake", "bus", "sink") and p.running():
            keep.add(p.pid)
            keep.update(procs.group_members(p.pid))
    return keep


def _stop_others(board, keep, timeout=10.0):
    pids = [p for p in procs.marked_processes(board.root) if p not in keep]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)  # a reset: nothing gets to clean up
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + timeout
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if procs.alive(p)]
        time.sleep(0.02)


def reboot(root, cause="other"):
    """The reset; returns what the boot loader recorded."""
    board = Board(root).ensure_up()
    saved = board.saved()
    daemons = saved.get("daemons", [])
    found = board.recorded()
    procs.stop_all([p for p in found.values() if p.kind == "supervisor"], 15.0)
    _stop_others(board, _board_services(board))
    recorded = boot.boot_loader(board.root)
    boot.clear_run(board.root)
    shm.restart(board.root)
    boot.set_reset(board.root, cause)
    started = board.start_supervised(daemons)
    board._wait_connected(started)
    board.save(**{k: v for k, v in saved.items()
                  if k not in ("root", "address", "time_scale", "started")})
    return recorded


@guarded
def cmd_reboot(args):
    cause = args.reset
    if cause not in boot.RESETS:
        cause = integer(cause, 0, 0xFFFFFFFF, "boot status")
    try:
        recorded = reboot(args.dir, cause)
    except HardwareError:
        raise
    print(f"bmcsim: {args.dir} rebooted; UbootCPLDStatus {recorded}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("reboot", help="reset the controller: daemons stop, the boot "
                                             "loader programs the CPLD, daemons start")
    p.add_argument("dir", help="board root (up)")
    p.add_argument("--reset", default="other",
                   help="the reset cause the boot sees: ac, corst, other or a number "
                        "(default other)")
    p.set_defaults(func=cmd_reboot)
