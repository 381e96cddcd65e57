"""servicegate on a board: the release type of /etc/fw_ver, the unblock
request with its dates and this board's identity (the configuration
manager's serial number, the network's MAC address), the certificate
procedure with the board's signer (`bmcsim debugcap`) and TFTP server
(`bmcsim tftp`), the revokes, the transfers' names and servers, and the
methods refused to nobody."""

import os

import pytest

from harness import bmcsim
from boardsim.fakes import network
from boardsim.hw import debugcap, tftp

KQD = ("xyz.openbmc_project.DebugCap.Kqd", "/xyz/openbmc_project/debugcap/kqd",
       "xyz.openbmc_project.DebugCap.Kqd")
IMAGE_TYPE = "xyz.openbmc_project.DebugCap.ImageType"
BASEBOARD = ("/xyz/openbmc_project/inventory/system/board/Baseboard_FRU",
             "xyz.openbmc_project.Inventory.Decorator.Asset")
SERIAL, MAC = "SIM0000001", network.DEFAULT_MAC
HOST = tftp.DEFAULT_HOST
SIGNATURES = {"debugCapUnblockReq": "sssuuu", "certUploaded": "s", "invokeCapability": "s",
              "revokeCertificate": "s", "tftpGet": "ss", "tftpPut": "ss"}


def call(client, member, *args):
    return int(client.call(*KQD, member, SIGNATURES[member], args))


def unblock(client, start="2025-01-01", end="2025-01-31", text="ticket 42"):
    return call(client, "debugCapUnblockReq", text, start, end, 1, 2, 3)


def transfer(board, name=""):
    return board.root / debugcap.TRANSFER / name


def library_calls(board, name):
    return [c for c in debugcap.calls(board.root) if c["call"] == name]


@pytest.fixture
def gate(board, fakes, daemon):
    d = daemon("servicegate")
    d.wait_name(KQD[0])
    return d


def fetch(board, client, gate, name, cleaned=None):
    """tftpGet of `name` from the board's server, once it has landed (as
    `cleaned`, the name cleaned of its directories)."""
    assert call(client, "tftpGet", name, HOST) == 0
    gate.wait_output(f"TFTP get of {cleaned or name} from {HOST} done\n", "stderr")
    return transfer(board, cleaned or name)


def kept_grant(board, client, gate, capability):
    """A grant of `capability` taken through the whole procedure."""
    assert unblock(client, "2020-01-01", "2099-12-31") == 0
    pem, _ = debugcap.issue_for_request(board.root, capability)
    tftp.put(board.root, HOST, f"{capability}.pem", pem)
    fetch(board, client, gate, f"{capability}.pem")
    assert call(client, "certUploaded", f"{capability}.pem") == 0
    return pem


def test_the_release_type_is_read_once_at_start(board, fakes, daemon, dbus_client):
    fw_ver = board.root / "etc" / "fw_ver"
    for content, release in [(None, "unknown"),
                             ("Firmware Version: 0.1.0\nRelease Type: arev\n", "arev"),
                             ("Release Type: arev, then xrev\n", "xrev"),
                             ("Release Type: develop\n", "unknown")]:
        if content is None:
            fw_ver.unlink()
        else:
            fw_ver.write_text(content)
        d = daemon("servicegate")
        d.wait_name(KQD[0])
        assert dbus_client.get(KQD[0], KQD[1], IMAGE_TYPE, "type") == release
        d.wait_output(f"Release Type {release}\n", "stderr")
        # A change of the file is seen at the next start only.
        fw_ver.write_text("Release Type: xrev\n")
        assert dbus_client.get(KQD[0], KQD[1], IMAGE_TYPE, "type") == release
        assert d.stop().status == 0


def test_an_unblock_request_carries_the_window_and_this_boards_identity(board, gate,
                                                                        dbus_client, fakes):
    assert unblock(dbus_client) == 0
    request = debugcap.last_request(board.root)
    assert request == {"request": "ticket 42", "start": "2025-01-01T00:00:01Z",
                       "end": "2025-01-31T23:00:01Z", "values": [1, 2, 3],
                       "serviceTag": SERIAL, "macAddress": MAC}
    assert (transfer(board, debugcap.REQUEST_FILE)).is_file()
    gate.wait_output(f"serviceTag = {SERIAL}\nMacAddress = {MAC}\n", "stderr")
    # An end before the start goes to the library as it is.
    assert unblock(dbus_client, "2025-03-01", "2025-02-01") == 0
    assert debugcap.last_request(board.root)["end"] == "2025-02-01T23:00:01Z"

    reads = len(fakes.entitymanager.calls("Get")) + len(fakes.network.calls("Get"))
    for start, end, log in [("2024-02-30", "2025-01-31", "ERROR: Start Date check failed\n"),
                            ("2025-01-01 12-00-00", "2025-01-31",
                             "ERROR: Start Date check failed\n"),
                            ("01/01/2025", "2025-01-31", "ERROR: Start Date check failed\n"),
                            ("", "2025-01-31", "ERROR: Start Date check failed\n"),
                            ("2025-01-01", "2025-1-31", "ERROR: End Date check failed\n"),
                            ("2025-01-01", "2023-02-29", "ERROR: End Date check failed\n")]:
        before = gate.stderr().count(log)
        assert unblock(dbus_client, start, end) == 18, (start, end)
        assert gate.stderr().count(log) == before + 1
    # Neither the board's identity was read nor the library called.
    assert len(fakes.entitymanager.calls("Get")) + len(fakes.network.calls("Get")) == reads
    assert len(library_calls(board, "unlockcert_unblock")) == 2
    assert unblock(dbus_client, text="x" * 128) == 2
    assert len(library_calls(board, "unlockcert_unblock")) == 2


