"""The primary CPLD's signed contents and the board's CPLD key.

The CPLD stand-in presents the primary CPLD's signature registers (pins 995
and 996) from the image file run/bmcsim/cpld/primary/image: the 4 device id
bytes (most significant first), the configuration (pages x 16 bytes), the 10
feature-row bytes and the 512-byte signature. The handshake's state is
run/bmcsim/cpld/primary/state (layout in platform/README.md).

The board's key pair is made with the openssl command line: the private key
stays in DIR/.bmcsim/keys (0600), where no program of the system looks; the
public key goes where the system reads it, /etc/shared_keys/cpld/X7R/cpld.pub
(SubjectPublicKeyInfo PEM). $BMCSIM_CPLD_KEY may name a private key to use
instead of making one (tests reuse one key for a whole session: making a
4096-bit key takes seconds).

The signed message is the configuration bytes as bit text (eight '0'/'1'
characters per byte, most significant bit first), then the feature row in
the byte order 7 6 5 4 3 2 1 0 9 8, each byte least significant bit first;
the signature is RSASSA-PKCS1-v1_5 over its SHA-256 digest.
"""

import os
import random
import shutil
import subprocess
import tempfile
from pathlib import Path

from . import HardwareError
from .state import locked, opened, read_at, replace_file, state_path, write_at

# Device id: (device number, configuration pages, user flash pages).
DEVICES = {
    0x612BE043: (9400, 12539, 3582),
    0x612BD043: (6900, 9211, 2046),
    0x612BC043: (4300, 5758, 767),
    0xE12BC043: (4300, 5758, 767),
    0x612BB043: (2100, 3198, 639),
    0xE12BB043: (2100, 3198, 639),
}
DEFAULT_DEVICE = 0x612BB043

KEY_ENV = "BMCSIM_CPLD_KEY"
KEY_DIR = Path(".bmcsim", "keys")
PRIVATE_KEY = KEY_DIR / "cpld.pem"
PUBLIC_KEY = Path("etc", "shared_keys", "cpld", "X7R", "cpld.pub")

ID_BYTES = 4
FEATURE_BYTES = 10
SIGNATURE_BYTES = 512
PAGE_BYTES = 16
FEATURE_ORDER = (7, 6, 5, 4, 3, 2, 1, 0, 9, 8)
# A feature row of distinct bytes, so that an order or bit-order slip shows.
FEATURE_ROW = bytes((0x01, 0x20, 0x03, 0x40, 0x05, 0x60, 0x07, 0x80, 0x09, 0xA0))

# Read kinds of the handshake, by name.
KINDS = {"feature": 1, "config": 2, "signature": 4, "id": 5}
KIND_NAMES = {v: k for k, v in KINDS.items()}

STATE_SIZE = 32

_MSB_FIRST = [format(i, "08b").encode() for i in range(256)]
_LSB_FIRST = [format(i, "08b")[::-1].encode() for i in range(256)]


def openssl():
    tool = shutil.which("openssl")
    if tool is None:
        raise HardwareError("the openssl command line is missing (scripts/install-deps "
                            "installs it)")
    return tool


def _run(argv, data=None):
    r = subprocess.run(argv, input=data, capture_output=True)
    if r.returncode != 0:
        raise HardwareError(f"{' '.join(map(str, argv))}: {r.stderr.decode(errors='replace')}")
    return r.stdout


def private_key(root):
    return Path(root) / PRIVATE_KEY


def public_key(root):
    return Path(root) / PUBLIC_KEY


def ensure_key(root):
    """The board's key pair: kept when there is one, else copied from
    $BMCSIM_CPLD_KEY or made; the public key is written from it when it is
    missing or older than the private key (a signature is made often, and
    each `openssl pkey` costs a process)."""
    key = private_key(root)
    key.parent.mkdir(parents=True, exist_ok=True)
    os.chmod(key.parent.parent, 0o700)
    os.chmod(key.parent, 0o700)
    if not key.is_file():
        fd, tmp = tempfile.mkstemp(prefix="cpld.", dir=key.parent)
        os.close(fd)
        try:
            source = os.environ.get(KEY_ENV)
            if source:
                shutil.copyfile(source, tmp)
            else:
                _run([openssl(), "genpkey", "-algorithm", "RSA", "-pkeyopt",
                      "rsa_keygen_bits:4096", "-out", tmp])
            os.chmod(tmp, 0o600)
            os.replace(tmp, key)
        except BaseException:
            os.unlink(tmp)
            raise
    os.chmod(key, 0o600)
    pub_path = public_key(root)
    try:
        current = pub_path.stat().st_mtime_ns >= key.stat().st_mtime_ns
    except FileNotFoundError:
        current = False
    if not current:
        replace_file(pub_path, _run([openssl(), "pkey", "-in", str(key), "-pubout"]))
    return key


