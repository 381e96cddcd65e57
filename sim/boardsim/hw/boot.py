"""What the controller's boot leaves for the CPLD authentication, and what
the boot loader does with a CPLD recovery or update request.

- The watchdog's boot status (the reset cause), a decimal number and a line
  end: 0x20 or 0x40 an AC power-on, 0x04 or 0x08 a controller-only reset.
- The boot loader's device-tree entries under
  /sys/firmware/devicetree/base/chosen/u-boot/: "cpldjtag" (the fuse text)
  and "UbootCPLDStatus" (its last CPLD action's state name), each the text
  and a zero byte, as device-tree strings are.
- The raw eMMC device /dev/mmcblk0: a sparse file of 64 MiB; the primary
  CPLD's recovery copy goes at 0x2F80000 (524288 bytes).
- The primary CPLD's recovery image
  /media/hostfw/27763/recovery/payload/pri_x7r.jbcplus: the primary CPLD's
  image as its stand-in presents it (run/bmcsim/cpld/primary/image: id,
  configuration, feature row, CPLD signature), zero-padded to 524288 - 512
  bytes, then a 512-byte signature of everything before it by the board key.

The simulated boot loader (`boot_loader`, run by `bmcsim reboot`) programs
the primary CPLD from the eMMC copy when bit 0 of CPLD_UPD_REQ is set and the
copy verifies, records its outcome in UbootCPLDStatus and clears the request
bits; a boot without a request records "PASS_auth". A copy of a CPLD update
payload starts with a 512-byte head (hw/cpld_payload.py): the boot loader
skips it and sets the revision groups MAJOR_REV, MINOR_REV and MAINT_REV
from the head's version.
"""

import os
import shutil
from pathlib import Path

from . import HardwareError, cpld, cpld_image, cpld_payload
from .state import replace_file

BOOTSTATUS = Path("sys/devices/platform/ahb/ahb:apb/f000801c.watchdog/watchdog/watchdog0/"
                  "bootstatus")
CHOSEN = Path("sys/firmware/devicetree/base/chosen/u-boot")
FUSE = CHOSEN / "cpldjtag"
UBOOT_STATUS = CHOSEN / "UbootCPLDStatus"
# The states the CPLD authentication keeps across boots, each a file of its
# own: the text and a zero byte.
AUTH_STATE_DIR = Path("var/lib/cpld-auth")
LINUX_STATUS = AUTH_STATE_DIR / "LinuxCPLDStatus"

RESETS = {"ac": 0x20, "corst": 0x08, "other": 0}

EMMC = Path("dev/mmcblk0")
EMMC_SIZE = 64 << 20
RAW_OFFSET = 0x2F80000
RAW_SIZE = 524288
SIGNATURE_BYTES = cpld_image.SIGNATURE_BYTES

RECOVERY_ROOT = Path("media/hostfw/27763")
RECOVERY_IMAGE = RECOVERY_ROOT / "recovery" / "payload" / "pri_x7r.jbcplus"

# CPLD_UPD_REQ in the board's pin map.
UPD_REQ_GROUP = 1893

UBOOT_NAMES = ("PASS_auth", "FAIL_auth", "PASS_recover", "FAIL_recover",
               "FAIL_exceed_retry_recover", "PASS_update_vacpending", "PASS_update",
               "FAIL_update")


def _text_entry(path, text):
    if text is None:
        try:
            path.unlink()
        except FileNotFoundError:
            pass
        return
    replace_file(path, text.encode() + b"\0")


def _read_entry(path):
    try:
        return path.read_bytes().split(b"\0", 1)[0].decode(errors="replace")
    except FileNotFoundError:
        return None


def auth_state(root, name):
    """The stored bytes of one authentication state file (AuthStatus,
    LinuxCPLDStatus, ...), or None without the file."""
    try:
        return (Path(root) / AUTH_STATE_DIR / name).read_bytes()
    except FileNotFoundError:
        return None


