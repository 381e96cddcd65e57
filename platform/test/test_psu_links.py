"""The PSU slots, the PMBus library and the IPMB link as `bmcsim power`,
`bmcsim nodemgr` and `bmcsim ipmb` set them and show them."""

import ctypes
import threading

from boardsim.hw import ipmb, power


def test_the_slot_mask_is_shared_with_bmcsim(root, powerpelma, bmcsim):
    state = ctypes.c_uint16(0)
    assert powerpelma.psu_group_control_read(ctypes.byref(state)) == 0
    assert state.value == 0x3F                        # every slot enabled at first
    assert bmcsim("power", root, "--slots", "0x5")[0] == 0
    assert powerpelma.psu_group_control_read(ctypes.byref(state)) == 0 and state.value == 5
    assert powerpelma.power_enable_PSU_slot(1) == 0
    assert powerpelma.power_disable_PSU_slot(0) == 0
    assert powerpelma.power_enable_PSU_slot(16) == -1
    status, out, _ = bmcsim("power", root)
    assert status == 0 and "PSU slots enabled 0x0006" in out
    assert bmcsim("power", root, "--fail", "psu_group_control_read")[0] == 0
    assert powerpelma.psu_group_control_read(ctypes.byref(state)) == -1
    calls = [c["call"] for c in power.read_calls(root)]
    assert calls.count("psu_group_control_read") == 3
    assert power.read_calls(root, "power_enable_PSU_slot")[-1] == {
        "call": "power_enable_PSU_slot", "slot": 16, "result": -1}
    status, _, err = bmcsim("power", root, "--slots", "0x10000")
    assert status == 1 and "slot mask" in err


def test_pmbus_replies_are_set_by_bmcsim(root, pmbuspelma, bmcsim):
    assert bmcsim("power", root, "--presence", "1,0,1", "--pmbus", 0, "0xda=41424344",
                  "--pmbus", 2, "1=7f")[0] == 0
    assert pmbuspelma(0, 0xDA, 4) == (0, b"ABCD")
    assert pmbuspelma(0, 0xDA, 6) == (0, b"ABCD\xff\xff")
    assert pmbuspelma(2, 0x01, 1) == (0, b"\x7f")
    assert pmbuspelma(1, 0xDA, 1)[0] == 2            # not present
    status, out, _ = bmcsim("power", root)
    assert "PMBus PSU 0: 0xda=41424344" in out and "PMBus PSU 2: 0x01=7f" in out
    assert bmcsim("power", root, "--pmbus", 0, "0xda=")[0] == 0
    assert pmbuspelma(0, 0xDA, 4)[0] == 3            # no longer answered
    for args, message in [(("0", "0xda=4"), "hex bytes"), (("6", "1=00"), "PSU"),
                          (("0", "0x100=00"), "PMBus command"), (("0", "da"), "CMD=HEX")]:
        status, _, err = bmcsim("power", root, "--pmbus", *args)
        assert status == 1 and message in err, args


def test_the_node_manager_answers_as_bmcsim_sets_it(root, sidebus, bmcsim):
    assert sidebus(6, 1)[0] == 1                      # no node manager
    assert bmcsim("nodemgr", root, "+0")[0] == 0
    status, cc, data = sidebus(6, 1)
    assert (status, cc, len(data)) == (0, 0, 15)
    assert sidebus(0x2E, 0x40) == (0, 0xC1, b"")
    assert bmcsim("nodemgr", root, "absent")[0] == 0
    assert sidebus(6, 1)[0] == 1

    # Held, a request waits for the release.
    assert bmcsim("nodemgr", root, "+0")[0] == 0
    assert "held" in bmcsim("ipmb", root, "hold")[1]
    done = []
    sender = threading.Thread(target=lambda: done.append(sidebus(6, 1)[0]))
    sender.start()
    sender.join(0.2)
    assert done == []
    assert "as its state says" in bmcsim("ipmb", root, "release")[1]
    sender.join(30)
    assert done == [0]


def test_a_request_with_nobody_listening_is_refused(root, bmcsim):
    status, _, err = bmcsim("ipmb", root, "request", 6, 1)
    assert status == 1 and "no program listens" in err
    status, out, _ = bmcsim("ipmb", root)
    assert "listening: none" in out
    assert ipmb.clients(root) == []
    for args in [("request", "0x40", 1), ("request", 6, "0x100"), ("request", 6, 1, "abc"),
                 ("request", 6), ("jump",)]:
        assert bmcsim("ipmb", root, *args)[0] == 1, args
