"""DIMM presence service: xyz.openbmc_project.vokd at /xyz/openbmc_project/vokd/oem.

Properties of interface xyz.openbmc_project.Inventory.Item.Oem:
    DimmPresenceBitmask1  t  DIMMs fitted to CPU 1, one bit per slot
    DimmPresenceBitmask2  t  DIMMs fitted to CPU 2

Both are writable by root (Properties.Set) and emit PropertiesChanged when
they change. Start values come from the starter's configuration
({"DimmPresenceBitmask1": 255, ...}); the sample board has eight DIMMs on
each CPU.

The same management agent keeps the DIMM temperatures in shared-memory
segment 14, one 2-byte slot per CPU at 664 + 2 * index with the
temperature in degrees Celsius in the second byte; the board starts with
40 and 42 degrees there (`bmcsim shm DIR 14 665 55` sets CPU 1's to 85).
"""

from ..hw import shm

BUS_NAME = "xyz.openbmc_project.vokd"
PATH = "/xyz/openbmc_project/vokd/oem"
INTERFACE = "xyz.openbmc_project.Inventory.Item.Oem"

DEFAULT_MASK = 0xFF
DIMM_SEGMENT = 14
DIMM_SLOTS = 664
START_TEMPERATURES = (40, 42)


def prepare_board(root):
    slots = bytearray()
    for temperature in START_TEMPERATURES:
        slots += bytes([0, temperature])
    shm.write(root, DIMM_SEGMENT, DIMM_SLOTS, slots)


def start(service):
    iface = service.add_interface(PATH, INTERFACE)
    for name in ("DimmPresenceBitmask1", "DimmPresenceBitmask2"):
        mask = service.config.get(name, DEFAULT_MASK)
        iface.add_property(name, "t", int(mask), writable=True)
