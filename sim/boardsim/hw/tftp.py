"""The TFTP servers of the simulated board, as its TFTP client
/usr/bin/tftp (platform/tftp) reaches them: server HOST is the directory
run/bmcsim/tftp/HOST/, its files are what it serves and receives; a host
without a directory does not answer. Each run of the client is recorded in
run/bmcsim/tftp/calls.jsonl ({"pid": N, "argv": [...]})."""

import json
import re

from . import HardwareError
from .state import replace_file, state_path

# A documentation address (TEST-NET-1): the board's server at every layout.
DEFAULT_HOST = "192.0.2.10"
_HOST = re.compile(r"^[A-Za-z0-9][A-Za-z0-9.:_-]{0,252}$")


def _check_name(name, what):
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        raise HardwareError(f"{what} {name!r} is not a plain name")


def host_dir(root, host):
    if not _HOST.match(host or "") or host in (".", ".."):
        raise HardwareError(f"TFTP host {host!r} is not a host name or address")
    return state_path(root, "tftp", host)


def add_host(root, host):
    host_dir(root, host).mkdir(parents=True, exist_ok=True)


def hosts(root):
    base = state_path(root, "tftp")
    try:
        return sorted(e.name for e in base.iterdir() if e.is_dir())
    except FileNotFoundError:
        return []


def _known(root, host):
    d = host_dir(root, host)
    if not d.is_dir():
        raise HardwareError(f"no TFTP server {host} on the board (put a file there to make one)")
    return d


def files(root, host):
    """(name, size) of each file the host serves."""
    d = _known(root, host)
    return sorted((e.name, e.stat().st_size) for e in d.iterdir() if e.is_file())


def put(root, host, name, data):
    """`data` as the host's file `name` (the host is made when missing)."""
    _check_name(name, "file name")
    add_host(root, host)
    replace_file(host_dir(root, host) / name, data)


def get(root, host, name):
    _check_name(name, "file name")
    path = _known(root, host) / name
    try:
        return path.read_bytes()
    except FileNotFoundError:
        raise HardwareError(f"{host} serves no file {name}") from None


def calls(root):
    """The argument vectors of the client's runs, oldest first."""
    try:
        with open(state_path(root, "tftp", "calls.jsonl")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        try:
            out.append(json.loads(line)["argv"])
        except (ValueError, KeyError, TypeError):
            continue
    return out


def prepare_board(root):
    add_host(root, DEFAULT_HOST)
