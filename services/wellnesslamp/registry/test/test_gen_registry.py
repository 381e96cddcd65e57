"""gen_registry.py on registry files of the test's own: a sound file becomes
its rows, and each broken rule fails the build with a message naming it."""

import copy
import json
import os
import subprocess
import sys

import pytest

GEN = os.environ.get("GEN_REGISTRY",
                     os.path.join(os.path.dirname(__file__), "..", "gen_registry.py"))


def message(text="The fan %1 failed.", severity="Critical", args=1, types=None):
    return {"Description": "Indicates that a fan failed.", "Message": text,
            "Severity": severity, "MessageSeverity": severity, "NumberOfArgs": args,
            "ParamTypes": ["string"] * args if types is None else types,
            "Resolution": "Replace the fan."}


SOUND = {
    "Id": "Test.1.0.0",
    "Categories": {"FAN": "Fans", "KQD": "Debug capability"},
    "Messages": {
        "FAN0001": message(),
        "FAN0002": message("Fan %2 of zone %1 is back.", "OK", 2),
        "KQD001": message("The capability was granted.", "Warning", 0),
    },
}


def run(tmp_path, doc, *flags, raw=None):
    src = tmp_path / "registry.json"
    src.write_text(raw if raw is not None else json.dumps(doc))
    out = tmp_path / "tables.cpp"
    table = ":".join(["vendorRegistry=%s" % src, *flags])
    return subprocess.run([sys.executable, GEN, str(out), table],
                          capture_output=True, text=True), out


def broken(mend):
    doc = copy.deepcopy(SOUND)
    mend(doc)
    return doc


def test_a_sound_file_becomes_its_rows(tmp_path):
    done, out = run(tmp_path, SOUND, "sorted", "strings")
    assert done.returncode == 0, done.stderr
    text = out.read_text()
    assert text.count('{"FAN0001",') == 1 and text.count('{"KQD001",') == 1
    assert '{"string", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}' in text
    assert "constinit const RegistryTable vendorRegistry{vendorRegistryRows};" in text


def messages(doc):
    return doc["Messages"]


CASES = [
    ("bad severity", broken(lambda d: messages(d)["FAN0001"].update(
        Severity="critical", MessageSeverity="critical")), (), "Severity 'critical'"),
    ("severities differ", broken(lambda d: messages(d)["FAN0001"].update(MessageSeverity="OK")),
     (), "MessageSeverity 'OK' differs"),
    ("eight arguments", broken(lambda d: messages(d).update(
        FAN0003=message("%1 %2 %3 %4 %5 %6 %7 %8.", args=8))), (), "NumberOfArgs"),
    ("a type short", broken(lambda d: messages(d)["FAN0002"].update(ParamTypes=["string"])),
     (), "ParamTypes"),
    ("an unknown type", broken(lambda d: messages(d)["FAN0001"].update(ParamTypes=["text"])),
     (), "ParamTypes"),
    ("a number where only strings go",
     broken(lambda d: messages(d)["FAN0001"].update(ParamTypes=["number"])), ("strings",),
     "ParamTypes"),
    ("a placeholder missing", broken(lambda d: messages(d)["FAN0002"].update(
        Message="Fan %2 is back.")), (), "placeholders [2]"),
    ("a placeholder too many", broken(lambda d: messages(d)["FAN0001"].update(
        Message="Fan %1 of %2 failed.")), (), "placeholders [1, 2]"),
    ("a text field missing", broken(lambda d: messages(d)["FAN0001"].pop("Resolution")), (),
     "Resolution is missing"),
    ("out of byte order", broken(lambda d: d.update(Messages={
        "KQD001": messages(d)["KQD001"], "FAN0001": messages(d)["FAN0001"]})), ("sorted",),
     "out of byte order"),
    ("an undeclared prefix", broken(lambda d: messages(d).update(TMP0001=message())), (),
     "'TMP0001' is not a declared category prefix"),
    ("five digits", broken(lambda d: messages(d).update(FAN00010=message())), (),
     "'FAN00010' is not"),
    ("digits of another width",
     broken(lambda d: messages(d).update(FAN003=message())), (), "the keys of FAN have 4 digits"),
    ("an empty category", broken(lambda d: d["Categories"].update(SEL="System event log")), (),
     "categories without a message: SEL"),
    ("an empty key", broken(lambda d: messages(d).update({"": message()})), (), "empty key"),
]


@pytest.mark.parametrize("doc,flags,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_broken_rule_fails_the_build(tmp_path, doc, flags, expected):
    done, out = run(tmp_path, doc, *flags)
    assert done.returncode == 1
    assert expected in done.stderr
    assert not out.exists()


def test_a_key_twice_and_files_that_are_no_registry(tmp_path):
    twice = json.dumps(SOUND)[:-2] + ', "FAN0001": ' + json.dumps(message()) + "}}"
    for raw, expected in ((twice, "'FAN0001' appears twice"), ("{", "not JSON"),
                          ('{"Messages": []}', 'no "Messages" object')):
        done, out = run(tmp_path, None, raw=raw)
        assert (done.returncode, expected in done.stderr) == (1, True), raw
        assert not out.exists()


def test_an_unknown_flag_is_refused(tmp_path):
    done, _ = run(tmp_path, SOUND, "sortd")
    assert done.returncode == 1 and "unknown flag 'sortd'" in done.stderr
