"""sidebus_tool and sidebus_tool_c on a board root: Get Device ID to the
sample board's node manager over the simulated IPMB link, a link that does
not answer (bmcsim nodemgr absent), and requests from the other side (bmcsim
ipmb request) answered by their handlers."""

import harness
from harness import run_tool
from boardsim.hw import ipmb

REQUEST_C = ("\n IPMB Request \n    netFn :0x6, RequestLUN :0, Command :0x1, "
             "Request Length :0x0")
DEVICE_ID = "0x50, 0x1, 0x4, 0x10, 0x2, 0x21, 0x57, 0x1, 0x0, 0xb, 0xb, 0x4, 0x10, 0x0, 0x0"
RESPONSE = ("\n IPMB Response \n    Status :0x0, ccode :0x0, Response Length :0xf, "
            "Response Data :" + DEVICE_ID + "\n")
REQUEST = ("\n IPMB Request \n    netFn :0x6, RequestLUN :0x0, Command :0x1, "
           "Request Length :0x0")


def listening(board, pid):
    harness.wait_until(lambda: pid in ipmb.clients(board.root),
                       message=f"pid {pid} listening on the IPMB link")


def test_once_with_an_answer_and_without(board):
    done = run_tool(board, "sidebus_tool_c")
    assert done.returncode == 0
    assert done.stdout == "\n OpenBMC IPMB Initialzation Done!" + REQUEST_C + RESPONSE

    harness.bmcsim(board, "nodemgr", "absent")
    done = run_tool(board, "sidebus_tool_c")
    assert done.returncode == 1
    assert done.stdout == ("\n OpenBMC IPMB Initialzation Done!" + REQUEST_C +
                           "\nIPMB request/response failed : 0x1\n")


def test_again_and_again_until_killed(board, daemon):
    tool = daemon("sidebus_tool")
    tool.wait_output(RESPONSE, stream="stdout", count=3)
    assert tool.stdout().startswith("\n OpenBMC IPMB :Initialzation Done!" + REQUEST + RESPONSE)

    # A link that stops answering: the failure again and again.
    harness.bmcsim(board, "nodemgr", "absent")
    tool.wait_output("\nIPMB request/response failed : 0x1", stream="stdout", count=3)
    assert tool.running()
    tool.stop()


def test_requests_from_the_other_side(board, daemon):
    # sidebus_tool answers in its stream style while it sends.
    tool = daemon("sidebus_tool")
    listening(board, tool.pid)
    out = harness.bmcsim(board, "ipmb", "request", "6", "1", "--wait")
    assert out.startswith(f"request 1 to pid {tool.pid}\n")
    tool.wait_output("\n Status 0\n", stream="stdout")
    harness.bmcsim(board, "ipmb", "request", "0x2e", "0x40", "0102", "--wait")
    tool.wait_output("\n Status 0\n", stream="stdout", count=2)
    handled = ipmb.read_calls(board.root, "handler")
    assert [(c["seq"], c["netfn"], c["cmd"], c["data"], c["answered"]) for c in handled] == [
        (1, 6, 1, "", True), (2, 0x2E, 0x40, "0102", True)]
    assert [c["result"] for c in ipmb.read_calls(board.root, "obmc_NMSendResponse")] == [0, 0]
    tool.stop()
    assert ipmb.clients(board.root) == []

    # sidebus_tool_c in its printf style, while its own request waits.
    harness.bmcsim(board, "ipmb", "hold")
    tool = daemon("sidebus_tool_c", expect_exit=True)
    listening(board, tool.pid)
    harness.bmcsim(board, "ipmb", "request", "6", "1", "--wait")
    tool.wait_output("\n status 0", stream="stdout")
    harness.bmcsim(board, "ipmb", "release")
    result = tool.wait_exit()
    assert result.status == 0
    assert result.stdout.endswith(RESPONSE)
    assert "\n status 0" in result.stdout
