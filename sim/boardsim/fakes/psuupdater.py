"""PSU updater: xyz.openbmc_project.Software.PSU.Updater, one software object
per uploaded PSU image at /xyz/openbmc_project/software/<id> (object manager
at /xyz/openbmc_project/software).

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
    xyz.openbmc_project.Software.JobControl          JobID (s)

Configuration: {"images": [{"id", "path", "model", "version"}]}. Control
methods: AddImage(id, path, model, version) (InterfacesAdded), RemoveImage(id).
"""

import re

from ..service import ERR_INVALID_ARGS, Error

BUS_NAME = "xyz.openbmc_project.Software.PSU.Updater"
SOFTWARE = "/xyz/openbmc_project/software"
ACTIVATION = "xyz.openbmc_project.Software.Activation"
PROGRESS = "xyz.openbmc_project.Software.ActivationProgress"
FILE_PATH = "xyz.openbmc_project.Common.FilePath"
MODEL = "xyz.openbmc_project.Software.Model"
VERSION = "xyz.openbmc_project.Software.Version"
JOB = "xyz.openbmc_project.Software.JobControl"
ACTIVATIONS = ("NotReady", "Invalid", "Ready", "Activating", "Active", "Failed", "Staged",
               "Staging")
ACTIVATION_PREFIX = ACTIVATION + ".Activations."
PSU_PURPOSE = "xyz.openbmc_project.Software.Version.VersionPurpose.PSU"

_ID = re.compile(r"^[A-Za-z0-9_]{1,128}$")


def check_id(image_id):
    if not _ID.match(image_id or ""):
        raise ValueError(f"version id {image_id!r} must be 1-128 letters, digits or underscores")
    return image_id


def _activation(call, prop, value):
    if not value.startswith(ACTIVATION_PREFIX) or value[len(ACTIVATION_PREFIX):] not in ACTIVATIONS:
        raise Error(ERR_INVALID_ARGS, f"{value!r} is not an activation state")
    return value


def add_image(service, image_id, path, model, version):
    try:
        check_id(image_id)
    except ValueError as e:
        raise Error(ERR_INVALID_ARGS, str(e)) from None
    obj = f"{SOFTWARE}/{image_id}"
    for name in list(service.objects.get(obj, {})):
        service.remove_interface(obj, name)
    service.add_interface(obj, ACTIVATION).add_property(
        "Activation", "s", ACTIVATION_PREFIX + "Ready", writable=True, setter=_activation)
    service.add_interface(obj, PROGRESS).add_property("Progress", "y", 0, writable=True)
    service.add_interface(obj, FILE_PATH).add_property("Path", "s", path, writable=True)
    service.add_interface(obj, MODEL).add_property("Model", "s", model, writable=True)
    iface = service.add_interface(obj, VERSION)
    iface.add_property("Version", "s", version, writable=True)
    iface.add_property("Purpose", "s", PSU_PURPOSE)
    service.add_interface(obj, JOB).add_property("JobID", "s", f"JobID_{image_id}", writable=True)
    service.announce(obj)


def start(service):
    service.add_manager(SOFTWARE)
    for image in service.config.get("images", []):
        add_image(service, check_id(image["id"]), image.get("path", f"/tmp/images/{image['id']}"),
                  image.get("model", "PSU_MODEL_A"), image.get("version", "1.0.0"))

    def add(call, image_id, path, model, version):
        add_image(service, image_id, path, model, version)

    def remove(call, image_id):
        obj = f"{SOFTWARE}/{image_id}"
        for name in list(service.objects.get(obj, {})):
            service.remove_interface(obj, name)

    service.control.add_method("AddImage", "ssss", "", add, privileged=True)
    service.control.add_method("RemoveImage", "s", "", remove, privileged=True)
