"""The power library and node-manager stand-ins read what `bmcsim power` and
`bmcsim nodemgr` write, and `bmcsim power` shows what the library did."""

import ctypes
import json
import time

import pytest

from boardsim.hw import power, shm


def test_generation_and_presence_follow_the_settings(root, powerpelma, bmcsim):
    assert powerpelma.Quor_get_generation() == 5
    status, out, _ = bmcsim("power", root, "--generation", 4, "--presence", "1,0,3",
                            "--presence", "5=9", "--bios-post-done", 0)
    assert status == 0
    assert "generation 4" in out and "presence 0=1 1=0 2=3 3=0 4=0 5=9" in out
    assert powerpelma.Quor_get_generation() == 4
    assert powerpelma.isBIOSdonePOST() == 0
    powerpelma.ReadPsuData(None)
    assert [shm.read(root, 3, 416 + 796 * i, 1)[0] for i in range(6)] == [1, 0, 3, 0, 0, 9]


def test_injected_failures_are_answered_and_recorded(root, powerpelma, bmcsim):
    assert bmcsim("power", root, "--fail", "checkPSUDiscovery", "--fail",
                  "ZUB_VirtualAcCycleReq_IPCProv=7", "--fail", "init_rbw_table")[0] == 0
    assert powerpelma.checkPSUDiscovery() == -1
    assert powerpelma.ZUB_VirtualAcCycleReq_IPCProv() == 7
    assert powerpelma.init_rbw_table() == 0
    assert bmcsim("power", root, "--no-fail", "checkPSUDiscovery")[0] == 0
    assert powerpelma.checkPSUDiscovery() == 0
    request = ctypes.create_string_buffer(bytes([4, 3, 2, 1, 0xAB, 0, 0, 0]), 8)
    assert powerpelma.Defer_QuorPowerMERecovery_IPCProv(1, request, 0, 0) == 0

    status, out, _ = bmcsim("power", root, "--calls")
    calls = [json.loads(line) for line in out.splitlines()]
    assert [c["call"] for c in calls] == ["checkPSUDiscovery", "ZUB_VirtualAcCycleReq_IPCProv",
                                          "init_rbw_table", "checkPSUDiscovery",
                                          "Defer_QuorPowerMERecovery_IPCProv"]
    assert calls[-1]["request"] == "04030201ab000000"
    assert bmcsim("power", root, "--clear-failures", "--clear-calls")[0] == 0
    assert power.read_calls(root) == [] and powerpelma.init_rbw_table() == 1


@pytest.mark.parametrize("args,message", [
    (("--fail", "NoSuchCall"), "no injectable call"),
    (("--presence", "6=1"), "PSU slot"),
    (("--presence", "1=256"), "presence"),
    (("--update-steps", "10,x"), "not a list of numbers"),
    (("--generation", "-1"), "generation"),
])
def test_bad_settings_are_refused_with_a_message(root, bmcsim, args, message):
    status, _, err = bmcsim("power", root, *args)
    assert status == 1 and message in err


def test_update_settings_reach_the_library(root, bmcsim):
    assert bmcsim("power", root, "--update-mode", "thread", "--update-steps", "10,300",
                  "--update-status", 3, "--hold")[0] == 0
    update = power.read_settings(root)["update"]
    assert update == {"mode": "thread", "steps": [10, 300], "status": 3, "hold": 1}
    status, out, _ = bmcsim("power", root, "--release")
    assert "update mode thread, steps 10,300, status 3, result 0" in out and "held" not in out


@pytest.mark.parametrize("arg,offset", [("+200", 200 * 86400), ("-1.5", -129600), ("+0", 0)])
def test_node_manager_clock_from_days(root, mgmtengine, bmcsim, arg, offset):
    assert bmcsim("nodemgr", root, arg)[0] == 0
    before = int(time.time())
    clock = mgmtengine.QuorNodeMgrGetTimeObmc()
    after = int(time.time())
    assert mgmtengine.isNMavailable() == 1
    assert before + offset <= clock <= after + offset


def test_node_manager_absent_and_at_an_epoch(root, mgmtengine, bmcsim):
    assert mgmtengine.isNMavailable() == 0
    assert mgmtengine.QuorNodeMgrGetTimeObmc() == 0
    assert bmcsim("nodemgr", root, "4000000000")[0] == 0
    assert 4000000000 <= mgmtengine.QuorNodeMgrGetTimeObmc() <= 4000000002
    status, out, _ = bmcsim("nodemgr", root, "absent")
    assert status == 0 and "absent" in out
    status, _, err = bmcsim("nodemgr", root, "soon")
    assert status == 1 and "not a number" in err
    assert mgmtengine.isNMavailable() == 0
