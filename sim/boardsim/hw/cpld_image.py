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
    $BMCSIM_CPLD_KEY or made; the public key is written from it each time."""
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
    pub = _run([openssl(), "pkey", "-in", str(key), "-pubout"])
    replace_file(public_key(root), pub)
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
