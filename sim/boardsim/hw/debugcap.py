"""The debug capabilities of the simulated board (platform/libunlockcert).

The board's debug capability signer is a CA key made with the openssl
command line: the key stays in DIR/.bmcsim/keys/debugcap-ca.pem (0600,
beside the CPLD key, read by nothing on the board), its self-signed
certificate is the board file /etc/unlockcert/trust.pem, the trust anchor
the library checks grants against. A grant is a certificate it issues
(`openssl ca`, so that any validity period can be set): subject
"CN=debug capability, serialNumber=<board serial>", the MAC address and
the capabilities in two extensions of the library's (UTF8Strings; the
capabilities separated by ","), valid over the window asked for.

The library keeps its last unblock request in /var/lib/unlockcert/request.json,
the certificates it accepted in /var/lib/unlockcert/*.pem, records each call
in run/bmcsim/unlockcert/calls.jsonl and takes forced results from
run/bmcsim/unlockcert/results.json ({"<call>": code})."""

import base64
import datetime
import hashlib
import json
import os
import re
import subprocess
import tempfile
from pathlib import Path

from . import HardwareError
from .cpld_image import KEY_DIR, openssl
from .state import number, replace_file, state_path

TRUST_ANCHOR = Path("etc", "unlockcert", "trust.pem")
CA_KEY = KEY_DIR / "debugcap-ca.pem"
STORE = Path("var", "lib", "unlockcert")
TRANSFER = Path("var", "lib", "debugcap")
REQUEST_FILE = "unblock.req"
SIGNER_NAME = "Debug capability signer (simulated board)"

OID_ARC = "2.25.203678158071680747138774684581100425181"
OID_MAC = OID_ARC + ".1"
OID_CAPABILITIES = OID_ARC + ".2"
CAPABILITIES = ("rootshellash", "Arev2Xrev")
# The library's calls by the short names the command takes.
CALLS = {"unblock": "unlockcert_unblock", "cert_uploaded": "unlockcert_cert_uploaded",
         "invoke": "unlockcert_invoke", "revoke": "unlockcert_revoke",
         "revoke_a2x_cert": "unlockcert_revoke_a2x_cert"}

_MAC = re.compile(r"^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$")
_CAPABILITY = re.compile(r"^[A-Za-z0-9_.-]{1,63}$")


def _run(argv, data=None):
    r = subprocess.run(argv, input=data, capture_output=True)
    if r.returncode != 0:
        raise HardwareError(f"{' '.join(map(str, argv))}: {r.stderr.decode(errors='replace')}")
    return r.stdout


