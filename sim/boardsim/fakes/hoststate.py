"""Host state: xyz.openbmc_project.State.Host at /xyz/openbmc_project/state/host0.

Properties of interface xyz.openbmc_project.State.Host:
    CurrentHostState    s  "xyz.openbmc_project.State.Host.HostState.Running" or
                           "xyz.openbmc_project.State.Host.HostState.Off"
                           (any text may be written)
    RequestedHostState  s  writing "xyz.openbmc_project.State.Host.Transition.On"
                           sets CurrentHostState to Running, ".Off" to Off

Both are writable by root (Properties.Set) and emit PropertiesChanged when
they change. The start values come from the starter's configuration
({"CurrentHostState": ..., "RequestedHostState": ...}) or
sim/board/state.json; RequestedHostState follows CurrentHostState unless
given.

The host's power shows on the board's CPLD as the NIC-slot daemon sees it:
CPLD bit 340 (MM_SYSTEM_PWRGOOD) reads 1 while CurrentHostState is Running
and 0 otherwise, set at start and on every change. While CPLD bit 288
(MM_HOLDS5_OCP_INPROGRESS_N, the OCP slots' hold in S5) is 1 the host cannot
leave S5: a request to power on (RequestedHostState ...Transition.On, or
CurrentHostState set to Running from Off) is refused with
xyz.openbmc_project.Common.Error.NotAllowed.
"""

from . import _state
from ..hw import cpld
from ..service import ERR_INVALID_ARGS, Error

BUS_NAME = "xyz.openbmc_project.State.Host"
PATH = "/xyz/openbmc_project/state/host0"
INTERFACE = "xyz.openbmc_project.State.Host"

RUNNING = "xyz.openbmc_project.State.Host.HostState.Running"
OFF = "xyz.openbmc_project.State.Host.HostState.Off"
TRANSITION_ON = "xyz.openbmc_project.State.Host.Transition.On"
TRANSITION_OFF = "xyz.openbmc_project.State.Host.Transition.Off"


PWRGOOD_BIT = 340
HOLD_S5_BIT = 288
ERR_NOT_ALLOWED = "xyz.openbmc_project.Common.Error.NotAllowed"


def _show_power(service, state):
    cpld.write_number(service.root, PWRGOOD_BIT, 1 if state == RUNNING else 0)


def _refuse_while_held(service):
    if cpld.read_number(service.root, HOLD_S5_BIT) & 1:
        raise Error(ERR_NOT_ALLOWED, "the host is held in S5 (CPLD bit 288 is 1)")


def start(service):
    current = _state.initial(service, "CurrentHostState", RUNNING)
    iface = service.add_interface(PATH, INTERFACE)

    def power(state):
        service.set_property(PATH, INTERFACE, "CurrentHostState", state)
        _show_power(service, state)

    def set_current(call, prop, value):
        if value == RUNNING and str(prop.value) != RUNNING:
            _refuse_while_held(service)
        _show_power(service, value)
        return value

    iface.add_property("CurrentHostState", "s", current, writable=True, setter=set_current)
    _show_power(service, current)

    def request(call, prop, value):
        if value == TRANSITION_ON:
            _refuse_while_held(service)
            power(RUNNING)
        elif value == TRANSITION_OFF:
            power(OFF)
        else:
            raise Error(ERR_INVALID_ARGS, f"unknown transition {value}")
        return value

    requested = _state.initial(service, "RequestedHostState",
                               TRANSITION_ON if current == RUNNING else TRANSITION_OFF)
    iface.add_property("RequestedHostState", "s", requested, writable=True, setter=request)