def set_auth_state(root, name, text):
    """Stores text (and its zero byte) as one authentication state file."""
    path = Path(root) / AUTH_STATE_DIR / name
    path.parent.mkdir(parents=True, exist_ok=True)
    replace_file(path, text.encode() + b"\0")


def set_reset(root, cause):
    """cause: "ac", "corst", "other", a number, or None (no boot status file)."""
    path = Path(root) / BOOTSTATUS
    if cause is None:
        _text_entry(path, None)
        return
    value = RESETS.get(cause, cause)
    replace_file(path, f"{int(value)}\n".encode())


def reset(root):
    try:
        return (Path(root) / BOOTSTATUS).read_text().strip()
    except FileNotFoundError:
        return None


def set_fuse(root, text):
    _text_entry(Path(root) / FUSE, text)


def set_uboot(root, name):
    _text_entry(Path(root) / UBOOT_STATUS, name)


def fuse(root):
    return _read_entry(Path(root) / FUSE)


def uboot(root):
    return _read_entry(Path(root) / UBOOT_STATUS)


def show(root):
    def shown(value):
        return "none" if value is None else value
    return [f"reset: {shown(reset(root))}", f"fuse: {shown(fuse(root))}",
            f"uboot: {shown(uboot(root))}"]


# The raw eMMC device ----------------------------------------------------------

def make_emmc(root):
    """The device as a sparse file of 64 MiB (kept when there is one)."""
    path = Path(root) / EMMC
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    try:
        if os.fstat(fd).st_size < EMMC_SIZE:
            os.ftruncate(fd, EMMC_SIZE)
    finally:
        os.close(fd)


def raw_copy(root):
    path = Path(root) / EMMC
    try:
        with open(path, "rb") as f:
            f.seek(RAW_OFFSET)
            return f.read(RAW_SIZE)
    except FileNotFoundError:
        raise HardwareError(f"{path} is missing (bmcsim up makes it)") from None


def write_raw(root, data):
    path = Path(root) / EMMC
    fd = os.open(path, os.O_WRONLY | os.O_CLOEXEC)
    try:
        os.pwrite(fd, data, RAW_OFFSET)
        os.fsync(fd)
    finally:
        os.close(fd)


def _known(data):
    return cpld_image.pages_of(int.from_bytes(data[:cpld_image.ID_BYTES], "big")) != 0


def payload_head(signed):
    """The head of a CPLD update payload's copy, None for a recovery image
    (which starts with the image itself)."""
    head_bytes = cpld_payload.HEAD_BYTES
    if _known(signed) or len(signed) <= head_bytes + SIGNATURE_BYTES or \
            not _known(signed[head_bytes:]):
        return None
    return signed[:head_bytes]


def primary_of(root, signed):
    """The primary CPLD image inside a signed recovery file's or update
    payload's bytes (after the payload's head), or None when the signature
    or the layout does not hold."""
    if len(signed) <= SIGNATURE_BYTES:
        return None
    body, sig = signed[:-SIGNATURE_BYTES], signed[-SIGNATURE_BYTES:]
    if not cpld_image.verify(root, body, sig):
        return None
    if payload_head(signed) is not None:
        body = body[cpld_payload.HEAD_BYTES:]
    device_id = int.from_bytes(body[:cpld_image.ID_BYTES], "big")
    pages = cpld_image.pages_of(device_id)
    if not pages:
        return None
    length = (cpld_image.ID_BYTES + pages * cpld_image.PAGE_BYTES + cpld_image.FEATURE_BYTES
              + SIGNATURE_BYTES)
    if length > len(body) or any(body[length:]):
        return None
    return body[:length]


