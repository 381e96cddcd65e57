"""Operating-system state: xyz.openbmc_project.State.OperatingSystem at
/xyz/openbmc_project/state/os.

Property OperatingSystemState (s) of interface
xyz.openbmc_project.State.OperatingSystem.Status: "Inactive" until the BIOS
has finished POST, then any other text (the sample board says "Standby").
Writable by root (Properties.Set); PropertiesChanged when it changes. The
start value comes from the starter's configuration
({"OperatingSystemState": ...}) or sim/board/state.json.
"""

from . import _state

BUS_NAME = "xyz.openbmc_project.State.OperatingSystem"
PATH = "/xyz/openbmc_project/state/os"
INTERFACE = "xyz.openbmc_project.State.OperatingSystem.Status"


def start(service):
    iface = service.add_interface(PATH, INTERFACE)
    iface.add_property("OperatingSystemState", "s",
                       _state.initial(service, "OperatingSystemState", "Standby"), writable=True)
