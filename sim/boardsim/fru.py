"""IPMI FRU images for the simulated board: made for the FRU device fake (the
baseboard image), for the miscellaneous EEPROMs of the sample board, for the
tests and for `bmcsim fru`, and read back by the fake when it is asked to
refresh the dumps.

An image is the 8-byte common header (format version 1, the offsets of the
internal use, chassis, board and product areas and of the multi-record area
in 8-byte units, a pad byte, the checksum that makes the 8 bytes add up to 0
modulo 256), then a board area and a product area. Each area starts with its
version 1 and its length in 8-byte units, holds type/length fields (0xC0 |
length, ASCII bytes), ends with 0xC1, zero padding and a checksum byte.

    image = build(board={"BOARD_PRODUCT_NAME": "Riser"}, product={...}, size=256)
    spoiled = build(..., spoil="header-checksum")
    fields = parse(image)        # {"board": {...}, "product": {...}} or raises FruError
"""

SIZES = (256, 512)
SPOILS = ("header-checksum", "version", "board-offset", "product-offset", "board-checksum",
          "product-checksum")

BOARD_KEYS = ("BOARD_MANUFACTURER", "BOARD_PRODUCT_NAME", "BOARD_SERIAL_NUMBER",
              "BOARD_PART_NUMBER", "BOARD_FRU_VERSION_ID")
PRODUCT_KEYS = ("PRODUCT_MANUFACTURER", "PRODUCT_PRODUCT_NAME", "PRODUCT_PART_NUMBER",
                "PRODUCT_VERSION", "PRODUCT_SERIAL_NUMBER", "PRODUCT_ASSET_TAG",
                "PRODUCT_FRU_VERSION_ID")


class FruError(ValueError):
    """An image that does not hold a readable FRU."""


def checksum(data):
    """The byte that makes `data` plus it add up to 0 modulo 256."""
    return (-sum(data)) & 0xFF


def field(text, length=None):
    """One type/length field of ASCII text; `length` pads it with spaces (or
    cuts it) to exactly that many bytes."""
    data = text.encode("ascii", "replace")
    if length is not None:
        data = data[:length].ljust(length, b" ")
    if len(data) > 63:
        raise ValueError(f"a FRU field holds at most 63 bytes: {text!r}")
    return bytes([0xC0 | len(data)]) + data


def _area(head, fields):
    area = bytearray(head) + b"".join(fields) + b"\xC1"
    while (len(area) + 1) % 8:
        area += b"\x00"
    area += b"\x00"
    area[1] = len(area) // 8
    area[-1] = checksum(area[:-1])
    return bytes(area)


def board_area(values, name_length=None):
    """Version, length, language 0, manufacturing date 0, then the board
    fields in order; `name_length` pads the product name to that length."""
    return _area([0x01, 0x00, 0x00, 0x00, 0x00, 0x00],
                 [field(values.get(k, ""), name_length if k == "BOARD_PRODUCT_NAME" else None)
                  for k in BOARD_KEYS])


def product_area(values):
    """Version, length, language 0, then the product fields in order."""
    return _area([0x01, 0x00, 0x00], [field(values.get(k, "")) for k in PRODUCT_KEYS])