def make_signer(key, cert, name=SIGNER_NAME):
    """A CA key (EC P-256, mode 0600) at `key` and its self-signed certificate
    at `cert`, valid for ten years from a day ago."""
    key, cert = Path(key), Path(cert)
    key.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix="ca.", dir=key.parent)
    os.close(fd)
    try:
        _run([openssl(), "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-out", tmp])
        os.chmod(tmp, 0o600)
        os.replace(tmp, key)
    except BaseException:
        os.unlink(tmp)
        raise
    pem = _run([openssl(), "req", "-x509", "-new", "-key", str(key), "-subj", f"/CN={name}",
                "-days", "3650", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign"])
    replace_file(cert, pem)
    return key, cert


def ensure_signer(root):
    """The board's signer: kept when its key and trust anchor are there, else made."""
    root = Path(root)
    key, cert = root / CA_KEY, root / TRUST_ANCHOR
    os.makedirs(root / KEY_DIR, mode=0o700, exist_ok=True)
    os.chmod(root / KEY_DIR.parent, 0o700)
    os.chmod(root / KEY_DIR, 0o700)
    if not (key.is_file() and cert.is_file()):
        make_signer(key, cert)
    os.chmod(key, 0o600)
    return key, cert


def _subject_value(text):
    return re.sub(r"([/\\+=,])", r"\\\1", text)


def _stamp(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y%m%d%H%M%SZ")


def issue(root, capabilities, serial, mac, not_before, not_after, signer=None):
    """A certificate (PEM bytes) granting `capabilities` to the board with
    `serial` and `mac` from `not_before` to `not_after` (aware datetimes),
    issued by `signer` ((key, cert) paths; the board's by default)."""
    caps = list(capabilities)
    if not caps or not all(_CAPABILITY.match(c) for c in caps):
        raise HardwareError(f"capabilities {caps!r}: 1 to 63 of [A-Za-z0-9_.-] each")
    if not _MAC.match(mac or ""):
        raise HardwareError(f"MAC address {mac!r} is not six hexadecimal bytes")
    if not serial:
        raise HardwareError("the serial number is empty")
    if not_after <= not_before:
        raise HardwareError(f"the validity ends ({not_after}) before it starts ({not_before})")
    key, cert = signer or ensure_signer(root)
    with tempfile.TemporaryDirectory(prefix="debugcap-") as d:
        d = Path(d)
        (d / "index.txt").write_text("")
        (d / "serial").write_text(f"{int.from_bytes(os.urandom(8), 'big') | 1:016x}\n")
        (d / "ca.cnf").write_text(
            "[ca]\ndefault_ca = signer\n"
            f"[signer]\ndatabase = {d / 'index.txt'}\nnew_certs_dir = {d}\n"
            f"serial = {d / 'serial'}\n"
            "default_md = sha256\npolicy = anything\nunique_subject = no\nemail_in_dn = no\n"
            "[anything]\ncommonName = optional\nserialNumber = optional\n"
            "[grant]\nbasicConstraints = critical,CA:FALSE\n"
            f"{OID_MAC} = ASN1:UTF8String:{mac}\n"
            f"{OID_CAPABILITIES} = ASN1:UTF8String:{','.join(caps)}\n")
        _run([openssl(), "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
              "-out", str(d / "grant.key")])
        _run([openssl(), "req", "-new", "-key", str(d / "grant.key"), "-out", str(d / "grant.csr"),
              "-subj", f"/CN=debug capability/serialNumber={_subject_value(serial)}"])
        _run([openssl(), "ca", "-batch", "-notext", "-config", str(d / "ca.cnf"),
              "-cert", str(cert), "-keyfile", str(key), "-in", str(d / "grant.csr"),
              "-out", str(d / "grant.pem"), "-extensions", "grant",
              "-startdate", _stamp(not_before), "-enddate", _stamp(not_after)])
        return (d / "grant.pem").read_bytes()


def tamper(pem, needle):
    """The certificate with one byte of `needle` (bytes inside its signed
    part, the serial number say) changed: its signature no longer holds."""
    body = b"".join(l for l in pem.splitlines() if l and not l.startswith(b"-----"))
    der = bytearray(base64.b64decode(body))
    at = bytes(der).find(needle)
    if at < 0:
        raise HardwareError(f"{needle!r} is not in the certificate")
    der[at + len(needle) - 1] ^= 0x01
    text = base64.encodebytes(bytes(der)).replace(b"\n", b"")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return b"-----BEGIN CERTIFICATE-----\n" + b"\n".join(lines) + b"\n-----END CERTIFICATE-----\n"


def last_request(root):
    """The library's last unblock request (a dict), or None."""
    try:
        with open(Path(root) / STORE / "request.json") as f:
            request = json.load(f)
    except (FileNotFoundError, ValueError):
        return None
    return request if isinstance(request, dict) else None


def _parse_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)


def issue_for_request(root, capability, expired=False, serial=None, mac=None):
    """A grant of `capability` for the board's last unblock request: its
    serial number, MAC address and window (`expired`: a window that ended
    yesterday; `serial`, `mac`: another board's). Returns (pem, what)."""
    request = last_request(root)
    if request is None and (serial is None or mac is None):
        raise HardwareError("the board has made no unblock request yet (call "
                            "debugCapUnblockReq first, or give --serial and --mac)")
    serial = serial if serial is not None else request.get("serviceTag", "")
    mac = mac if mac is not None else request.get("macAddress", "")
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    if expired or request is None:
        start = now - datetime.timedelta(days=30) if expired else now - datetime.timedelta(hours=1)
        end = now - datetime.timedelta(days=1) if expired else now + datetime.timedelta(days=30)
    else:
        try:
            start, end = _parse_time(request["start"]), _parse_time(request["end"])
        except (KeyError, TypeError, ValueError):
            raise HardwareError("the board's unblock request has no readable window") from None
    pem = issue(root, [capability], serial, mac, start, end)
    return pem, (f"{capability} for {serial} {mac}, valid "
                 f"{start:%Y-%m-%d %H:%M:%S} to {end:%Y-%m-%d %H:%M:%S} UTC")


def describe(pem):
    """(serial, mac, [capabilities], not_before, not_after) of a grant, from
    the openssl command line; None for what it cannot read."""
    r = subprocess.run([openssl(), "x509", "-noout", "-text"], input=pem, capture_output=True)
    if r.returncode != 0:
        return None
    text = r.stdout.decode(errors="replace")
    serial = re.search(r"Subject:.*serialNumber = ([^,\n]+)", text)
    start = re.search(r"Not Before: (.+)", text)
    end = re.search(r"Not After : (.+)", text)

    def extension(oid):
        m = re.search(re.escape(oid) + r":\s*\n\s*(.*)", text)
        return m.group(1)[2:].strip() if m else None
    mac, caps = extension(OID_MAC), extension(OID_CAPABILITIES)
    if not (serial and start and end and mac and caps):
        return None
    return (serial.group(1).strip(), mac, caps.split(","), start.group(1).strip(),
            end.group(1).strip())


def kept(root):
    """The certificates the library keeps: (file name, description or None)."""
    store = Path(root) / STORE
    try:
        names = sorted(p.name for p in store.iterdir() if p.suffix == ".pem")
    except FileNotFoundError:
        return []
    return [(n, describe((store / n).read_bytes())) for n in names]


def transfer_files(root):
    try:
        return sorted(p.name for p in (Path(root) / TRANSFER).iterdir() if p.is_file())
    except FileNotFoundError:
        return []


def calls(root):
    """The library's recorded calls (dicts), oldest first."""
    try:
        with open(state_path(root, "unlockcert", "calls.jsonl")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    out = []
    for line in lines:
        try:
            out.append(json.loads(line))
        except ValueError:
            continue
    return out


def results(root):
    try:
        with open(state_path(root, "unlockcert", "results.json")) as f:
            found = json.load(f)
    except (FileNotFoundError, ValueError):
        return {}
    return found if isinstance(found, dict) else {}


def set_result(root, call, code):
    """Makes the library's `call` (a short name of CALLS) return `code`
    without doing anything; code None lets it work again."""
    if call not in CALLS:
        raise HardwareError(f"call {call!r} is not one of {', '.join(CALLS)}")
    found = results(root)
    if code is None:
        found.pop(CALLS[call], None)
    else:
        found[CALLS[call]] = number(code, -2**31, 2**31 - 1, "result")
    replace_file(state_path(root, "unlockcert", "results.json"),
                 (json.dumps(found, sort_keys=True) + "\n").encode())


def fingerprint(pem):
    body = b"".join(l for l in pem.splitlines() if l and not l.startswith(b"-----"))
    return hashlib.sha256(base64.b64decode(body)).hexdigest()


def show(root):
    root = Path(root)
    lines = []
    anchor = root / TRUST_ANCHOR
    if anchor.is_file():
        lines.append(f"signer: {SIGNER_NAME}, trust anchor /{TRUST_ANCHOR} "
                     f"(sha256 {fingerprint(anchor.read_bytes())[:16]})")
    else:
        lines.append(f"signer: none (no /{TRUST_ANCHOR})")
    request = last_request(root)
    if request is None:
        lines.append("last unblock request: none")
    else:
        lines.append(f"last unblock request: {request.get('serviceTag')} "
                     f"{request.get('macAddress')}, {request.get('start')} to "
                     f"{request.get('end')}, text {request.get('request')!r}")
    lines.append(f"transfer directory /{TRANSFER}: {', '.join(transfer_files(root)) or 'empty'}")
    grants = kept(root)
    lines.append(f"kept certificates: {len(grants)}")
    for name, what in grants:
        if what is None:
            lines.append(f"  {name}: unreadable")
        else:
            serial, mac, caps, start, end = what
            lines.append(f"  {name}: {','.join(caps)} for {serial} {mac}, {start} to {end}")
    forced = results(root)
    lines.append("forced results: " + (", ".join(f"{k}={v}" for k, v in sorted(forced.items()))
                                       or "none"))
    recorded = calls(root)
    lines.append(f"calls: {len(recorded)}")
    for c in recorded[-10:]:
        detail = c.get("capability") or c.get("name") or c.get("serviceTag")
        words = [str(c.get("call"))] + ([str(detail)] if detail else [])
        lines.append(f"  {' '.join(words)} -> {c.get('result')}")
    return lines
