"""Conversions between JSON values and typed D-Bus values.

Board files (the configuration manager's objects, command-line values) are
JSON. A plain JSON value gets the D-Bus type a configuration service would
give it:

    non-negative integer -> uint64 "t"     negative integer -> int64 "x"
    float -> double "d"                     string -> "s"      bool -> "b"
    list of strings -> "as"                 list of numbers -> "at", "ax" or "ad"
    empty list -> "as"

Any other type is written explicitly: {"$type": "y", "$value": 3}.
"""

import math

import dbus

_BASIC = {
    "y": dbus.Byte,
    "b": dbus.Boolean,
    "n": dbus.Int16,
    "q": dbus.UInt16,
    "i": dbus.Int32,
    "u": dbus.UInt32,
    "x": dbus.Int64,
    "t": dbus.UInt64,
    "d": dbus.Double,
    "s": dbus.String,
    "o": dbus.ObjectPath,
    "g": dbus.Signature,
}

_INT_RANGES = {
    "y": (0, 0xFF),
    "n": (-0x8000, 0x7FFF),
    "q": (0, 0xFFFF),
    "i": (-0x80000000, 0x7FFFFFFF),
    "u": (0, 0xFFFFFFFF),
    "x": (-0x8000000000000000, 0x7FFFFFFFFFFFFFFF),
    "t": (0, 0xFFFFFFFFFFFFFFFF),
}


class BadValue(ValueError):
    """A JSON value that cannot become the requested D-Bus value."""


def split_signature(sig):
    """Splits a signature into its complete types: "sa{sv}i" -> ["s", "a{sv}", "i"]."""
    out = []
    i = 0
    while i < len(sig):
        j = _end_of_type(sig, i)
        out.append(sig[i:j])
        i = j
    return out


def _end_of_type(sig, i):
    if i >= len(sig):
        raise BadValue(f"incomplete signature {sig!r}")
    c = sig[i]
    if c == "a":
        return _end_of_type(sig, i + 1)
    if c in "({":
        close = ")" if c == "(" else "}"
        depth = 0
        for j in range(i, len(sig)):
            if sig[j] in "({":
                depth += 1
            elif sig[j] in ")}":
                depth -= 1
                if depth == 0:
                    if sig[j] != close:
                        raise BadValue(f"bad signature {sig!r}")
                    return j + 1
        raise BadValue(f"unbalanced signature {sig!r}")
    if c in _BASIC or c == "v" or c == "h":
        return i + 1
    raise BadValue(f"unknown type {c!r} in signature {sig!r}")


def guess_signature(value):
    """The D-Bus signature a plain JSON value gets (see the module text)."""
    if isinstance(value, bool):
        return "b"
    if isinstance(value, int):
        return "t" if value >= 0 else "x"
    if isinstance(value, float):
        return "d"
    if isinstance(value, str):
        return "s"
    if isinstance(value, list):
        if not value:
            return "as"
        if all(isinstance(v, str) for v in value):
            return "as"
        if all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
            if any(isinstance(v, float) for v in value):
                return "ad"
            return "ax" if any(v < 0 for v in value) else "at"
        raise BadValue(f"a list must hold only strings or only numbers: {value!r}")
    if isinstance(value, dict) and "$type" in value:
        return value["$type"]
    raise BadValue(
        f"cannot give a D-Bus type to {value!r}; write it as {{\"$type\": ..., \"$value\": ...}}")


def from_json(value):
    """A typed D-Bus value for a JSON value, by the rules of the module text."""
    if isinstance(value, dict) and "$type" in value:
        if "$value" not in value:
            raise BadValue(f"{value!r} has a $type but no $value")
        return to_dbus(value["$value"], value["$type"])
    return to_dbus(value, guess_signature(value))


def to_dbus(value, sig):
    """Converts a JSON (or Python) value to a typed D-Bus value of signature `sig`."""
    types = split_signature(sig)
    if len(types) != 1:
        raise BadValue(f"{sig!r} is not a single complete type")
    return _convert(value, sig)


