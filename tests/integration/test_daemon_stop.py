"""Every daemon of the board ends with status 0 when it is sent SIGTERM, as
systemd stops a unit: it winds down (its core, then its bus connection) and
returns from main, instead of dying of the signal or reporting a failure.

One board, brought up as `bmcsim up` does; each daemon in turn gets
SIGTERM, and the supervisor's record of how it ended is read once it has
started it again or left it ended, as its unit says (a clean end is not
restarted under Restart=on-failure)."""

import os
import signal

import harness
from boardsim import supervise
from boardsim.board import daemon_names

# Words of a failure report or of a process that died.
FAILURE_WORDS = ("Exception", "exception", "terminate called", "Aborted", "Sanitizer")


def test_every_daemon_ends_with_status_0_on_sigterm():
    names = sorted(daemon_names())
    with harness.board_up(time_scale=0.05) as board:
        before = {name: harness.wait_for(lambda n=name: harness.supervised(board, n),
                                         lambda r: r.running and r.restarts is not None,
                                         message=f"{name} running under the supervisor")
                  for name in names}
        logs = {name: board.log_dir / f"{name}.log" for name in names}
        sizes = {name: log.stat().st_size if log.exists() else 0 for name, log in logs.items()}
        # One at a time, each back (or left ended) before the next: the status
        # read is that of the end SIGTERM asked for, not of a restarted
        # daemon that found a peer still restarting.
        status = {}
        for name, row in before.items():
            os.kill(row.pid, signal.SIGTERM)
            # The supervisor's own record of that end, once it has written it.
            record = harness.wait_for(
                lambda n=name: supervise.load_state(board.root).get(n, {}),
                lambda st, b=row: st.get("status") is not None and
                (st.get("restarts") == b.restarts + 1 or str(st.get("state")).startswith("ended")),
                message=f"{name} ended after SIGTERM")
            status[name] = record["status"]
            harness.wait_for(lambda n=name: harness.supervised(board, n),
                             lambda r: r.running or r.state.startswith("ended"),
                             message=f"{name} running again or left ended")
        assert status == {name: 0 for name in names}
        # Nothing was reported as a failure on the way out.
        said = {}
        for name, log in logs.items():
            with open(log, "rb") as f:
                f.seek(sizes[name])
                text = f.read().decode(errors="replace")
            said[name] = [line for line in text.splitlines()
                          if any(word in line for word in FAILURE_WORDS)]
        assert said == {name: [] for name in names}
