"""FRU device service: xyz.openbmc_project.FruDevice.

Manager object /xyz/openbmc_project/FruDevice, interface
xyz.openbmc_project.FruDeviceManager:
    GetRawFru(y bus, y address) -> ay   (0, 0): the baseboard FRU image;
                                        any other device: an error
    ReadOcpFru()                        picks up /etc/fru/ocp0_fru.bin
    ReadKavoFru()                       picks up /etc/fru/kavo_fru.bin
    ReadSundryIdent(i, i)               picks up /tmp/misc*_fru.bin

The Read* methods note in the record which dump files they found under the
board root and their sizes (the record line after the call, with "note").
The manager's methods are served to root only.

The baseboard FRU object /xyz/openbmc_project/FruDevice/<board name> (the
board product name of the image, spaces as underscores) carries interface
xyz.openbmc_project.FruDevice with the image's fields as strings;
PRODUCT_ASSET_TAG is writable by root.

The image is built from sim/board/fru.json (or the starter's configuration,
same keys): a 512-byte IPMI FRU image, common header plus board info area,
whose board product name (16 bytes, padded with spaces) sits at offsets 136
to 151.
"""

import json

import dbus

from .. import paths
from ..service import ERR_INVALID_ARGS, Error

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


def _field(text, length=None):
    data = text.encode("ascii", "replace")
    if length is not None:
        data = data[:length].ljust(length, b" ")
    if len(data) > 63:
        raise ValueError(f"FRU field too long: {text!r}")
    return bytes([0xC0 | len(data)]) + data


def build_image(fields):
    """The baseboard image: header, then a board area at 128 whose manufacturer
    field is empty so that the 16-byte product name lands at 136..151."""
    if fields["BOARD_MANUFACTURER"]:
        raise ValueError("the board image keeps the manufacturer empty (name at offset 136)")
    area = bytearray([0x01, 0x00, 0x00, 0x00, 0x00, 0x00])   # version, length, language, date
    area += _field("")                                       # manufacturer (empty)
    area += _field(fields["BOARD_PRODUCT_NAME"], NAME_LENGTH)
    area += _field(fields["BOARD_SERIAL_NUMBER"])
    area += _field(fields["BOARD_PART_NUMBER"])
    area += _field(fields["BOARD_FRU_VERSION_ID"])
    area += b"\xC1"                                          # end of fields
    while (len(area) + 1) % 8:
        area += b"\x00"
    area += b"\x00"
    area[1] = len(area) // 8
    area[-1] = (-sum(area[:-1])) & 0xFF
    header = bytearray([0x01, 0x00, 0x00, BOARD_AREA // 8, 0x00, 0x00, 0x00])
    header.append((-sum(header)) & 0xFF)
    image = bytearray(IMAGE_SIZE)
    image[0:8] = header
    image[BOARD_AREA:BOARD_AREA + len(area)] = area
    assert image[NAME_OFFSET - 1] == 0xC0 | NAME_LENGTH
    return bytes(image)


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
    """The baseboard object's last path element, as a FRU reader derives it."""
    name = image[NAME_OFFSET:NAME_OFFSET + NAME_LENGTH].split(b"\0")[0]
    return name.replace(b" ", b"_").decode("ascii", "replace")


def _dumps(service, pattern):
    base = service.root
    rel = pattern.lstrip("/")
    found = []
    for p in sorted(base.glob(rel)):
        if p.is_file():
            found.append({"path": "/" + str(p.relative_to(base)), "size": p.stat().st_size})
    return found


def start(service):
    fields = board_fields(service.config)
    image = build_image(fields)
    manager = service.add_interface(MANAGER_PATH, MANAGER_INTERFACE)

    def get_raw_fru(call, bus, address):
        if (int(bus), int(address)) != (0, 0):
            raise Error(NOT_FOUND, f"no FRU at bus {int(bus)} address {int(address)}")
        return dbus.Array(image, signature="y")

    def read_dump(pattern):
        def handler(call, *args):
            service.note(member=call.member, dumps=_dumps(service, pattern))
        return handler

    manager.add_method("GetRawFru", "yy", "ay", get_raw_fru)
    manager.add_method("ReadOcpFru", "", "", read_dump("/etc/fru/ocp0_fru.bin"))
    manager.add_method("ReadKavoFru", "", "", read_dump("/etc/fru/kavo_fru.bin"))
    manager.add_method("ReadSundryIdent", "ii", "", read_dump("/tmp/misc*_fru.bin"))

    board = service.add_interface(f"{MANAGER_PATH}/{object_name(image)}", FRU_INTERFACE)
    for key in ("BOARD_PRODUCT_NAME", "BOARD_SERIAL_NUMBER", "BOARD_PART_NUMBER",
                "BOARD_FRU_VERSION_ID"):
        board.add_property(key, "s", fields[key])

    def asset_tag(call, prop, value):
        if len(value) > 63:
            raise Error(ERR_INVALID_ARGS, "an asset tag has at most 63 characters")
        return value

    board.add_property("PRODUCT_ASSET_TAG", "s", fields["PRODUCT_ASSET_TAG"], writable=True,
                       setter=asset_tag)