def message(config, feature):
    """The signed bit text of a configuration and a feature row."""
    if len(feature) != FEATURE_BYTES:
        raise HardwareError(f"a feature row has {FEATURE_BYTES} bytes, not {len(feature)}")
    return b"".join(_MSB_FIRST[b] for b in config) + \
        b"".join(_LSB_FIRST[feature[i]] for i in FEATURE_ORDER)


def sign(root, data):
    """The board key's signature of `data` (512 bytes)."""
    sig = _run([openssl(), "dgst", "-sha256", "-sign", str(ensure_key(root))], data)
    if len(sig) != SIGNATURE_BYTES:
        raise HardwareError(f"the board key gives {len(sig)}-byte signatures, not "
                            f"{SIGNATURE_BYTES}")
    return sig


def verify(root, data, signature):
    """True when `signature` is the board key's signature of `data`."""
    pub = public_key(root)
    if not pub.is_file():
        return False
    with tempfile.NamedTemporaryFile(prefix="sig.") as f:
        f.write(signature)
        f.flush()
        r = subprocess.run([openssl(), "dgst", "-sha256", "-verify", str(pub), "-signature",
                            f.name], input=data, capture_output=True)
    return r.returncode == 0


def pages_of(device_id):
    return DEVICES.get(device_id, (0, 0, 0))[1]


def content(device_id, pages):
    """The configuration of a made image: the same bytes for the same device."""
    return random.Random(device_id).randbytes(pages * PAGE_BYTES)


# The primary CPLD ---------------------------------------------------------

def image_path(root):
    return state_path(root, "cpld", "primary", "image")


def _state_file(root):
    return opened(state_path(root, "cpld", "primary", "state"), STATE_SIZE)


def split(image):
    """(device id, configuration, feature row, signature) of an image."""
    fixed = ID_BYTES + FEATURE_BYTES + SIGNATURE_BYTES
    if len(image) < fixed or (len(image) - fixed) % PAGE_BYTES:
        raise HardwareError(f"an image of {len(image)} bytes is not 4 id bytes, pages of "
                            f"16 bytes, 10 feature bytes and 512 signature bytes")
    config_end = len(image) - FEATURE_BYTES - SIGNATURE_BYTES
    return (int.from_bytes(image[:ID_BYTES], "big"), image[ID_BYTES:config_end],
            image[config_end:config_end + FEATURE_BYTES], image[config_end + FEATURE_BYTES:])


def read_image(root):
    try:
        return image_path(root).read_bytes()
    except FileNotFoundError:
        raise HardwareError(f"{image_path(root)} is missing: make one with "
                            f"'bmcsim cpld-image DIR primary make'") from None


def make(root, device_id=DEFAULT_DEVICE):
    """A signed image for `device_id` (the configuration pages of its class;
    none for an id the controller does not know); the handshake starts over."""
    if not 0 <= device_id <= 0xFFFFFFFF:
        raise HardwareError(f"device id {device_id:#x} does not fit 32 bits")
    config = content(device_id, pages_of(device_id))
    sig = sign(root, message(config, FEATURE_ROW))
    replace_file(image_path(root), device_id.to_bytes(ID_BYTES, "big") + config + FEATURE_ROW
                 + sig)
    _reset(root)


def tamper(root):
    """Flips one configuration bit (a feature bit when there is no
    configuration), leaving the signature as it was."""
    image = bytearray(read_image(root))
    _, config, _, _ = split(image)
    at = ID_BYTES + len(config) // 2 if config else ID_BYTES + len(config)
    image[at] ^= 0x01
    replace_file(image_path(root), bytes(image))


def _reset(root):
    with _state_file(root) as fd, locked(fd, exclusive=True):
        write_at(fd, 0, bytes(8))


def install(root, image):
    """`image` as what the primary CPLD presents (programmed); the handshake
    starts over."""
    replace_file(image_path(root), image)
    _reset(root)


def stall(root, kind, position):
    """From `position` on, the read of `kind` presents no further byte (the
    controller's wait then times out); kind None takes the stall away."""
    with _state_file(root) as fd, locked(fd, exclusive=True):
        if kind is None:
            write_at(fd, 8, bytes(8))
        else:
            write_at(fd, 8, bytes([kind, 0, 0, 0]) + position.to_bytes(4, "little"))