def build(board=None, product=None, size=512, board_offset=8, name_length=None, spoil=None):
    """A FRU image of `size` bytes (zero after the areas). The board area
    sits at `board_offset` (a multiple of 8), the product area right after
    it. `spoil` breaks one thing: the header's checksum, its version, the
    board or product area offset (pointing past the image), or an area's
    checksum."""
    if size not in SIZES:
        raise ValueError(f"a FRU image is {' or '.join(map(str, SIZES))} bytes")
    if board_offset % 8 or board_offset < 8:
        raise ValueError("an area starts at a multiple of 8 after the header")
    if spoil is not None and spoil not in SPOILS:
        raise ValueError(f"spoil one of {', '.join(SPOILS)}")
    b = board_area(board or {}, name_length)
    p = product_area(product or {})
    product_offset = board_offset + len(b)
    if product_offset + len(p) > size:
        raise ValueError(f"the areas do not fit in {size} bytes")
    image = bytearray(size)
    image[board_offset:board_offset + len(b)] = b
    image[product_offset:product_offset + len(p)] = p
    header = bytearray([0x01, 0x00, 0x00, board_offset // 8, product_offset // 8, 0x00, 0x00])
    if spoil == "version":
        header[0] = 0x02
    elif spoil == "board-offset":
        header[3] = 0xFF
    elif spoil == "product-offset":
        header[4] = 0xFF
    header.append(checksum(header))
    if spoil == "header-checksum":
        header[7] ^= 0x5A
    image[0:8] = header
    if spoil == "board-checksum":
        image[board_offset + len(b) - 1] ^= 0x5A
    elif spoil == "product-checksum":
        image[product_offset + len(p) - 1] ^= 0x5A
    return bytes(image)


def _fields(area, keys, skip):
    out = {}
    pos = skip
    for key in keys:
        if pos >= len(area):
            raise FruError(f"{key}: the area ends before its fields")
        tl = area[pos]
        if tl == 0xC1:
            break
        length = tl & 0x3F
        if pos + 1 + length > len(area):
            raise FruError(f"{key}: the field runs past its area")
        out[key] = area[pos + 1:pos + 1 + length].decode("ascii", "replace")
        pos += 1 + length
    return out


def _read_area(data, offset, name, keys, skip):
    if offset + 2 > len(data):
        raise FruError(f"the {name} area offset {offset} lies past the image")
    length = data[offset + 1] * 8
    if data[offset] != 0x01 or length == 0:
        raise FruError(f"the {name} area has version {data[offset]} and length {length}")
    if offset + length > len(data):
        raise FruError(f"the {name} area runs past the image")
    area = data[offset:offset + length]
    if sum(area) % 256:
        raise FruError(f"the {name} area checksum is wrong")
    return _fields(area, keys, skip)


def check_header(data):
    """The common header's checks: its checksum, version 1 and area offsets
    inside the image. Raises FruError."""
    if len(data) < 8:
        raise FruError("shorter than a common header")
    header = data[:8]
    if sum(header) % 256:
        raise FruError("the common header checksum is wrong")
    if header[0] != 0x01:
        raise FruError(f"the common header has version {header[0]}")
    for i in range(1, 6):
        if header[i] and header[i] * 8 >= len(data):
            raise FruError(f"area offset {header[i] * 8} lies past the image")
    return header


def parse(data):
    """The fields of the board and product areas (those the header names),
    as {"board": {...}, "product": {...}}; FruError when the header or an
    area is broken."""
    header = check_header(data)
    out = {}
    if header[3]:
        out["board"] = _read_area(data, header[3] * 8, "board", BOARD_KEYS, 6)
    if header[4]:
        out["product"] = _read_area(data, header[4] * 8, "product", PRODUCT_KEYS, 3)
    return out


def set_product_field(data, key, value):
    """The image with the product area's field `key` set to `value`, as the
    FRU device service writes a changed field back: the area rebuilt with
    its other fields (and any custom ones) as they were, its length and
    checksum made anew, in the place it had; FruError when the image has no
    readable product area or the new one does not fit before what follows
    it."""
    header = check_header(data)
    if not header[4]:
        raise FruError("the image has no product area")
    offset = header[4] * 8
    _read_area(data, offset, "product", PRODUCT_KEYS, 3)
    index = PRODUCT_KEYS.index(key)
    fields = []
    pos = offset + 3
    while data[pos] != 0xC1:
        length = data[pos] & 0x3F
        fields.append(bytes(data[pos:pos + 1 + length]))
        pos += 1 + length
    while len(fields) <= index:
        fields.append(field(""))
    fields[index] = field(value)
    area = _area(data[offset:offset + 3], fields)
    # The area may grow into the zeros after it, up to the next area.
    limit = min([o * 8 for o in header[1:6] if o * 8 > offset] + [len(data)])
    if offset + len(area) > limit:
        raise FruError(f"a product area of {len(area)} bytes does not fit at {offset}")
    image = bytearray(data)
    old_end = offset + data[offset + 1] * 8
    image[offset:old_end] = bytes(old_end - offset)
    image[offset:offset + len(area)] = area
    return bytes(image)


def describe(data):
    """What `parse` makes of the data, for records: the fields, or the error."""
    try:
        return {"fields": parse(data)}
    except FruError as e:
        return {"error": str(e)}
