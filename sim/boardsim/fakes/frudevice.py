"""FRU device service: xyz.openbmc_project.FruDevice.

Manager object /xyz/openbmc_project/FruDevice, interface
xyz.openbmc_project.FruDeviceManager:
    GetRawFru(y bus, y address) -> ay   (0, 0): the baseboard FRU image;
                                        any other device: an error
    ReadOcpFru()                        picks up /etc/fru/ocp0_fru.bin
    ReadKavoFru()                       picks up /etc/fru/kavo_fru.bin
    ReadSundryIdent(i, i)               picks up /tmp/misc*_fru.bin

The Read* methods note in the record which dump files they found under the
board root and their sizes (the record line after the call, with "note"),
and the files of those names they refused ("refused": path and why). A dump
is taken only when it is a regular file, not a link, owned by root and
writable by nobody else: anyone may create files in /tmp.
The manager's methods are served to root only.

The baseboard FRU object /xyz/openbmc_project/FruDevice/<board name> (the
board product name of the image, spaces as underscores) carries interface
xyz.openbmc_project.FruDevice with the image's fields as strings;
PRODUCT_ASSET_TAG is writable by root, and a new tag is written into the
image's product area (the area rebuilt in place with its length and
checksum, the rest of the image as it was), so that GetRawFru answers with
it; an image without a product area that can take it fails the Set.

The image is made by the FRU generator (boardsim.fru) from
sim/board/fru.json (or the starter's configuration, same keys): a 512-byte
IPMI FRU image, common header, board info area at 128 whose board product
name (16 bytes, padded with spaces) sits at offsets 136 to 151, product
area after it. The configuration key "image_hex" serves those bytes
instead. ReadSundryIdent also notes what the generator reads in each dump
("fields", or "error").

Control (bmc.sim.Control at /bmc/sim, root only):
    SetImage(ay)    GetRawFru answers with these bytes from then on; the
                    board object of the new image's name is added if missing.
"""

import errno
import json
import os
import stat

import dbus

from .. import fru, paths
from ..service import ERR_FAILED, ERR_INVALID_ARGS, Error

BUS_NAME = "xyz.openbmc_project.FruDevice"
MANAGER_PATH = "/xyz/openbmc_project/FruDevice"
MANAGER_INTERFACE = "xyz.openbmc_project.FruDeviceManager"
FRU_INTERFACE = "xyz.openbmc_project.FruDevice"
NOT_FOUND = "xyz.openbmc_project.Common.Error.ResourceNotFound"

DEFAULTS = {
    "BOARD_MANUFACTURER": "",
    "BOARD_PRODUCT_NAME": "SIM_BASEBOARD_01",
    "BOARD_SERIAL_NUMBER": "SIM0000001",
    "BOARD_PART_NUMBER": "SIM-BB-0001",
    "BOARD_FRU_VERSION_ID": "1.0",
    "PRODUCT_ASSET_TAG": "",
}

IMAGE_SIZE = 512
BOARD_AREA = 128          # the board info area starts here (8-byte units: 16)
NAME_OFFSET = 136
NAME_LENGTH = 16


def build_image(fields):
    """The baseboard image: header, then a board area at 128 whose manufacturer
    field is empty so that the 16-byte product name lands at 136..151, then
    the product area with the asset tag."""
    if fields["BOARD_MANUFACTURER"]:
        raise ValueError("the board image keeps the manufacturer empty (name at offset 136)")
    image = fru.build(board=fields, product={"PRODUCT_ASSET_TAG": fields["PRODUCT_ASSET_TAG"]},
                      size=IMAGE_SIZE, board_offset=BOARD_AREA, name_length=NAME_LENGTH)
    assert image[NAME_OFFSET - 1] == 0xC0 | NAME_LENGTH
    return image


def board_fields(config):
    fields = dict(DEFAULTS)
    try:
        with open(paths.BOARD_DATA / "fru.json") as f:
            fields.update(json.load(f))
    except FileNotFoundError:
        pass
    fields.update({k: v for k, v in config.items() if k in DEFAULTS})
    return fields


