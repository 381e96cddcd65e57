"""bmcsim power DIR [...], bmcsim nodemgr DIR [absent|present|EPOCH|+DAYS|-DAYS] and
bmcsim psu-image DIR ID: the power library's settings and call record, the
node manager, and PSU firmware images on the PSU updater (the psu form of
`bmcsim upload --no-run`, with a payload it makes)."""

import json
import re
import shlex
import tempfile
from pathlib import Path

from ..board import Board
from ..fakes import psuupdater
from ..hw import HardwareError, power
from ..hw.cli import board_root, guarded, integer
from ..hw.state import number

BOARD_POWER = Path(__file__).resolve().parents[2] / "board" / "power.json"
BOARD_NODEMGR = Path(__file__).resolve().parents[2] / "board" / "nodemgr.json"


def prepare_board(root):
    """The sample board's power supplies (sim/board/power.json) and its node
    manager (sim/board/nodemgr.json)."""
    try:
        with open(BOARD_NODEMGR) as f:
            nodemgr = json.load(f)
        power.set_nodemgr(root, bool(nodemgr.get("present")), offset=int(nodemgr.get("offset", 0)))
    except FileNotFoundError:
        pass
    try:
        with open(BOARD_POWER) as f:
            settings = json.load(f)
    except FileNotFoundError:
        return
    power.write_settings(root, {k: v for k, v in settings.items() if not k.startswith("$")})


def _int_list(text, what):
    try:
        return [int(t, 0) for t in text.split(",") if t.strip()] if text else []
    except ValueError:
        raise HardwareError(f"{what} {text!r} is not a list of numbers such as 10,50,100") from None


def _presence(items):
    out = {}
    for item in items or []:
        if "=" in item:
            slot, value = item.split("=", 1)
            out[number(slot, 0, power.SLOTS - 1, "PSU slot")] = number(value, 0, 255, "presence")
        else:
            values = _int_list(item, "presence")
            if len(values) > power.SLOTS:
                raise HardwareError(f"at most {power.SLOTS} presence values")
            out.update(dict(enumerate(values)))
    return out


def _status_words(items):
    out = {}
    for item in items or []:
        if "=" in item:
            index, value = item.split("=", 1)
            out[number(index, 0, power.STATUS_WORDS - 1, "PSU index")] = number(
                value, 0, 0xFFFF, "status word")
        else:
            values = _int_list(item, "status words")
            if len(values) > power.STATUS_WORDS:
                raise HardwareError(f"at most {power.STATUS_WORDS} status words")
            out.update({i: number(v, 0, 0xFFFF, "status word") for i, v in enumerate(values)})
    return out


def _failures(items):
    out = {}
    for item in items or []:
        call, _, result = item.partition("=")
        out[call] = number(result, -(1 << 31), (1 << 31) - 1, "result") if result else None
    return out


def _pmbus(items):
    """[(psu, command, reply or None)] of --pmbus PSU CMD=HEX (CMD= : no reply)."""
    out = []
    for psu, assignment in items or []:
        command, sep, reply = assignment.partition("=")
        if not sep:
            raise HardwareError(f"--pmbus {psu} {assignment}: give CMD=HEX, such as 0xda=41424344")
        out.append((number(psu, 0, power.SLOTS - 1, "PSU"), number(command, 0, 0xFF, "PMBus command"),
                    power.parse_hex_bytes(reply) if reply else None))
    return out


def _show(root):
    s = power.effective(power.read_settings(root))
    u = s["update"]
    print(f"generation {s['generation']}, platform type {s['platform_type']}, "
          f"BIOS POST done {s['bios_post_done']}")
    print("presence " + " ".join(f"{i}={v}" for i, v in enumerate(s["presence"])))
    if s["psu_status"] is not None:
        print("PSU status words " + " ".join(f"{i}=0x{v:04x}"
                                             for i, v in enumerate(s["psu_status"])))
    print(f"update mode {u['mode']}, steps {','.join(str(x) for x in u['steps'])}, "
          f"status {u['status']}, result {u['result']}" + (", held" if u["hold"] else ""))
    for call, result in sorted(s["results"].items()):
        print(f"result {call}={result}")
    print(f"PSU slots enabled 0x{power.read_slots(root):04x}")
    for psu in range(power.SLOTS):
        replies = power.read_pmbus(root, psu)
        if replies:
            print(f"PMBus PSU {psu}: " + " ".join(f"0x{c:02x}={r.hex()}"
                                                 for c, r in sorted(replies.items())))


@guarded
def cmd_power(args):
    root = board_root(args)
    update = {}
    if args.update_mode:
        update["mode"] = args.update_mode
    if args.update_steps is not None:
        update["steps"] = _int_list(args.update_steps, "update steps")
    for key in ("status", "result"):
        value = getattr(args, f"update_{key}")
        if value is not None:
            update[key] = number(value, -(1 << 31), (1 << 31) - 1, f"update {key}")
    if args.hold is not None:
        update["hold"] = args.hold
    power.change(root,
                 generation=None if args.generation is None else
                 number(args.generation, 0, (1 << 31) - 1, "generation"),
                 platform_type=None if args.platform_type is None else
                 number(args.platform_type, 0, (1 << 31) - 1, "platform type"),
                 bios_post_done=None if args.bios_post_done is None else
                 number(args.bios_post_done, 0, 1, "BIOS POST state"),
                 presence=_presence(args.presence),
                 psu_status=_status_words(args.psu_status), update=update,
                 fail=_failures(args.fail), no_fail=args.no_fail,
                 clear_failures=args.clear_failures)
    for psu, command, reply in _pmbus(args.pmbus):
        power.set_pmbus(root, psu, command, reply)
    if args.slots is not None:
        power.set_slots(root, number(args.slots, 0, 0xFFFF, "slot mask"))
    if args.clear_calls:
        power.clear_calls(root)
    if args.calls:
        for entry in power.read_calls(root):
            print(json.dumps(entry))
        return 0
    _show(root)
    return 0


