"""scrubsave as installed on the sample board, against the scripted file-save
service (`bmcsim tul`): a save, an append under the user's ticket, the
outcomes a poll can bring, a service that never finishes, and the requests
in the order the service received them."""

import os
import subprocess

import pytest

import harness
from harness import bmcsim, bmcsim_run


@pytest.fixture
def time_scale():
    # The 2 s polls take 20 ms, the 5 s pause before the final request 50 ms.
    return 0.01


def save(board, *args, timeout=120):
    return subprocess.run([str(board.program("scrubsave")), *args], env=board.env(),
                          capture_output=True, text=True, timeout=timeout, check=False)


def kinds(board):
    """The requests in order: the word before the first ':' of each line."""
    return [line.split(" ", 1)[1].split(":")[0].split(" ")[0]
            for line in bmcsim(board, "tul", "--calls").splitlines()]


def test_a_save_on_the_sample_board(board):
    bmcsim(board, "tul", "--polls", "2", "--ticket", "Case-0042")
    done = save(board, "/var/tmp/system.json")
    assert (done.returncode, done.stdout) == (0, "File information saved\n")
    assert kinds(board) == ["first", "second", "save", "poll", "poll", "poll", "final"]
    calls = bmcsim(board, "tul", "--calls").splitlines()
    assert calls[0] == ('1 first: code 1/1, 0x0000 0x0000, service "TulFS", operation '
                        '"FileSave", ticket "", status 0 -> 0; state 1, result 0, ticket '
                        '"Case-0042"')
    assert calls[2] == ('3 save under "Case-0042": mode 2 (replace), path "/var/tmp/system.json",'
                        ' associated ticket "" -> 2')
    assert calls[-1].startswith('7 final: code 3/0, 0xffff 0xffff, service "", operation "", '
                                'ticket "Case-0042"')
    saved = board.root / "run/bmcsim/tul/saved/Case-0042/system.json"
    assert saved.read_bytes() == (board.root / "var/tmp/system.json").read_bytes()
    assert "saved Case-0042/system.json" in bmcsim(board, "tul")


def test_append_under_the_users_ticket(board):
    for word in ("append", "APPEND"):
        done = save(board, word, "/var/tmp/inventory.json", "Mine_1")
        assert done.returncode == 0, done.stderr
    lines = bmcsim(board, "tul", "--calls").splitlines()
    assert 'ticket "Mine_1", status 0 -> 0' in lines[0]
    assert 'mode 1 (append), path "/var/tmp/inventory.json", associated ticket "Mine_1"' in lines[2]
    original = (board.root / "var/tmp/inventory.json").read_bytes()
    assert (board.root / "run/bmcsim/tul/saved/Mine_1/inventory.json").read_bytes() == original * 2


@pytest.mark.parametrize("script, requests", [
    (["--result", "failed"], ["first", "second", "save", "poll"]),
    (["--result", "3", "--state", "1", "--polls", "1"], ["first", "second", "save", "poll", "poll"]),
    (["--polls", "1", "--fail", "poll=4"], ["first", "second", "save", "poll"]),
])
def test_a_save_that_fails_ends_with_255_and_no_final_request(board, script, requests):
    bmcsim(board, "tul", *script)
    done = save(board, "/var/tmp/system.json")
    assert (done.returncode, done.stdout) == (255, "File not saved\n")
    assert kinds(board) == requests


def test_a_failing_call_ends_the_tool_with_its_result(board):
    for call, result in (("first", 17), ("second", 18), ("save", 19)):
        bmcsim(board, "tul", "--clear-failures", "--fail", f"{call}={result}", "--clear-calls")
        done = save(board, "/var/tmp/system.json")
        assert (done.returncode, done.stdout) == (result, ""), call
        assert kinds(board)[-1] == call


def test_a_service_that_never_finishes_is_polled_until_the_tool_is_stopped(board):
    bmcsim(board, "tul", "--polls", "1000000")
    proc = subprocess.Popen([str(board.program("scrubsave")), "/var/tmp/system.json"],
                            env=board.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        harness.wait_until(lambda: kinds(board).count("poll") >= 5, message="five polls")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    assert "final" not in kinds(board)


def test_refusals_before_any_request(board):
    done = save(board, "/var/tmp/system.json", "not a ticket")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.endswith("scrubsave: Improper associated ticket not a ticket\n")
    done = save(board, "/var/tmp/" + "p" * 300)
    assert done.returncode == 1 and "Usage" in done.stdout
    done = save(board, "/var/tmp/missing.json")
    assert (done.returncode, done.stdout) == (0, "")
    assert bmcsim(board, "tul", "--calls") == ""
    refused = bmcsim_run(board, "tul", "--fail", "nothing=1")
    assert refused.returncode == 1 and "no call 'nothing'" in refused.stderr


def test_a_link_or_a_fifo_is_not_handed_to_the_service(board):
    os.chmod(board.root / "var/tmp", 0o1777)
    secret = board.root / "etc/secret.json"
    secret.write_text("root only")
    os.chmod(secret, 0o600)
    os.symlink(secret, board.root / "var/tmp/planted.json")
    os.mkfifo(board.root / "var/tmp/fifo.json", 0o666)
    for name, error in (("/var/tmp/planted.json", "Too many levels of symbolic links"),
                        ("/var/tmp/fifo.json", "Invalid argument")):
        # A FIFO opened for reading would wait for a writer for ever.
        done = save(board, name, timeout=30)
        assert (done.returncode, done.stdout) == (0, "")
        assert done.stderr == f"File not accessible: {name} - error: {error}\n"
    assert kinds(board) == []
