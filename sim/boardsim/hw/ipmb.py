"""The IPMB link of the simulated board as libsidebus sees it
(DIR/run/bmcsim/ipmb, layout in platform/README.md): the programs that
listen for requests from the other side, the requests handed to them, their
handlers' answers, and the hold that keeps the node manager from answering.

Every process that started the library's receiver holds the FIFO
`clients/<pid>` open for reading; a request is one JSON line written to it
(`{"seq": N, "netfn": N, "lun": N, "cmd": N, "data": "hex"}`), in one write,
so that it arrives whole."""

import errno
import json
import os
import time

from . import HardwareError
from .state import state_path

# A request line must arrive in one piece (PIPE_BUF).
LINE_LIMIT = 4096
DATA_MAX = 255


def _dir(root, *parts):
    return state_path(root, "ipmb", *parts)


def calls_path(root):
    return _dir(root, "calls.jsonl")


def hold_path(root):
    return _dir(root, "hold")


def clients(root):
    """The pids whose receiver listens now, oldest name first. FIFOs of
    programs that ended are removed."""
    out = []
    directory = _dir(root, "clients")
    try:
        names = sorted(os.listdir(directory))
    except FileNotFoundError:
        return out
    for name in names:
        if not name.isdigit():
            continue
        path = directory / name
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOFOLLOW)
        except OSError as e:
            if e.errno == errno.ENXIO:  # nobody reads it: its program ended
                try:
                    os.unlink(path)
                except FileNotFoundError:
                    pass
            continue
        os.close(fd)
        out.append(int(name))
    return out


def read_calls(root, name=None):
    """The library's record (handler and obmc_NMSendResponse), oldest first."""
    out = []
    try:
        with open(calls_path(root)) as f:
            for line in f:
                if line.strip():
                    entry = json.loads(line)
                    if name is None or entry.get("call") == name:
                        out.append(entry)
    except FileNotFoundError:
        pass
    return out


def _next_sequence(root):
    return 1 + max((c.get("seq", 0) for c in read_calls(root, "handler")), default=0)


def request(root, netfn, cmd, data=b"", lun=0):
    """Hands one request to every listening program; (sequence, [pids])."""
    if not 0 <= netfn <= 0x3F:
        raise HardwareError(f"network function {netfn:#x} is outside 0-0x3f")
    if not 0 <= lun <= 3:
        raise HardwareError(f"LUN {lun} is outside 0-3")
    if not 0 <= cmd <= 0xFF:
        raise HardwareError(f"command {cmd:#x} is outside 0-0xff")
    if len(data) > DATA_MAX:
        raise HardwareError(f"a request holds at most {DATA_MAX} data bytes")
    seq = _next_sequence(root)
    line = (json.dumps({"seq": seq, "netfn": netfn, "lun": lun, "cmd": cmd,
                        "data": bytes(data).hex()}) + "\n").encode()
    assert len(line) <= LINE_LIMIT
    reached = []
    for pid in clients(root):
        path = _dir(root, "clients", str(pid))
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOFOLLOW)
        except OSError:
            continue  # ended meanwhile
        try:
            if os.write(fd, line) == len(line):
                reached.append(pid)
        except BlockingIOError:
            pass  # its receiver is behind: this request does not reach it
        finally:
            os.close(fd)
    return seq, reached


def wait_handled(root, seq, pids, timeout=30.0):
    """The handler records of request `seq` once each of `pids` has one."""
    deadline = time.monotonic() + timeout
    while True:
        done = [c for c in read_calls(root, "handler") if c.get("seq") == seq]
        if {c.get("pid") for c in done} >= set(pids):
            return done
        if time.monotonic() > deadline:
            raise HardwareError(f"request {seq} was not handled by every program within "
                                f"{timeout:g} s")
        time.sleep(0.02)


def set_hold(root, on):
    """Held: requests to the node manager wait until released."""
    path = hold_path(root)
    if on:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.touch()
    else:
        try:
            path.unlink()
        except FileNotFoundError:
            pass


def held(root):
    return hold_path(root).exists()
