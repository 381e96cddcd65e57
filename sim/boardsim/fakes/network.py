"""Network: xyz.openbmc_project.Network, the controller's network settings as
its programs read them.

Objects, interfaces and properties:
    /xyz/openbmc_project/network/mgmt0
        xyz.openbmc_project.Network.MACAddress
            MACAddress  s  the management port's MAC address, "02:bc:5a:00:00:01"
                           at first; writable by root (any value and type, as a
                           test needs it)

Configuration: {"MACAddress": s} (start value), "omit": true leaves the
property out (an interface without it).
"""

BUS_NAME = "xyz.openbmc_project.Network"
PATH = "/xyz/openbmc_project/network/mgmt0"
INTERFACE = "xyz.openbmc_project.Network.MACAddress"
DEFAULT_MAC = "02:bc:5a:00:00:01"


def start(service):
    config = service.config
    iface = service.add_interface(PATH, INTERFACE)
    if not config.get("omit", False):
        iface.add_property("MACAddress", "s", config.get("MACAddress", DEFAULT_MAC),
                           writable=True, any_type=True)


def mac_address(client):
    return str(client.get(BUS_NAME, PATH, INTERFACE, "MACAddress"))