def test_an_identity_that_does_not_fit_whole_is_refused(board, gate, dbus_client, fakes):
    def set_mac(value, signature="s"):
        dbus_client.set(network.BUS_NAME, network.PATH, network.INTERFACE, "MACAddress", value,
                        signature)

    cases = [
        (lambda: fakes.entitymanager.set(*BASEBOARD, "SerialNumber", ""), 2,
         "ERROR: Service tag check failed []\n"),
        (lambda: fakes.entitymanager.set(*BASEBOARD, "SerialNumber", "S" * 32), 2,
         f"ERROR: Service tag check failed [{'S' * 32}]\n"),
        (lambda: fakes.entitymanager.set(*BASEBOARD, "SerialNumber", "S" * 31), 0,
         f"serviceTag = {'S' * 31}\n"),
        (lambda: fakes.entitymanager.fail("Get", count=1), 2,
         "getSerialNumTag :Error making DBus call: failure requested by the test \n"),
        (lambda: set_mac("02:bc:5a:00:00"), 2, "ERROR: MAC address check failed [02:bc:5a:00:00]\n"),
        (lambda: set_mac("02:bc:5a:00:00:01:ff"), 2,
         "ERROR: MAC address check failed [02:bc:5a:00:00:01:ff]\n"),
        (lambda: set_mac(7, "u"), 2, "ERROR: MAC address check failed []\n"),
        (lambda: fakes.network.fail("Get", count=1), 2,
         "getMacAddress :Error making DBus call: failure requested by the test \n"),
        (lambda: set_mac("02:BC:5A:00:00:09"), 0, "MacAddress = 02:BC:5A:00:00:09\n"),
    ]
    for change, result, log in cases:
        fakes.entitymanager.set(*BASEBOARD, "SerialNumber", SERIAL)
        set_mac(MAC)
        change()
        before = gate.stderr().count(log)
        assert unblock(dbus_client) == result, log
        assert gate.stderr().count(log) == before + 1, log
    requests = library_calls(board, "unlockcert_unblock")
    assert [(r["serviceTag"], r["macAddress"]) for r in requests] == [
        ("S" * 31, MAC), (SERIAL, "02:BC:5A:00:00:09")]


def test_a_certificate_through_the_whole_procedure_grants_until_revoked(board, gate,
                                                                       dbus_client):
    today = "2020-01-01"
    assert unblock(dbus_client, today, "2099-12-31") == 0
    assert call(dbus_client, "tftpPut", debugcap.REQUEST_FILE, HOST) == 0
    gate.wait_output(f"TFTP put of {debugcap.REQUEST_FILE} to {HOST} done\n", "stderr")
    assert b'"serviceTag": "SIM0000001"' in tftp.get(board.root, HOST, debugcap.REQUEST_FILE)

    shown = bmcsim(board, "debugcap", "issue", "rootshellash")
    assert shown.startswith(f"issued rootshellash.pem on TFTP server {HOST}: rootshellash for "
                            f"{SERIAL} {MAC}, valid 2020-01-01 00:00:01 to 2099-12-31 23:00:01")
    assert call(dbus_client, "invokeCapability", "rootshellash") == 11
    fetch(board, dbus_client, gate, "rootshellash.pem")
    assert call(dbus_client, "certUploaded", "rootshellash.pem") == 0
    assert not transfer(board, "rootshellash.pem").exists()
    assert call(dbus_client, "invokeCapability", "rootshellash") == 0
    assert library_calls(board, "unlockcert_invoke")[-1]["result"] == 0

    # One that expired is refused, one for another board too.
    bmcsim(board, "debugcap", "issue", "Arev2Xrev", "--expired", "--name", "old.pem")
    fetch(board, dbus_client, gate, "old.pem")
    assert call(dbus_client, "certUploaded", "old.pem") == 9
    bmcsim(board, "debugcap", "issue", "Arev2Xrev", "--serial", "OTHER", "--mac", MAC,
           "--name", "other.pem")
    fetch(board, dbus_client, gate, "other.pem")
    assert call(dbus_client, "certUploaded", "other.pem") == 10
    assert call(dbus_client, "invokeCapability", "Arev2Xrev") == 11

    assert call(dbus_client, "revokeCertificate", "ROOTSHELLASH") == 0
    assert call(dbus_client, "invokeCapability", "rootshellash") == 11
    assert call(dbus_client, "revokeCertificate", "rootshellash") == 11