def _convert(value, sig):
    c = sig[0]
    if c in _INT_RANGES:
        if isinstance(value, bool) or not isinstance(value, int):
            raise BadValue(f"{value!r} is not an integer for type {sig!r}")
        lo, hi = _INT_RANGES[c]
        if not lo <= value <= hi:
            raise BadValue(f"{value} is out of range for type {sig!r}")
        return _BASIC[c](value)
    if c == "b":
        if not isinstance(value, bool):
            raise BadValue(f"{value!r} is not a bool")
        return dbus.Boolean(value)
    if c == "d":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            if isinstance(value, str) and value.lower() in ("nan", "inf", "-inf"):
                return dbus.Double(float(value))
            raise BadValue(f"{value!r} is not a number")
        return dbus.Double(float(value))
    if c in "sog":
        if not isinstance(value, str):
            raise BadValue(f"{value!r} is not a string for type {sig!r}")
        return _BASIC[c](value)
    if c == "v":
        # dbus-python marshals a typed value in a "v" slot with its own type.
        return value if is_typed(value) else from_json(value)
    if c == "a":
        elem = sig[1:]
        if elem[0] == "{":
            key_sig, val_sig = split_signature(elem[1:-1])
            if not isinstance(value, dict):
                raise BadValue(f"{value!r} is not an object for type {sig!r}")
            return dbus.Dictionary(
                {_convert(_dict_key(k, key_sig), key_sig): _convert(v, val_sig)
                 for k, v in value.items()},
                signature=key_sig + val_sig)
        if not isinstance(value, (list, tuple)):
            raise BadValue(f"{value!r} is not a list for type {sig!r}")
        if elem == "y":
            return dbus.Array([_convert(v, "y") for v in value], signature="y")
        return dbus.Array([_convert(v, elem) for v in value], signature=elem)
    if c == "(":
        members = split_signature(sig[1:-1])
        if not isinstance(value, (list, tuple)) or len(value) != len(members):
            raise BadValue(f"{value!r} does not match the struct {sig!r}")
        return dbus.Struct([_convert(v, s) for v, s in zip(value, members)],
                           signature=sig[1:-1])
    raise BadValue(f"type {sig!r} is not supported here")


def _dict_key(key, key_sig):
    # JSON object keys are strings; integer-keyed dictionaries take their
    # keys from decimal text.
    if key_sig in _INT_RANGES and isinstance(key, str):
        try:
            return int(key, 0)
        except ValueError as e:
            raise BadValue(f"dictionary key {key!r} is not an integer") from e
    return key


def is_typed(value):
    return isinstance(value, (dbus.Byte, dbus.Boolean, dbus.Int16, dbus.UInt16, dbus.Int32,
                              dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Double, dbus.String,
                              dbus.ObjectPath, dbus.Signature, dbus.Array, dbus.Dictionary,
                              dbus.Struct))


def signature_of(value):
    """The D-Bus signature of a typed dbus-python value."""
    if isinstance(value, dbus.Boolean):
        return "b"
    if isinstance(value, dbus.Byte):
        return "y"
    for cls, s in ((dbus.Int16, "n"), (dbus.UInt16, "q"), (dbus.Int32, "i"), (dbus.UInt32, "u"),
                   (dbus.Int64, "x"), (dbus.UInt64, "t"), (dbus.Double, "d"),
                   (dbus.ObjectPath, "o"), (dbus.Signature, "g"), (dbus.String, "s")):
        if isinstance(value, cls):
            return s
    if isinstance(value, dbus.Array):
        if value.signature:
            return "a" + value.signature
        return "a" + (signature_of(value[0]) if len(value) else "v")
    if isinstance(value, dbus.Dictionary):
        if value.signature:
            return "a{" + value.signature + "}"
        k, v = next(iter(value.items())) if len(value) else (dbus.String(""), dbus.String(""))
        return "a{" + signature_of(k) + signature_of(v) + "}"
    if isinstance(value, dbus.Struct):
        if value.signature:
            return "(" + value.signature + ")"
        return "(" + "".join(signature_of(v) for v in value) + ")"
    if isinstance(value, bool):
        return "b"
    if isinstance(value, int):
        return "x"
    if isinstance(value, float):
        return "d"
    if isinstance(value, str):
        return "s"
    if isinstance(value, bytes):
        return "ay"
    raise BadValue(f"no D-Bus signature for {value!r}")


def to_plain(value):
    """A JSON-friendly Python value for a dbus-python value (variants unwrapped)."""
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, dict):
        return {to_plain(k): to_plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_plain(v) for v in value]
    return value


def json_safe(value):
    """Like to_plain, but with NaN and infinities written as strings (strict JSON)."""
    plain = to_plain(value)
    return _json_safe(plain)


def _json_safe(v):
    if isinstance(v, float) and (math.isnan(v) or math.isinf(v)):
        return str(v)
    if isinstance(v, dict):
        return {str(k): _json_safe(x) for k, x in v.items()}
    if isinstance(v, list):
        return [_json_safe(x) for x in v]
    return v


def same_value(a, b):
    """Equality of two typed values, type included (NaN equals NaN here)."""
    if signature_of(a) != signature_of(b):
        return False
    pa, pb = to_plain(a), to_plain(b)
    return _same(pa, pb)


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    return a == b
