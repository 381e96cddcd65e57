"""The board's processes (boardsim.procs): a process has ended only once
every thread of it has, so `bmcsim down` never returns while one still
runs."""

import shutil
import subprocess
import time

import pytest

from boardsim import procs
from harness import wait_until

# Its first thread ends at once, the second one a while later: until then
# the first shows as a zombie, but the process still runs.
LINGERING = r"""
#include <pthread.h>
#include <unistd.h>
static void* linger(void* arg) { (void)arg; usleep(1500 * 1000); return 0; }
int main(void) {
    pthread_t t;
    pthread_create(&t, 0, linger, 0);
    pthread_exit(0);
}
"""


@pytest.fixture
def lingering(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler")
    source = tmp_path / "linger.c"
    source.write_text(LINGERING)
    exe = tmp_path / "linger"
    subprocess.run([cc, "-pthread", "-o", str(exe), str(source)], check=True)
    return exe


def test_a_process_whose_first_thread_ended_still_runs(lingering, tmp_path):
    proc = procs.start("linger", "fake", [str(lingering)], {}, tmp_path / "linger.log",
                       tmp_path / "pids")
    wait_until(lambda: procs._stat(proc.pid)[0] == "Z", message="its first thread to end")
    assert procs.alive(proc.pid) and proc.running()
    assert proc.pid in procs.live_groups() and procs.group_members(proc.pid) == [proc.pid]
    procs.stop_all([proc], timeout=10)          # SIGTERM ends both threads
    assert not procs.alive(proc.pid)
    assert proc.popen.returncode is not None


def test_waiting_for_a_group_ends_with_its_last_thread(lingering, tmp_path):
    proc = procs.start("linger", "fake", [str(lingering)], {}, tmp_path / "linger.log",
                       tmp_path / "pids")
    wait_until(lambda: procs._stat(proc.pid)[0] == "Z", message="its first thread to end")
    assert procs._wait_groups([proc], time.monotonic() + 30) == []
    # The kernel hands the status over only once the whole process ended.
    assert proc.popen.poll() == 0
