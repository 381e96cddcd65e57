"""When a board that `bmcsim up` started is ready for its user.

Two things take longer than starting the processes:

- the sensors: each daemon creates its sensors a settle time after the
  configuration manager announced their objects (Board.wait_sensors_settled);
- the start-up CPLD authentication: the CPLD update service refuses every
  update (and fails its job) until it has seen the authentication end and
  has run its start-up update check. The service runs that check on its
  only thread, so a request that arrives after the check has begun is
  served after it: the board is ready for an update once the running
  service's log has "Done Initial CPLD Update Check".

Only what the board runs is waited for: a board without the CPLD update
service has nothing to wait for there.
"""

import shlex
import time

from . import supervise
from .hw import syslog_sink

UPDATE_SERVICE = "gateflash_bridge"
CHECK_DONE = "Done Initial CPLD Update Check"


def _running_pid(board, name):
    """The pid of daemon `name` as the supervisor runs it, None when it does
    not run (not on the board, ended, failed or waiting for its restart)."""
    entry = supervise.load_state(board.root).get(name)
    if not entry or entry.get("state") != "running" or not entry.get("pid"):
        return None
    return int(entry["pid"])


def cpld_update_ready(board):
    """True once the running CPLD update service has run its start-up check
    (the CPLD authentication has ended), False before, None when the
    service does not run on the board."""
    pid = _running_pid(board, UPDATE_SERVICE)
    if pid is None:
        return None
    # Its own lines only: with --keep, or after `bmcsim reboot`, the log
    # also holds those of the service's earlier runs.
    own = f"{UPDATE_SERVICE}[{pid}]: "
    return any(text.startswith(own) and CHECK_DONE in text
               for _, _, text in syslog_sink.entries(board.root))


def cpld_wait_limit(time_scale):
    """How long `up` waits for the CPLD authentication: its pauses, some
    20 s of the board's time at start-up, and the machine's own work
    (signature checks, programs started) on top of them, which no time scale
    shortens."""
    return 30.0 + 90.0 * float(time_scale)


def wait_cpld_update_ready(board, timeout=None, interval=0.1):
    """Waits (at most `timeout` seconds, by default cpld_wait_limit) until
    cpld_update_ready is not False; returns its last answer."""
    if timeout is None:
        timeout = cpld_wait_limit(board.time_scale)
    deadline = time.monotonic() + timeout
    while True:
        ready = cpld_update_ready(board)
        if ready is not False or time.monotonic() >= deadline:
            return ready
        time.sleep(interval)


def still_running(board):
    """What `up`, `run` and `ready` say while the check has not run."""
    return (f"the start-up CPLD authentication has not ended yet: the CPLD update service "
            f"refuses updates until it has ('bmcsim ready {shlex.quote(str(board.root))}' "
            "waits for it)")
