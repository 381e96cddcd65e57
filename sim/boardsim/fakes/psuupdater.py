"""The software updaters: one fake for the three updater services of the
controller's firmware parts, each with one software object per uploaded
image at /xyz/openbmc_project/software/<id> (object manager at
/xyz/openbmc_project/software):

    psu   xyz.openbmc_project.Software.PSU.Updater     (this fake's BUS_NAME)
    cpld  xyz.openbmc_project.Software.CPLD.Updater
    ctrl  xyz.openbmc_project.Software.PELMA.Updater

Each name is a bus connection of its own in this one process, so that each
serves only its own objects (the object mapper lists an image under its own
updater), has its own control interface (FailMethod on one updater leaves
the others alone), and all of them outlive a controller reset (`bmcsim
reboot` keeps the fakes), as the job tools' completion after the reset
needs. Every call any of them receives goes to this fake's one record, with
"service" naming the updater it was sent to.

Interfaces of each object (properties writable by root only; a value of
another type is refused):
    xyz.openbmc_project.Software.Activation          Activation (s), one of
        xyz.openbmc_project.Software.Activation.Activations.<state>
        (NotReady, Invalid, Ready, Activating, Active, Failed, Staged,
        Staging); "...Ready" at first
    xyz.openbmc_project.Software.ActivationProgress  Progress (y), 0 at first
    xyz.openbmc_project.Common.FilePath              Path (s), the image directory
    xyz.openbmc_project.Software.Model               Model (s)
    xyz.openbmc_project.Software.Version             Version (s), Purpose (s)
    xyz.openbmc_project.Software.JobControl          JobID (s), "JobID_<id>" unless given
    xyz.openbmc_project.Software.ActivationStartTime ActivationStartTime (s), the
        cpld updater's objects only: the time of the upload unless given

Configuration: {"images": [{"id", "path", "model", "version"}]} (psu), and
"cpld" / "ctrl": [{"id", "path", "model", "version", "job", "start_time"}].
Control methods (at /bmc/sim of the psu name): AddImage(id, path, model,
version) (a PSU image; InterfacesAdded), RemoveImage(id);
AddSoftware(kind, id, json) publishes an image on the updater of `kind`
with the properties of the JSON object (path, model, version, job,
start_time, purpose; defaults as above), replacing an object of that id;
RemoveSoftware(kind, id).
"""

import datetime
import json
import os
import re

from ..service import ERR_INVALID_ARGS, Error, Service

BUS_NAME = "xyz.openbmc_project.Software.PSU.Updater"
CPLD_BUS_NAME = "xyz.openbmc_project.Software.CPLD.Updater"
CTRL_BUS_NAME = "xyz.openbmc_project.Software.PELMA.Updater"
UPDATERS = {"psu": BUS_NAME, "cpld": CPLD_BUS_NAME, "ctrl": CTRL_BUS_NAME}
SOFTWARE = "/xyz/openbmc_project/software"
ACTIVATION = "xyz.openbmc_project.Software.Activation"
PROGRESS = "xyz.openbmc_project.Software.ActivationProgress"
FILE_PATH = "xyz.openbmc_project.Common.FilePath"
MODEL = "xyz.openbmc_project.Software.Model"
VERSION = "xyz.openbmc_project.Software.Version"
JOB = "xyz.openbmc_project.Software.JobControl"
START_TIME = "xyz.openbmc_project.Software.ActivationStartTime"
ACTIVATIONS = ("NotReady", "Invalid", "Ready", "Activating", "Active", "Failed", "Staged",
               "Staging")
ACTIVATION_PREFIX = ACTIVATION + ".Activations."
PURPOSE_PREFIX = "xyz.openbmc_project.Software.Version.VersionPurpose."
PSU_PURPOSE = PURPOSE_PREFIX + "PSU"
PURPOSES = {"psu": PSU_PURPOSE, "cpld": PURPOSE_PREFIX + "Other", "ctrl": PURPOSE_PREFIX + "BMC"}

_ID = re.compile(r"^[A-Za-z0-9_]{1,128}$")


def check_id(image_id):
    if not _ID.match(image_id or ""):
        raise ValueError(f"version id {image_id!r} must be 1-128 letters, digits or underscores")
    return image_id


def check_kind(kind):
    if kind not in UPDATERS:
        raise ValueError(f"no updater {kind!r} (have: {', '.join(UPDATERS)})")
    return kind


def object_path(image_id):
    return f"{SOFTWARE}/{check_id(image_id)}"