def object_name(image):
    """The baseboard object's last path element, as a FRU reader derives it;
    None when the image is too short or the name makes no path element."""
    if len(image) < NAME_OFFSET + NAME_LENGTH:
        return None
    name = bytes(image[NAME_OFFSET:NAME_OFFSET + NAME_LENGTH]).split(b"\0")[0]
    name = name.replace(b" ", b"_").decode("ascii", "replace")
    if not name or not all(c.isascii() and (c.isalnum() or c == "_") for c in name):
        return None
    return name


def _read_trusted(path):
    """The bytes of the dump at `path`, or why it is not taken: only a regular
    file (not a link) owned by root that nobody else may write is one, so
    that what another user leaves in /tmp under a dump's name never becomes
    inventory. It is checked on the file opened, not on its name."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        return None, "a link" if e.errno == errno.ELOOP else e.strerror
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            return None, "not a regular file"
        if st.st_uid != 0:
            return None, f"owned by uid {st.st_uid}, not root"
        if st.st_mode & 0o022:
            return None, f"writable by others (mode {stat.S_IMODE(st.st_mode):04o})"
        return f.read(), None


def _dumps(service, pattern, parsed=False):
    """The dumps at `pattern` that the service takes, and the names it
    refused with why."""
    base = service.root
    rel = pattern.lstrip("/")
    found, refused = [], []
    for p in sorted(base.glob(rel)):
        name = "/" + str(p.relative_to(base))
        data, why = _read_trusted(p)
        if data is None:
            refused.append({"path": name, "why": why})
            continue
        entry = {"path": name, "size": len(data)}
        if parsed:
            entry.update(fru.describe(data))
        found.append(entry)
    return found, refused


def start(service):
    fields = board_fields(service.config)
    image = build_image(fields)
    if "image_hex" in service.config:
        image = bytes.fromhex(service.config["image_hex"])
    served = {"image": image}
    manager = service.add_interface(MANAGER_PATH, MANAGER_INTERFACE)

    def get_raw_fru(call, bus, address):
        if (int(bus), int(address)) != (0, 0):
            raise Error(NOT_FOUND, f"no FRU at bus {int(bus)} address {int(address)}")
        return dbus.Array(served["image"], signature="y")

    def read_dump(pattern, parsed=False):
        def handler(call, *args):
            found, refused = _dumps(service, pattern, parsed)
            service.note(member=call.member, dumps=found, refused=refused)
        return handler

    manager.add_method("GetRawFru", "yy", "ay", get_raw_fru)
    manager.add_method("ReadOcpFru", "", "", read_dump("/etc/fru/ocp0_fru.bin"))
    manager.add_method("ReadKavoFru", "", "", read_dump("/etc/fru/kavo_fru.bin"))
    manager.add_method("ReadSundryIdent", "ii", "", read_dump("/tmp/misc*_fru.bin", True))

    def asset_tag(call, prop, value):
        if len(value) > 63:
            raise Error(ERR_INVALID_ARGS, "an asset tag has at most 63 characters")
        # The new tag is written into the image, as the service writes it
        # to the EEPROM: GetRawFru answers with it from now on.
        try:
            served["image"] = fru.set_product_field(served["image"], "PRODUCT_ASSET_TAG",
                                                    str(value))
        except (fru.FruError, ValueError, IndexError) as e:
            raise Error(ERR_FAILED, f"the FRU image cannot take the asset tag: {e}") from None
        return value

    def add_board(name, values):
        path = f"{MANAGER_PATH}/{name}"
        if service.interface(path, FRU_INTERFACE) is not None:
            return
        board = service.add_interface(path, FRU_INTERFACE)
        for key in ("BOARD_PRODUCT_NAME", "BOARD_SERIAL_NUMBER", "BOARD_PART_NUMBER",
                    "BOARD_FRU_VERSION_ID"):
            board.add_property(key, "s", values.get(key, ""))
        board.add_property("PRODUCT_ASSET_TAG", "s", values.get("PRODUCT_ASSET_TAG", ""),
                           writable=True, setter=asset_tag)

    name = object_name(image)
    if name is not None:
        add_board(name, fields)

    def set_image(call, data):
        """SetImage(ay): GetRawFru answers with these bytes from now on; the
        board object of the new image's name is added when it is missing."""
        served["image"] = bytes(data)
        new = object_name(served["image"])
        if new is not None:
            add_board(new, {"BOARD_PRODUCT_NAME": new})

    service.control.add_method("SetImage", "ay", "", set_image)