def test_a_revoke_of_another_name_revokes_nothing_and_says_so(board, gate, dbus_client):
    kept_grant(board, dbus_client, gate, "Arev2Xrev")
    for name in ("root", "", "Arev2Xrev "):
        assert call(dbus_client, "revokeCertificate", name) == 2
        gate.wait_output(f"KQD revoke failed, invalid KQD cert type[0] specified.\n"
                         f"KQD debugCapName type[{name}] specified.\n"
                         "KQD revoke KQD cert type[Arev2Xrev] specified.\n"
                         "KQD revoke KQD cert type[rootshellash] specified.\n", "stderr")
    assert [c["call"] for c in debugcap.calls(board.root) if "revoke" in c["call"]] == []
    assert len(debugcap.kept(board.root)) == 1
    assert call(dbus_client, "revokeCertificate", "arev2xrev") == 0
    assert debugcap.kept(board.root) == []


def test_transfers_take_plain_names_and_addresses_and_never_follow_a_link(board, gate,
                                                                          dbus_client):
    tftp.put(board.root, HOST, "etcpasswd", b"remote\n")
    fetched = fetch(board, dbus_client, gate, "../../etc/passwd", "etcpasswd")
    assert fetched.read_bytes() == b"remote\n"
    assert not (board.root / "etc" / "passwd").exists()
    local = tftp.calls(board.root)[-1]
    assert local[0] == "/usr/bin/tftp" and local[3:] == ["-r", "etcpasswd", "-g", HOST]
    assert local[2].startswith(str(transfer(board, ".get-"))) and local[2].endswith("/etcpasswd")

    for member, name, server, log in [
            ("tftpGet", "/./../", HOST, "Filename or TFTP server address is empty\n"),
            ("tftpPut", "cert.pem", "", "Filename or TFTP server address is empty\n"),
            ("tftpGet", "-x", HOST, "Filename or TFTP server address is invalid\n"),
            ("tftpGet", "cert.pem", "-c", "Filename or TFTP server address is invalid\n"),
            ("tftpGet", "cert.pem", "host name", "Filename or TFTP server address is invalid\n"),
            ("tftpPut", "x" * 65, HOST, "Filename or TFTP server address is invalid\n")]:
        before = gate.stderr().count(log)
        assert call(dbus_client, member, name, server) == 2, (name, server)
        assert gate.stderr().count(log) == before + 1
    assert len(tftp.calls(board.root)) == 1

    # A link planted in the transfer directory: a get replaces it, a put
    # refuses it.
    secret = board.root / "etc" / "secret"
    secret.write_text("keep me\n")
    os.symlink(secret, transfer(board, "cert.pem"))
    assert call(dbus_client, "tftpPut", "cert.pem", HOST) == 2
    gate.wait_output("TFTP put: cert.pem is not a regular file of ", "stderr")
    tftp.put(board.root, HOST, "cert.pem", b"certificate\n")
    fetch(board, dbus_client, gate, "cert.pem")
    assert not transfer(board, "cert.pem").is_symlink()
    assert secret.read_text() == "keep me\n"
    assert sorted(p.name for p in transfer(board).iterdir()) == ["cert.pem", "etcpasswd"]

    # A server that does not answer: the caller is answered at once, the
    # outcome is logged when the client gives up.
    assert call(dbus_client, "tftpPut", "cert.pem", "198.51.100.7") == 0
    gate.wait_output("TFTP put of cert.pem to 198.51.100.7 failed: exit status 1\n", "stderr")


def test_the_bus_refuses_nobody_every_method(board, gate, nobody):
    for member, signature in SIGNATURES.items():
        args = ("x",) * len(signature) if "u" not in signature else \
            ("x", "2025-01-01", "2025-01-31", 1, 2, 3)
        r = nobody.call(*KQD, member, signature, args)
        assert r.error == "org.freedesktop.DBus.Error.AccessDenied", (member, r)
        assert (r.message or "").startswith("Rejected send message"), (member, r)
    assert nobody.call(KQD[0], KQD[1], "org.freedesktop.DBus.Properties", "Get", "ss",
                       (IMAGE_TYPE, "type")).value == "arev"


class TestNobodyPastTheBus:
    @pytest.fixture
    def extra_bus_policies(self):
        return [f'<policy context="default"><allow send_destination="{KQD[0]}"/></policy>']

    def test_the_daemon_refuses_nobody_itself(self, board, gate, nobody):
        for member, args in [("debugCapUnblockReq", ("x", "2025-01-01", "2025-01-31", 1, 2, 3)),
                             ("certUploaded", ("a.pem",)), ("invokeCapability", ("rootshellash",)),
                             ("revokeCertificate", ("rootshellash",)),
                             ("tftpGet", ("a.pem", HOST)), ("tftpPut", ("a.pem", HOST))]:
            r = nobody.call(*KQD, member, SIGNATURES[member], args)
            assert r.error == "org.freedesktop.DBus.Error.AccessDenied", (member, r)
            assert not (r.message or "").startswith("Rejected send message"), (member, r)
        assert debugcap.calls(board.root) == []
        assert tftp.calls(board.root) == []
