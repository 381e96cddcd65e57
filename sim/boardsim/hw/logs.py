"""The event logs that libevtrecord writes."""

from pathlib import Path

SEL_LOG = Path("var", "log", "ipmi_sel")
REDFISH_LOG = Path("var", "log", "redfish")


def _lines(path):
    try:
        with open(path, errors="replace") as f:
            return [line.rstrip("\n") for line in f]
    except FileNotFoundError:
        return []


def sel_entries(root):
    """The SEL log: one dict per entry (record bytes, sensor name and path)."""
    out = []
    for line in _lines(Path(root) / SEL_LOG):
        parts = line.split(" ", 2)
        if len(parts) != 3 or len(parts[0]) != 32:
            continue
        out.append({"record": bytes.fromhex(parts[0]), "name": parts[1], "path": parts[2]})
    return out


def events(root):
    """The Redfish event log: one dict per line (time stamp, MessageId, arguments)."""
    out = []
    for line in _lines(Path(root) / REDFISH_LOG):
        stamp, _, message = line.partition(" ")
        fields = message.lstrip(" ").split(",")
        out.append({"timestamp": stamp, "message_id": fields[0], "args": fields[1:],
                    "line": line})
    return out