def state(root):
    """The handshake: selected kind, position, stall (kind, position) or
    None, CPLD accesses so far."""
    with _state_file(root) as fd, locked(fd, exclusive=False):
        raw = read_at(fd, 0, STATE_SIZE)
    stalled = (raw[8], int.from_bytes(raw[12:16], "little")) if raw[8] else None
    return {"kind": raw[0], "position": int.from_bytes(raw[4:8], "little"),
            "stall": stalled, "accesses": int.from_bytes(raw[16:24], "little")}


def show(root):
    """Lines describing the primary CPLD's image and handshake."""
    device_id, config, feature, sig = split(read_image(root))
    number, pages, ufm = DEVICES.get(device_id, (0, 0, 0))
    what = f"{number}-class, {pages} configuration pages" if number else "unknown device"
    good = verify(root, message(config, feature), sig)
    st = state(root)
    kind = KIND_NAMES.get(st["kind"], str(st["kind"])) if st["kind"] else "none"
    stall_text = "none"
    if st["stall"]:
        k, pos = st["stall"]
        stall_text = f"{KIND_NAMES.get(k, k)} at byte {pos}"
    return [
        f"device id: 0x{device_id:08X} ({what})",
        f"configuration: {len(config)} bytes ({len(config) // PAGE_BYTES} pages)",
        f"feature row: {feature.hex()}",
        f"signature: {'verified' if good else 'NOT verified'} by the board key",
        f"reading: {kind} at byte {st['position']}",
        f"stall: {stall_text}",
        f"accesses: {st['accesses']}",
    ]


# The secondary CPLD behind the SPI bridge -------------------------------------
#
# The CPLD stand-in serves the bridge registers (pins 1721 to 1762) from
# run/bmcsim/cpld/pem/: the device's contents in id (4 bytes, most
# significant first), cfg (configuration pages x 16), ufm (user flash pages
# x 16, the signature in its last 32 pages), feature (10 bytes in read
# order) and usercode (4 bytes); the bridge, the device's mode and flags in
# state; one line per transaction in log (layout in platform/README.md).
#
# Its signed message is the configuration as bit text, then the 10 feature
# bytes in read order, each most significant bit first (no reversal).

DEFAULT_SECONDARY = 0xE12BB043
PEM_STATE_SIZE = 128
SIGNATURE_PAGES = SIGNATURE_BYTES // PAGE_BYTES
PEM_FILES = ("id", "cfg", "ufm", "feature", "usercode")
# A feature row of distinct bytes, another than the primary's.
PEM_FEATURE_ROW = bytes((0x11, 0x82, 0x23, 0x94, 0x35, 0xA6, 0x47, 0xB8, 0x59, 0xCA))
PEM_USERCODE = bytes((0x00, 0x21, 0x00, 0x0B))

# Offsets of the state file.
_PEM = {"command": 0, "direction": 4, "write_protect": 7, "chip_select": 8, "data_ready": 9,
        "programming": 10, "section": 11, "done": 12, "fail": 13, "never_ready": 14}
_PEM_PAGE, _PEM_BUSY_LEFT, _PEM_BUSY_POLLS = 16, 20, 24
_PEM_TRANSACTIONS, _PEM_ACCESSES = 64, 72
_PEM_FAIL_ARMED, _PEM_FAIL_OPCODE, _PEM_FAIL_COUNT, _PEM_FAIL_SKIP = 80, 81, 84, 88
_PEM_CORRUPT_ARMED, _PEM_CORRUPT_SECTION, _PEM_CORRUPT_PAGE = 92, 93, 96

# The controller's command table: row number to (opcode, name).
COMMAND_ROWS = (
    (0xE0, "IDCODE_PUB"), (0x74, "ISC_ENABLE_X"), (0x73, "LSC_READ_INCR_NV"),
    (0x0E, "ISC_ERASE"), (0x5E, "ISC_PROGRAM_DONE"), (0x46, "LSC_INIT_ADDR_NVCM0"),
    (0x47, "LSC_INIT_ADDR_NVCM1"), (0x70, "LSC_PROG_INCR_NV"), (0x3C, "LSC_READ_STATUS"),
    (0x79, "LSC_REFRESH"), (0x26, "ISC_DISABLE"), (0xB4, "LSC_WRITE_ADDRESS"),
    (0xE7, "LSC_READ_FEATURE"), (0xFB, "LSC_READ_FEABITS"), (0xC2, "ISC_PROGRAM_USERCODE"),
    (0xC0, "USERCODE"), (0xFF, "NOOP"),
)
SECTIONS = {"cfg": 0, "ufm": 1}