def describe(root, signed):
    if not any(signed):
        return "empty"
    image = primary_of(root, signed)
    if image is None:
        return f"{len(signed)} bytes, NOT verified by the board key"
    device_id = int.from_bytes(image[:cpld_image.ID_BYTES], "big")
    same = image == cpld_image.image_path(root).read_bytes() \
        if cpld_image.image_path(root).exists() else False
    return (f"{len(signed)} bytes, verified by the board key: primary image 0x{device_id:08X} "
            f"({len(image)} bytes, {'the same as' if same else 'not'} the CPLD's)")


def show_emmc(root):
    return [f"copy at 0x{RAW_OFFSET:X}: {describe(root, raw_copy(root))}"]


# The recovery image --------------------------------------------------------------

def recovery_path(root):
    return Path(root) / RECOVERY_IMAGE


def signed_file(root, image, size=RAW_SIZE):
    """`image` zero-padded (or cut) to size - 512 bytes and signed."""
    if size <= SIGNATURE_BYTES:
        raise HardwareError(f"a signed file of {size} bytes has no room for its "
                            f"{SIGNATURE_BYTES}-byte signature")
    body = image[:size - SIGNATURE_BYTES].ljust(size - SIGNATURE_BYTES, b"\0")
    return body + cpld_image.sign(root, body)


def make_recovery(root, size=RAW_SIZE):
    """The recovery image of the primary CPLD's current (signed) image."""
    replace_file(recovery_path(root), signed_file(root, cpld_image.read_image(root), size))


def tamper_recovery(root):
    """Flips one bit of the image part, keeping the signature."""
    path = recovery_path(root)
    try:
        data = bytearray(path.read_bytes())
    except FileNotFoundError:
        raise HardwareError(f"{path} is missing: make it with 'bmcsim recovery-image DIR "
                            f"make'") from None
    data[len(data) // 4] ^= 0x01
    replace_file(path, bytes(data))


def remove_recovery(root):
    try:
        recovery_path(root).unlink()
    except FileNotFoundError:
        pass


def show_recovery(root):
    path = recovery_path(root)
    if not path.is_file():
        return [f"{RECOVERY_IMAGE}: none"]
    return [f"{RECOVERY_IMAGE}: {describe(root, path.read_bytes())}"]


# The boot loader -------------------------------------------------------------------

def boot_loader(root):
    """What the boot loader does with the request bits at a controller reset;
    returns what it recorded."""
    request = cpld.read_number(root, UPD_REQ_GROUP)
    if not request & 0x01:
        name = "PASS_auth"
    else:
        linux = _read_entry(Path(root) / LINUX_STATUS) or ""
        update = "update" in linux
        copy = raw_copy(root)
        image = primary_of(root, copy)
        if image is not None:
            cpld_image.install(root, image)
            head = payload_head(copy)
            if head is not None:
                cpld_payload.set_board_version(root, cpld_payload.parse_head(head)[1])
            name = "PASS_update_vacpending" if update else "PASS_recover"
        else:
            name = "FAIL_update" if update else "FAIL_recover"
    set_uboot(root, name)
    cpld.write_number(root, UPD_REQ_GROUP, 0)
    return name


# What a controller boot leaves in /run: it starts empty but for the
# simulator's own state (the simulated hardware, which a controller reset
# does not touch, and the fakes) and the board's bus, which outlive it.
RUN_KEPT = ("bmcsim", "dbus")


def clear_run(root):
    """Empties /run as a controller boot does, but for RUN_KEPT."""
    run = Path(root) / "run"
    for entry in run.iterdir() if run.is_dir() else ():
        if entry.name in RUN_KEPT:
            continue
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()


def prepare(root):
    """A boot after an AC power-on, the fuse entry "no" (the platform tells
    CPLD update enabled by BMC_DEBUG_LED0 0), the boot loader's plain boot,
    the eMMC device and the recovery image of the primary CPLD."""
    set_reset(root, "ac")
    set_fuse(root, "no")
    set_uboot(root, "PASS_auth")
    make_emmc(root)
    make_recovery(root)
