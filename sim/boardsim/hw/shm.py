"""The platform's numbered shared-memory segments (libsegmem)."""

from . import HardwareError
from .state import opened, read_at, state_path, write_at

# Every segment and its size in bytes, as libsegmem has them.
SEGMENTS = {2: 4096, 3: 8192, 5: 4096, 6: 4096, 14: 4096, 16: 4096, 20: 139264, 25: 4096,
            33: 4096}


def _check(segment, offset, length):
    if segment not in SEGMENTS:
        known = ", ".join(str(s) for s in SEGMENTS)
        raise HardwareError(f"segment {segment} does not exist (segments: {known})")
    size = SEGMENTS[segment]
    if offset < 0 or length < 0 or offset + length > size:
        raise HardwareError(f"{length} bytes at offset {offset} are outside segment {segment} "
                            f"({size} bytes)")


def path(root, segment):
    return state_path(root, "shm", f"seg{segment}")


def read(root, segment, offset, length):
    _check(segment, offset, length)
    with opened(path(root, segment), SEGMENTS[segment]) as fd:
        return read_at(fd, offset, length)


def write(root, segment, offset, data):
    _check(segment, offset, len(data))
    with opened(path(root, segment), SEGMENTS[segment]) as fd:
        write_at(fd, offset, bytes(data))


FAIL_SIZE = 256
FAIL_READS = 0x01
FAIL_WRITES = 0x02


def _fail_file(root):
    return opened(state_path(root, "shm", "fail"), FAIL_SIZE)


def failing(root, segment):
    """(reads fail, writes fail) of the segment in the stand-in."""
    _check(segment, 0, 0)
    with _fail_file(root) as fd:
        mark = read_at(fd, segment, 1)[0]
    return bool(mark & FAIL_READS), bool(mark & FAIL_WRITES)


def set_failing(root, segment, reads, writes):
    """Makes the stand-in's reads and/or writes of the segment fail (this
    module's own access stays the simulator's view and never fails)."""
    _check(segment, 0, 0)
    mark = (FAIL_READS if reads else 0) | (FAIL_WRITES if writes else 0)
    with _fail_file(root) as fd:
        write_at(fd, segment, bytes([mark]))


def prepare(root):
    for segment, size in SEGMENTS.items():
        with opened(path(root, segment), size):
            pass


def restart(root):
    """Every segment zero again, as after a controller restart (the failure
    injections stay)."""
    for segment, size in SEGMENTS.items():
        with opened(path(root, segment), size) as fd:
            write_at(fd, 0, bytes(size))