def pem_path(root, name):
    return state_path(root, "cpld", "pem", name)


def _pem_state_file(root):
    return opened(pem_path(root, "state"), PEM_STATE_SIZE)


def pem_message(cfg, feature):
    """The secondary CPLD's signed bit text."""
    if len(feature) != FEATURE_BYTES:
        raise HardwareError(f"a feature row has {FEATURE_BYTES} bytes, not {len(feature)}")
    return b"".join(_MSB_FIRST[b] for b in cfg) + b"".join(_MSB_FIRST[b] for b in feature)


def _pem_read(root, name):
    try:
        return pem_path(root, name).read_bytes()
    except FileNotFoundError:
        raise HardwareError(f"{pem_path(root, name)} is missing: make the secondary CPLD with "
                            f"'bmcsim cpld-image DIR secondary make'") from None


def make_secondary(root, device_id=DEFAULT_SECONDARY):
    """A programmed secondary CPLD of `device_id`: its class's configuration
    and user flash, the signature of the board key in the last 32 user
    flash pages, the done bit set, out of programming mode; the bridge
    starts over and the transaction log is emptied."""
    if not 0 <= device_id <= 0xFFFFFFFF:
        raise HardwareError(f"device id {device_id:#x} does not fit 32 bits")
    _, cfg_pages, ufm_pages = DEVICES.get(device_id, (0, 0, 0))
    cfg = random.Random(device_id ^ 0x5A5A).randbytes(cfg_pages * PAGE_BYTES)
    ufm = bytearray(random.Random(device_id ^ 0xA5A5).randbytes(ufm_pages * PAGE_BYTES))
    if ufm_pages >= SIGNATURE_PAGES:
        sig = sign(root, pem_message(cfg, PEM_FEATURE_ROW))
        ufm[(ufm_pages - SIGNATURE_PAGES) * PAGE_BYTES:] = sig
    with _pem_state_file(root) as fd, locked(fd, exclusive=True):
        replace_file(pem_path(root, "id"), device_id.to_bytes(ID_BYTES, "big"))
        replace_file(pem_path(root, "cfg"), cfg)
        replace_file(pem_path(root, "ufm"), bytes(ufm))
        replace_file(pem_path(root, "feature"), PEM_FEATURE_ROW)
        replace_file(pem_path(root, "usercode"), PEM_USERCODE)
        raw = bytearray(PEM_STATE_SIZE)
        raw[_PEM["done"]] = 1
        write_at(fd, 0, bytes(raw))
        replace_file(pem_path(root, "log"), b"")