DAYS = re.compile(r"^([+-])(\d+(?:\.\d+)?)$")


@guarded
def cmd_nodemgr(args):
    root = board_root(args)
    if args.time is not None:
        # Gone and back again, its clock keeps its distance from this machine's.
        kept = power.read_nodemgr(root).get("offset", 0)
        kept = kept if isinstance(kept, int) and not isinstance(kept, bool) else 0
        if args.time == "absent":
            power.set_nodemgr(root, False, offset=kept)
        elif args.time == "present":
            power.set_nodemgr(root, True, offset=kept)
        elif (m := DAYS.match(args.time)) is not None:
            days = float(m.group(2)) * (1 if m.group(1) == "+" else -1)
            power.set_nodemgr(root, True, offset=round(days * 86400))
        else:
            power.set_nodemgr(root, True, epoch=integer(args.time, 0, (1 << 32) - 1,
                                                        "node-manager time"))
    state = power.read_nodemgr(root)
    clock = power.nodemgr_clock(state)
    if clock is None:
        print(f"node manager absent ('bmcsim nodemgr {shlex.quote(args.dir)} present' brings "
              "it back)")
    else:
        offset = int(state.get("offset", 0))
        print(f"node manager at {clock} ({offset:+d} s, {offset / 86400:+.2f} days from this "
              "machine's clock)")
    return 0


@guarded
def cmd_psu_image(args):
    """The psu form of `bmcsim upload`, with a payload made here."""
    from . import update
    root = board_root(args)
    try:
        image_id = psuupdater.check_id(args.id)
    except ValueError as e:
        raise HardwareError(str(e)) from None
    with tempfile.TemporaryDirectory() as tmp:
        firmware = Path(tmp, f"psu_{image_id}.bin")
        firmware.write_bytes(bytes(range(256)) * max(1, args.size // 256))
        _, directory = update.stage(root, "psu", firmware, image_id, args.version, args.model)
    print(f"{psuupdater.SOFTWARE}/{image_id}: image {directory}, payload "
          f"{directory}/payload/{firmware.name}, model {args.model}")
    return 0


def register(subparsers):
    p = subparsers.add_parser("power", help="the power library: settings, failures, call record")
    p.add_argument("dir", help="board root")
    p.add_argument("--generation", help="server generation (Quor_get_generation, default 5)")
    p.add_argument("--platform-type", help="Quor_get_platform_type (default 0)")
    p.add_argument("--bios-post-done", help="isBIOSdonePOST: 1 or 0")
    p.add_argument("--presence", action="append", metavar="SLOT=VALUE|V,V,...",
                   help="PSU presence byte of a slot 0-5 (or of the slots in order), written "
                        "to segment 3 by the library's ReadPsuData")
    p.add_argument("--psu-status", action="append", metavar="I=WORD|W,W",
                   help="status word of PSU index 0-1 (or of both in order), written to "
                        "segment 16 at 252 + 2i by the library's ReadPsuData")
    p.add_argument("--update-mode", choices=power.UPDATE_MODES,
                   help="PSU update callbacks on the caller's thread or a task thread")
    p.add_argument("--update-steps", metavar="P,P,...", help="progress of the update's callbacks")
    p.add_argument("--update-status", help="final status of an update (1 done, other failed)")
    p.add_argument("--update-result", help="what psuFwUpdateAll returns (non-zero: no update)")
    hold = p.add_mutually_exclusive_group()
    hold.add_argument("--hold", dest="hold", action="store_const", const=True,
                      help="updates wait before their final status")
    hold.add_argument("--release", dest="hold", action="store_const", const=False,
                      help="let held updates finish")
    p.add_argument("--fail", action="append", metavar="CALL[=RESULT]",
                   help="make CALL answer RESULT (its failure value by default): " +
                        ", ".join(sorted(power.INJECTABLE)))
    p.add_argument("--no-fail", action="append", metavar="CALL", help="CALL answers normally")
    p.add_argument("--clear-failures", action="store_true", help="every call answers normally")
    p.add_argument("--pmbus", nargs=2, action="append", metavar=("PSU", "CMD=HEX"),
                   help="PSU 0-5 answers the PMBus command CMD with the bytes HEX "
                        "(CMD= : no answer)")
    p.add_argument("--slots", metavar="MASK",
                   help="the PSU slot enable mask (bit n: slot n; 16 bits)")
    p.add_argument("--calls", action="store_true", help="print the library's call record")
    p.add_argument("--clear-calls", action="store_true", help="empty the call record")
    p.set_defaults(func=cmd_power)

    p = subparsers.add_parser("nodemgr", help="the node manager: absent, present, or its clock")
    p.add_argument("dir", help="board root")
    p.add_argument("time", nargs="?",
                   help="absent, present (back, its clock as before), EPOCH (seconds), or "
                        "+DAYS/-DAYS from this machine's clock")
    p.set_defaults(func=cmd_nodemgr)

    p = subparsers.add_parser("psu-image", help="publish a PSU firmware image on the PSU updater")
    p.add_argument("dir", help="board root")
    p.add_argument("id", help="version id (letters, digits, underscores)")
    p.add_argument("--model", default="PSU_MODEL_A", help="the image's PSU model")
    p.add_argument("--version", default="1.0.0", help="the image's version")
    p.add_argument("--size", type=int, default=4096, help="payload size in bytes")
    p.set_defaults(func=cmd_psu_image)
