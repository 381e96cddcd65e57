"""State files of the simulated board, made and changed exactly as the C++
stand-ins do: created whole (temporary file linked into place), locked with
flock(2) for every access that the stand-ins lock."""

import contextlib
import fcntl
import os
import tempfile
from pathlib import Path


def state_path(root, *parts):
    return Path(root, "run", "bmcsim", *parts)


def _make_whole(path, size, init):
    path.parent.mkdir(parents=True, exist_ok=True)
    content = bytearray(size)
    if init is not None:
        init(content)
    fd, tmp = tempfile.mkstemp(prefix=path.name + ".tmp", dir=path.parent)
    try:
        os.fchmod(fd, 0o644)
        os.write(fd, bytes(content))
        os.fsync(fd)
        try:
            os.link(tmp, path)
        except FileExistsError:
            pass  # made by someone else first: theirs stands
    finally:
        os.close(fd)
        os.unlink(tmp)


@contextlib.contextmanager
def opened(path, size, init=None):
    """The state file at `path`, of at least `size` bytes, opened read-write."""
    path = Path(path)
    try:
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW)
    except FileNotFoundError:
        _make_whole(path, size, init)
        fd = os.open(path, os.O_RDWR | os.O_CLOEXEC | os.O_NOFOLLOW)
    try:
        if os.fstat(fd).st_size < size:
            with locked(fd, exclusive=True):
                if os.fstat(fd).st_size < size:
                    os.ftruncate(fd, size)
        yield fd
    finally:
        os.close(fd)


@contextlib.contextmanager
def locked(fd, exclusive):
    fcntl.flock(fd, fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH)
    try:
        yield
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)


def read_at(fd, offset, length):
    data = os.pread(fd, length, offset)
    if len(data) != length:
        raise OSError(f"short read at {offset}")
    return data


def write_at(fd, offset, data):
    if os.pwrite(fd, data, offset) != len(data):
        raise OSError(f"short write at {offset}")


def replace_file(path, data):
    """`data` as the whole content of `path`: temporary file, fsync, rename."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=path.name + ".tmp", dir=path.parent)
    try:
        os.fchmod(fd, 0o644)
        os.write(fd, data)
        os.fsync(fd)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise
    finally:
        os.close(fd)


def number(text, low, high, what):
    """An integer (decimal or 0x hex) in [low, high], else HardwareError."""
    from . import HardwareError
    try:
        value = int(text, 0) if isinstance(text, str) else int(text)
    except (TypeError, ValueError):
        raise HardwareError(f"{what} {text!r} is not a number") from None
    if isinstance(text, bool) or not low <= value <= high:
        raise HardwareError(f"{what} {text} is outside {low}-{high}")
    return value
