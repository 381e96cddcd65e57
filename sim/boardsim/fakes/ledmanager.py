"""LED manager: xyz.openbmc_project.lampkeeper.ledmanager at
/xyz/openbmc_project/lampkeeper/ledmanager.

Interface xyz.openbmc_project.lampkeeper.ledmanager:
    SetHealthFault(b fault)    root only; each accepted call sets the
                               health-fault LED and is noted in the record
                               ({"led": "health-fault", "on": fault})
"""

import json

from . import record_file

BUS_NAME = "xyz.openbmc_project.lampkeeper.ledmanager"
PATH = "/xyz/openbmc_project/lampkeeper/ledmanager"
INTERFACE = "xyz.openbmc_project.lampkeeper.ledmanager"
LED = "health-fault"


def start(service):
    def set_health_fault(call, fault):
        service.note(led=LED, on=bool(fault))

    iface = service.add_interface(PATH, INTERFACE)
    iface.add_method("SetHealthFault", "b", "", set_health_fault)


def health_fault(root):
    """The health-fault LED of the board at `root`: True (on), False (off),
    or None when no SetHealthFault has been accepted yet."""
    state = None
    try:
        with open(record_file(root, "ledmanager")) as f:
            for line in f:
                try:
                    entry = json.loads(line)
                except ValueError:
                    continue
                if entry.get("note") and entry.get("led") == LED:
                    state = bool(entry.get("on"))
    except FileNotFoundError:
        pass
    return state


def describe(state):
    return {True: "on", False: "off", None: "not set"}[state]
