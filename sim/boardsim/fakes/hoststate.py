"""Host state: xyz.openbmc_project.State.Host at /xyz/openbmc_project/state/host0.

Properties of interface xyz.openbmc_project.State.Host:
    CurrentHostState    s  "xyz.openbmc_project.State.Host.HostState.Running" or
                           "xyz.openbmc_project.State.Host.HostState.Off"
                           (any text may be written)
    RequestedHostState  s  writing "xyz.openbmc_project.State.Host.Transition.On"
                           sets CurrentHostState to Running, ".Off" to Off

Both are writable by root (Properties.Set) and emit PropertiesChanged when
they change. The start value comes from the starter's configuration
({"CurrentHostState": ...}) or sim/board/state.json.
"""

from . import _state
from ..service import ERR_INVALID_ARGS, Error

BUS_NAME = "xyz.openbmc_project.State.Host"
PATH = "/xyz/openbmc_project/state/host0"
INTERFACE = "xyz.openbmc_project.State.Host"

RUNNING = "xyz.openbmc_project.State.Host.HostState.Running"
OFF = "xyz.openbmc_project.State.Host.HostState.Off"
TRANSITION_ON = "xyz.openbmc_project.State.Host.Transition.On"
TRANSITION_OFF = "xyz.openbmc_project.State.Host.Transition.Off"


def start(service):
    current = _state.initial(service, "CurrentHostState", RUNNING)
    iface = service.add_interface(PATH, INTERFACE)
    iface.add_property("CurrentHostState", "s", current, writable=True)

    def request(call, prop, value):
        if value == TRANSITION_ON:
            service.set_property(PATH, INTERFACE, "CurrentHostState", RUNNING)
        elif value == TRANSITION_OFF:
            service.set_property(PATH, INTERFACE, "CurrentHostState", OFF)
        else:
            raise Error(ERR_INVALID_ARGS, f"unknown transition {value}")
        return value

    iface.add_property("RequestedHostState", "s",
                       TRANSITION_ON if current == RUNNING else TRANSITION_OFF,
                       writable=True, setter=request)
