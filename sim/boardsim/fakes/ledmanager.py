"""LED manager: xyz.openbmc_project.lampkeeper.ledmanager at
/xyz/openbmc_project/lampkeeper/ledmanager.

Interface xyz.openbmc_project.lampkeeper.ledmanager:
    SetHealthFault(b fault)    recorded; the last value is the LED's state
                               (root only)
"""

BUS_NAME = "xyz.openbmc_project.lampkeeper.ledmanager"
PATH = "/xyz/openbmc_project/lampkeeper/ledmanager"
INTERFACE = "xyz.openbmc_project.lampkeeper.ledmanager"


def start(service):
    iface = service.add_interface(PATH, INTERFACE)
    iface.add_method("SetHealthFault", "b", "", lambda call, fault: None)
