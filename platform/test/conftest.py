"""Fixtures: a board root of its own per test, the stand-ins loaded with
ctypes, the C++ probe, and the bmcsim commands of the simulated hardware."""

import argparse
import ctypes
import importlib
import os
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.environ.get("BMCSIM_SOURCE",
                                  os.path.join(os.path.dirname(__file__), "..", "..", "sim")))

# The sanitizers' runtimes preloaded into this interpreter (meson.build) are
# for the libraries it loads; the programs the tests start carry their own.
os.environ.pop("LD_PRELOAD", None)

COMMAND_MODULES = ["shm", "cpld", "gpio", "adc", "i2c", "logs", "hardware", "power", "peci",
                   "ipmb", "debugcap", "tftp"]


@pytest.fixture
def root(monkeypatch):
    with tempfile.TemporaryDirectory(prefix="board.") as d:
        monkeypatch.setenv("BMC_SYSROOT", d)
        yield d


def _lib(var):
    path = os.environ.get(var)
    if not path:
        pytest.skip(f"${var} is not set (run through meson test)")
    return ctypes.CDLL(path)


@pytest.fixture
def segmem():
    lib = _lib("LIBSEGMEM")
    lib.Quor_shm_memread.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.Quor_shm_memwrite.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    return lib


@pytest.fixture
def gatectl():
    lib = _lib("LIBGATECTL")
    u8p = ctypes.POINTER(ctypes.c_uint8)
    u16p = ctypes.POINTER(ctypes.c_uint16)
    lib.cpld_read_byte.argtypes = [ctypes.c_int, u8p]
    lib.cpld_read_bit.argtypes = [ctypes.c_int, u8p]
    lib.cpld_read_group.argtypes = [ctypes.c_int, u16p]
    lib.cpld_write_byte.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.cpld_write_group.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.cpld_read.argtypes = [u8p, ctypes.c_int]
    lib.cpld_rmw.argtypes = [ctypes.c_uint8, ctypes.c_uint8, ctypes.c_int]
    lib.CpldTallywireVexoPlusCmd.argtypes = [ctypes.c_uint8, ctypes.c_uint8, u8p]
    return lib


@pytest.fixture
def quori2c():
    lib = _lib("LIBQUORI2C")
    buf = ctypes.c_char_p
    lib.BMC_I2C_Read.argtypes = [ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint32, buf]
    lib.BMC_I2C_Write.argtypes = [ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint32, buf]
    lib.BMC_I2C_ReadWrite_RS.argtypes = [ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint32, buf,
                                         ctypes.c_uint32, buf]
    return lib


@pytest.fixture
def powerpelma():
    lib = _lib("LIBPOWERPELMA")
    lib.Defer_QuorPowerMERecovery_IPCProv.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int,
                                                      ctypes.c_int]
    lib.ReadPsuData.argtypes = [ctypes.c_void_p]
    lib.ReadPsuData.restype = ctypes.c_void_p
    return lib


@pytest.fixture
def mgmtengine():
    lib = _lib("LIBMGMTENGINE")
    lib.QuorNodeMgrGetTimeObmc.restype = ctypes.c_uint32
    return lib


@pytest.fixture
def pmbuspelma():
    lib = _lib("LIBPMBUSPELMA")
    u8p = ctypes.POINTER(ctypes.c_uint8)
    lib.PMBus_req_block.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint8,
                                    ctypes.c_uint8, u8p, ctypes.c_uint8, u8p, ctypes.c_uint8]
    lib.PMBus_req_block.restype = ctypes.c_uint8
    block = ctypes.create_string_buffer(145336)

    def read(psu, command, length):
        """(status, bytes) of a read."""
        buffer = (ctypes.c_uint8 * max(length, 1))()
        status = lib.PMBus_req_block(block, command, psu, length, buffer, 0, None, 0)
        return status, bytes(buffer)[:length]

    return read