def _activation(call, prop, value):
    if not value.startswith(ACTIVATION_PREFIX) or value[len(ACTIVATION_PREFIX):] not in ACTIVATIONS:
        raise Error(ERR_INVALID_ARGS, f"{value!r} is not an activation state")
    return value


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def publish(service, kind, image_id, values):
    """The software object of image `image_id` on `service`, the updater of
    `kind`, from `values` (path, model, version, job, start_time, purpose);
    an object of that id is replaced."""
    try:
        check_kind(kind)
        obj = object_path(image_id)
    except ValueError as e:
        raise Error(ERR_INVALID_ARGS, str(e)) from None
    for key in ("path", "model", "version", "job", "start_time", "purpose"):
        if not isinstance(values.get(key, ""), str):
            raise Error(ERR_INVALID_ARGS, f"{key} must be a string")
    for name in list(service.objects.get(obj, {})):
        service.remove_interface(obj, name)
    service.add_interface(obj, ACTIVATION).add_property(
        "Activation", "s", ACTIVATION_PREFIX + "Ready", writable=True, setter=_activation)
    service.add_interface(obj, PROGRESS).add_property("Progress", "y", 0, writable=True)
    service.add_interface(obj, FILE_PATH).add_property(
        "Path", "s", values.get("path", f"/tmp/images/{image_id}"), writable=True)
    service.add_interface(obj, MODEL).add_property("Model", "s", values.get("model", ""),
                                                   writable=True)
    iface = service.add_interface(obj, VERSION)
    iface.add_property("Version", "s", values.get("version", "1.0.0"), writable=True)
    iface.add_property("Purpose", "s", values.get("purpose", PURPOSES[kind]))
    service.add_interface(obj, JOB).add_property("JobID", "s",
                                                 values.get("job", f"JobID_{image_id}"),
                                                 writable=True)
    if kind == "cpld":
        service.add_interface(obj, START_TIME).add_property(
            "ActivationStartTime", "s", values.get("start_time") or _now(), writable=True)
    service.announce(obj)


def unpublish(service, image_id):
    obj = f"{SOFTWARE}/{image_id}"
    for name in list(service.objects.get(obj, {})):
        service.remove_interface(obj, name)


def add_image(service, image_id, path, model, version):
    """A PSU image (the older control call)."""
    publish(service, "psu", image_id, {"path": path, "model": model, "version": version})


def _updater(main, kind):
    """The Service of the updater `kind` beside `main` (the psu updater's):
    a connection of its own, its name requested at once."""
    import dbus
    import dbus.bus

    from . import record_file

    conn = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    service = Service(conn, main.name, record_file(main.root, main.name), main.root,
                      main.config)
    service.bus_name = UPDATERS[kind]
    service.add_manager(SOFTWARE)
    for image in main.config.get(kind, []):
        publish(service, kind, check_id(image["id"]), image)
    reply = conn.request_name(UPDATERS[kind], dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        raise ValueError(f"could not own {UPDATERS[kind]} (reply {reply})")
    return service


def start(service):
    service.bus_name = BUS_NAME
    service.add_manager(SOFTWARE)
    for image in service.config.get("images", []):
        add_image(service, check_id(image["id"]), image.get("path", f"/tmp/images/{image['id']}"),
                  image.get("model", "PSU_MODEL_A"), image.get("version", "1.0.0"))
    # The other two names are owned before this one: once the fake's own
    # name is there, all three are.
    updaters = {"psu": service}
    for kind in ("cpld", "ctrl"):
        updaters[kind] = _updater(service, kind)

    def target(kind):
        try:
            return updaters[check_kind(kind)]
        except ValueError as e:
            raise Error(ERR_INVALID_ARGS, str(e)) from None

    def add(call, image_id, path, model, version):
        add_image(service, image_id, path, model, version)

    def remove(call, image_id):
        unpublish(service, image_id)

    def add_software(call, kind, image_id, text):
        try:
            values = json.loads(text)
        except ValueError as e:
            raise Error(ERR_INVALID_ARGS, f"not JSON: {e}") from None
        if not isinstance(values, dict):
            raise Error(ERR_INVALID_ARGS, "the properties must be a JSON object")
        publish(target(kind), kind, image_id, values)

    def remove_software(call, kind, image_id):
        unpublish(target(kind), image_id)

    service.control.add_method("AddImage", "ssss", "", add, privileged=True)
    service.control.add_method("RemoveImage", "s", "", remove, privileged=True)
    service.control.add_method("AddSoftware", "sss", "", add_software, privileged=True)
    service.control.add_method("RemoveSoftware", "ss", "", remove_software, privileged=True)