def tamper_secondary(root):
    """Flips one configuration bit, leaving the signature as it was."""
    with _pem_state_file(root) as fd, locked(fd, exclusive=True):
        cfg = bytearray(_pem_read(root, "cfg"))
        if not cfg:
            raise HardwareError("the secondary CPLD has no configuration to change")
        cfg[len(cfg) // 2] ^= 0x01
        replace_file(pem_path(root, "cfg"), bytes(cfg))


def set_busy(root, polls):
    """After each start the bridge reads busy for `polls` status reads."""
    with _pem_state_file(root) as fd, locked(fd, exclusive=True):
        write_at(fd, _PEM_BUSY_POLLS, polls.to_bytes(4, "little"))


def set_never_ready(root, on):
    """The device's status word reports busy for ever (or no longer)."""
    with _pem_state_file(root) as fd, locked(fd, exclusive=True):
        write_at(fd, _PEM["never_ready"], bytes([1 if on else 0]))


def set_fail_row(root, row, count=1, after=0):
    """The bridge refuses the start of the next `count` transactions of
    command row `row` (0-16), after letting `after` of them through: the
    start write fails, the device does nothing and its fail bit is set.
    A count of 0 ends it."""
    if not 0 <= row < len(COMMAND_ROWS):
        raise HardwareError(f"command row {row} is not in the table (0-{len(COMMAND_ROWS) - 1})")
    opcode = COMMAND_ROWS[row][0]
    with _pem_state_file(root) as fd, locked(fd, exclusive=True):
        write_at(fd, _PEM_FAIL_ARMED, bytes([1 if count else 0, opcode]))
        write_at(fd, _PEM_FAIL_COUNT, count.to_bytes(4, "little") + after.to_bytes(4, "little"))


def set_corrupt_page(root, page, section="cfg"):
    """A program page of `page` (of the configuration, or the user flash)
    is stored with bit 0 of its first byte flipped; None ends it."""
    with _pem_state_file(root) as fd, locked(fd, exclusive=True):
        if page is None:
            write_at(fd, _PEM_CORRUPT_ARMED, bytes(2))
            write_at(fd, _PEM_CORRUPT_PAGE, bytes(4))
        else:
            write_at(fd, _PEM_CORRUPT_ARMED, bytes([1, SECTIONS[section]]))
            write_at(fd, _PEM_CORRUPT_PAGE, page.to_bytes(4, "little"))


def secondary_state(root):
    """The bridge and the device's mode and flags."""
    with _pem_state_file(root) as fd, locked(fd, exclusive=False):
        raw = read_at(fd, 0, PEM_STATE_SIZE)
    out = {name: raw[at] for name, at in _PEM.items()}
    for name, at in (("page", _PEM_PAGE), ("busy_left", _PEM_BUSY_LEFT),
                     ("busy_polls", _PEM_BUSY_POLLS)):
        out[name] = int.from_bytes(raw[at:at + 4], "little")
    out["transactions"] = int.from_bytes(raw[_PEM_TRANSACTIONS:_PEM_TRANSACTIONS + 8], "little")
    out["accesses"] = int.from_bytes(raw[_PEM_ACCESSES:_PEM_ACCESSES + 8], "little")
    out["fail_row"] = None
    if raw[_PEM_FAIL_ARMED]:
        rows = [i for i, (code, _) in enumerate(COMMAND_ROWS) if code == raw[_PEM_FAIL_OPCODE]]
        out["fail_row"] = (rows[0] if rows else raw[_PEM_FAIL_OPCODE],
                           int.from_bytes(raw[_PEM_FAIL_COUNT:_PEM_FAIL_COUNT + 4], "little"),
                           int.from_bytes(raw[_PEM_FAIL_SKIP:_PEM_FAIL_SKIP + 4], "little"))
    out["corrupt_page"] = None
    if raw[_PEM_CORRUPT_ARMED]:
        out["corrupt_page"] = ("ufm" if raw[_PEM_CORRUPT_SECTION] else "cfg",
                               int.from_bytes(raw[_PEM_CORRUPT_PAGE:_PEM_CORRUPT_PAGE + 4],
                                              "little"))
    return out


def secondary_log(root):
    """The transactions so far, one line each."""
    try:
        return pem_path(root, "log").read_text().splitlines()
    except FileNotFoundError:
        return []


def show_secondary(root):
    """Lines describing the secondary CPLD and the bridge."""
    device_id = int.from_bytes(_pem_read(root, "id")[:ID_BYTES].ljust(ID_BYTES, b"\0"), "big")
    cfg, ufm = _pem_read(root, "cfg"), _pem_read(root, "ufm")
    feature, usercode = _pem_read(root, "feature"), _pem_read(root, "usercode")
    number, cfg_pages, ufm_pages = DEVICES.get(device_id, (0, 0, 0))
    what = (f"{number}-class, {cfg_pages} configuration and {ufm_pages} user flash pages"
            if number else "unknown device")
    good = False
    if len(ufm) >= SIGNATURE_BYTES and len(feature) == FEATURE_BYTES:
        good = verify(root, pem_message(cfg, feature), ufm[-SIGNATURE_BYTES:])
    st = secondary_state(root)
    fail = "none"
    if st["fail_row"]:
        row, count, after = st["fail_row"]
        name = COMMAND_ROWS[row][1] if isinstance(row, int) and row < len(COMMAND_ROWS) else "?"
        fail = f"row {row} ({name}): the next {count} refused" + \
            (f" after {after} more" if after else "")
    corrupt = "none"
    if st["corrupt_page"]:
        corrupt = f"{st['corrupt_page'][0]} page {st['corrupt_page'][1]}"
    return [
        f"device id: 0x{device_id:08X} ({what})",
        f"configuration: {len(cfg)} bytes ({len(cfg) // PAGE_BYTES} pages)",
        f"user flash: {len(ufm)} bytes ({len(ufm) // PAGE_BYTES} pages)",
        f"feature row: {feature.hex()}",
        f"usercode: {usercode.hex()}",
        f"signature: {'verified' if good else 'NOT verified'} by the board key",
        f"mode: {'programming' if st['programming'] else 'normal'}",
        f"done: {st['done']}, fail: {st['fail']}",
        f"write protect: {'locked' if st['write_protect'] == 165 else 'open'}",
        f"busy polls: {st['busy_polls']}",
        f"never ready: {'yes' if st['never_ready'] else 'no'}",
        f"failing row: {fail}",
        f"corrupt page: {corrupt}",
        f"transactions: {st['transactions']}",
        f"accesses: {st['accesses']}",
    ]
