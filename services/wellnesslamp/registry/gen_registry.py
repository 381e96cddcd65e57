#!/usr/bin/python3
"""Generates the compiled-in message registry tables from the registry files.

usage: gen_registry.py output.cpp TABLE=FILE.json[:FLAG]...

Each registry file is a message registry in its published JSON form; its
"Messages" object becomes the table TABLE, one RegistryMessage row per
message, in the file's order.

The build refuses a file that breaks the rules every table keeps: a missing
or wrongly typed field, a key that is empty or appears twice, a severity
other than "Critical", "OK" and "Warning", a MessageSeverity that differs
from the Severity, more than seven arguments, ParamTypes that do not give
one type ("string" or "number") per argument, and a message whose
placeholders are not exactly %1 to %n for its n arguments. The flags add
rules for one table:
  sorted   the keys are in ascending byte order
  strings  every argument type is "string"
A file with a "Categories" object (key prefix -> title) has keys made of a
declared prefix and three or four digits, the same number of digits for
every key of a prefix, and no category without a message.
"""

import json
import re
import sys

PARAM_SLOTS = 7
TEXT_FIELDS = ("Description", "Message", "Severity", "MessageSeverity", "Resolution")
SEVERITIES = ("Critical", "OK", "Warning")
PARAM_TYPES = ("string", "number")
FLAGS = ("sorted", "strings")


def fail(path, message):
    sys.stderr.write("message registry %s: %s\n" % (path, message))
    sys.exit(1)


def c_string(text):
    """`text` as a C++ string literal (ASCII, everything else escaped)."""
    out = ['"']
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c in '"\\':
            out.append("\\" + c)
        elif 0x20 <= byte < 0x7F:
            out.append(c)
        else:
            # Octal escapes end after three digits, so a following digit stays itself.
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


class Members(list):
    """A JSON object as its (name, value) pairs: every key, duplicates too, in order."""


def check_message(path, key, fields, flags):
    for name in TEXT_FIELDS:
        if not isinstance(fields.get(name), str):
            fail(path, "message %r: %s is missing or not a string" % (key, name))
    if fields["Severity"] not in SEVERITIES:
        fail(path, "message %r: Severity %r is not one of %s"
             % (key, fields["Severity"], ", ".join(SEVERITIES)))
    if fields["MessageSeverity"] != fields["Severity"]:
        fail(path, "message %r: MessageSeverity %r differs from Severity %r"
             % (key, fields["MessageSeverity"], fields["Severity"]))
    count = fields.get("NumberOfArgs")
    if not isinstance(count, int) or isinstance(count, bool) or not 0 <= count <= PARAM_SLOTS:
        fail(path, "message %r: NumberOfArgs is not a number from 0 to %d" % (key, PARAM_SLOTS))
    types = fields.get("ParamTypes", [])
    allowed = ("string",) if "strings" in flags else PARAM_TYPES
    if (not isinstance(types, list) or len(types) != count
            or not all(isinstance(t, str) and t in allowed for t in types)):
        fail(path, "message %r: ParamTypes is not a list of %d types, each one of %s"
             % (key, count, ", ".join(allowed)))
    placeholders = sorted({int(n) for n in re.findall(r"%([0-9]+)", fields["Message"])})
    if placeholders != list(range(1, count + 1)):
        fail(path, "message %r: the message's placeholders %s are not %%1 to %%%d"
             % (key, placeholders, count))
    return count, types


def check_categories(path, categories, keys):
    if not isinstance(categories, Members) or not all(
            re.fullmatch(r"[A-Z]+", p) and isinstance(t, str) and t for p, t in categories):
        fail(path, "\"Categories\" is not an object of key prefixes and their titles")
    digits = {p: None for p, _ in categories}
    if len(digits) != len(categories):
        fail(path, "a category is declared twice")
    for key in keys:
        m = re.fullmatch(r"([A-Z]+)([0-9]{3,4})", key)
        if not m or m.group(1) not in digits:
            fail(path, "key %r is not a declared category prefix and three or four digits" % key)
        prefix, width = m.group(1), len(m.group(2))
        if digits[prefix] not in (None, width):
            fail(path, "key %r: the keys of %s have %d digits" % (key, prefix, digits[prefix]))
        digits[prefix] = width
    empty = [p for p, width in digits.items() if width is None]
    if empty:
        fail(path, "categories without a message: %s" % ", ".join(empty))


def read_messages(path, flags):
    with open(path, encoding="utf-8") as f:
        try:
            doc = json.load(f, object_pairs_hook=Members)
        except (json.JSONDecodeError, UnicodeDecodeError) as e:
            fail(path, "not JSON: %s" % e)
    top = dict(doc) if isinstance(doc, Members) else {}
    if not isinstance(top.get("Messages"), Members):
        fail(path, "no \"Messages\" object")
    rows = []
    seen = set()
    for key, entry in top["Messages"]:
        if not key:
            fail(path, "a message has an empty key")
        if key in seen:
            fail(path, "message %r appears twice" % key)
        seen.add(key)
        if not isinstance(entry, Members):
            fail(path, "message %r is not an object" % key)
        fields = dict(entry)
        count, types = check_message(path, key, fields, flags)
        rows.append((key, fields, count, types))
    if "sorted" in flags:
        for (a, *_), (b, *_) in zip(rows, rows[1:]):
            if a.encode("utf-8") >= b.encode("utf-8"):
                fail(path, "message %r comes before %r, out of byte order" % (a, b))
    if "Categories" in top:
        check_categories(path, top["Categories"], [row[0] for row in rows])
    return rows


def emit_row(out, key, fields, count, types):
    slots = [c_string(t) for t in types] + ["nullptr"] * (PARAM_SLOTS - len(types))
    out.write("    {%s,\n" % c_string(key))
    for name in ("Description", "Message", "Severity", "MessageSeverity"):
        out.write("     %s,\n" % c_string(fields[name]))
    out.write("     %d,\n" % count)
    out.write("     {%s},\n" % ", ".join(slots))
    out.write("     %s},\n" % c_string(fields["Resolution"]))


def main():
    if len(sys.argv) < 3:
        fail("-", "usage: gen_registry.py output.cpp TABLE=FILE.json[:FLAG]...")
    tables = []
    for arg in sys.argv[2:]:
        name, sep, source = arg.partition("=")
        path, *flags = source.split(":")
        if not sep or not name.isidentifier() or not path:
            fail(arg, "expected TABLE=FILE.json[:FLAG]...")
        for flag in flags:
            if flag not in FLAGS:
                fail(arg, "unknown flag %r (known: %s)" % (flag, ", ".join(FLAGS)))
        tables.append((name, path, read_messages(path, set(flags))))
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write("// Generated by gen_registry.py from the registry files; do not edit.\n")
        out.write('#include "registry/message_registry.hpp"\n\n')
        out.write("namespace bmc::registry {\n\nnamespace {\n\n")
        for name, path, rows in tables:
            out.write("// %s\nconstexpr RegistryMessage %sRows[] = {\n" % (path.rsplit("/", 1)[-1], name))
            for row in rows:
                emit_row(out, *row)
            out.write("};\n\n")
        out.write("} // namespace\n\n")
        for name, _, _ in tables:
            out.write("constinit const RegistryTable %s{%sRows};\n" % (name, name))
        out.write("\n} // namespace bmc::registry\n")


if __name__ == "__main__":
    main()