@pytest.fixture
def sidebus(monkeypatch):
    monkeypatch.setenv("BMC_TIME_SCALE", "0.01")
    lib = _lib("LIBSIDEBUS")
    u8p = ctypes.POINTER(ctypes.c_uint8)
    lib.obmc_NMSendReqReceiveResp.argtypes = [ctypes.c_uint8] * 4 + [u8p] * 5

    def send(netfn, cmd):
        """(status, completion code, data) of one request."""
        request = (ctypes.c_uint8 * 1)()
        rs, cc, length = ctypes.c_uint8(0), ctypes.c_uint8(0), ctypes.c_uint8(0)
        data = (ctypes.c_uint8 * 256)()
        status = lib.obmc_NMSendReqReceiveResp(netfn, 0, cmd, 0, request, ctypes.byref(rs),
                                               ctypes.byref(cc), ctypes.byref(length), data)
        return status, cc.value, bytes(data)[:length.value]

    return send


@pytest.fixture
def peci():
    lib = _lib("LIBPECI")
    u8p = ctypes.POINTER(ctypes.c_uint8)
    lib.peci_RdPkgConfig.argtypes = [ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint16,
                                     ctypes.c_uint8, u8p, u8p]

    def read(target, index):
        """(status, completion code, counter) of a 4-byte read."""
        buffer = (ctypes.c_uint8 * 4)()
        cc = ctypes.c_uint8(0)
        status = lib.peci_RdPkgConfig(target, index, 0xFF, 4, buffer, ctypes.byref(cc))
        return status, cc.value, int.from_bytes(bytes(buffer), "little")

    return read


class Tm(ctypes.Structure):
    _fields_ = [("tm_sec", ctypes.c_int), ("tm_min", ctypes.c_int), ("tm_hour", ctypes.c_int),
                ("tm_mday", ctypes.c_int), ("tm_mon", ctypes.c_int), ("tm_year", ctypes.c_int),
                ("tm_wday", ctypes.c_int), ("tm_yday", ctypes.c_int), ("tm_isdst", ctypes.c_int),
                ("tm_gmtoff", ctypes.c_long), ("tm_zone", ctypes.c_char_p)]


class Identity(ctypes.Structure):
    _fields_ = [("serviceTag", ctypes.c_char * 32), ("macAddress", ctypes.c_char * 18)]


@pytest.fixture
def unlockcert():
    lib = _lib("LIBUNLOCKCERT")
    lib.unlockcert_unblock.argtypes = [ctypes.c_char_p, Tm, Tm, ctypes.c_uint32, ctypes.c_uint32,
                                       ctypes.c_uint32, Identity]
    lib.unlockcert_cert_uploaded.argtypes = [ctypes.c_char_p]
    lib.unlockcert_invoke.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    lib.is_valid_kqd_type.argtypes = [ctypes.c_int]
    lib.Tm = Tm
    lib.Identity = Identity
    return lib


@pytest.fixture
def program():
    """Runs a program stand-in (TFTP, IPMITOOL, CONSOLE_CLIENT) with the
    test's environment: its CompletedProcess (text)."""
    def run(var, *args, env=None, timeout=60):
        path = os.environ.get(var)
        if not path:
            pytest.skip(f"${var} is not set (run through meson test)")
        return subprocess.run([path, *map(str, args)], capture_output=True, text=True,
                              timeout=timeout, env={**os.environ, **(env or {})})
    return run


@pytest.fixture
def probe(root):
    path = os.environ.get("PLATFORM_PROBE")
    if not path:
        pytest.skip("$PLATFORM_PROBE is not set (run through meson test)")

    def run(*args, **kw):
        return subprocess.run([path, *map(str, args)], capture_output=True, text=True,
                              timeout=60, check=False, **kw)

    def start(*args):
        return subprocess.Popen([path, *map(str, args)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

    run.start = start
    return run


@pytest.fixture
def bmcsim(capsys):
    """Runs a bmcsim command of the simulated hardware: (status, stdout, stderr)."""
    top = argparse.ArgumentParser(prog="bmcsim")
    sub = top.add_subparsers(dest="command")
    for name in COMMAND_MODULES:
        importlib.import_module(f"boardsim.commands.{name}").register(sub)

    def run(*args):
        capsys.readouterr()
        parsed = top.parse_args([str(a) for a in args])
        status = parsed.func(parsed)
        out = capsys.readouterr()
        return status, out.out, out.err

    return run
