"""scripts/install-deps against a stand-in apt-get: it waits, bounded and
saying so, while another package manager holds the package lock, and fails
at once on any other error."""

import os
import subprocess
import time
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "install-deps"

# Every package counts as missing; apt-get records its arguments and reports
# the lock as held on its first $LOCKED calls, or fails with $FAIL.
DPKG_QUERY = "#!/bin/sh\nexit 1\n"
APT_GET = """#!/bin/sh
echo "$*" >> "$CALLS"
n=$(wc -l < "$CALLS")
if [ "$n" -le "${LOCKED:-0}" ]; then
  echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
  exit 100
fi
if [ -n "${FAIL:-}" ]; then echo "E: $FAIL" >&2; exit 100; fi
exit 0
"""
WAITING = "another package manager holds the package lock; waiting for it (up to 3 s)"
GIVING_UP = "still holds the package lock after 3 s; giving up"


@pytest.fixture
def fake_apt(tmp_path):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", APT_GET)):
        (bindir / name).write_text(text)
        (bindir / name).chmod(0o755)
    calls = tmp_path / "calls"

    def run(**env):
        full = dict(os.environ, PATH=f"{bindir}:/usr/bin:/bin", CALLS=str(calls),
                    INSTALL_DEPS_LOCK_WAIT="3", INSTALL_DEPS_LOCK_POLL="0.2",
                    **{k: str(v) for k, v in env.items()})
        begin = time.monotonic()
        r = subprocess.run(["/bin/sh", str(SCRIPT)], env=full, capture_output=True, text=True,
                           timeout=120)
        lines = calls.read_text().splitlines() if calls.exists() else []
        return r, lines, time.monotonic() - begin

    return run


@pytest.mark.parametrize("locked, fail, status, said, tries", [
    (0, "", 0, [], 2),                              # update, install
    (3, "", 0, [WAITING], 5),                       # update waits for 3 held locks
    (10**6, "", 100, [WAITING, GIVING_UP], None),   # never released: gives up
    (0, "Unable to locate package meson", 100, [], 1),
], ids=["free", "held-then-free", "held-for-ever", "other-error"])
def test_waits_for_the_package_lock(fake_apt, locked, fail, status, said, tries):
    r, calls, took = fake_apt(LOCKED=locked, FAIL=fail)
    assert r.returncode == status, r.stderr
    for text in (WAITING, GIVING_UP):
        assert r.stderr.count(text) == (1 if text in said else 0), r.stderr
    if tries is not None:
        assert len(calls) == tries, calls
    assert all(c.startswith("-o DPkg::Lock::Timeout=") for c in calls)
    if GIVING_UP in said:
        assert took >= 3 and len(calls) > 1
    if status == 0:
        assert calls[-1].split()[2:4] == ["install", "-y"] and "meson" in calls[-1].split()
