"""The JSON texts the host writes: ``ctx_json`` and ``reasoning_trace_json``.

Capture stores what the host's ``json.dumps`` returned for ``ctx`` and for
``reasoning_trace`` (called with no options), unchanged. A record is
well-formed only when each is a JSON text that Python's ``json`` reads back
whole, strictly: nothing after the value, no raw control character in a
string. That takes in all that ``json.dumps`` writes, also what RFC 8259
leaves out or to the reader: ``NaN``, ``Infinity`` and ``-Infinity`` (its
default for floats that are not finite), the escape of a lone surrogate
(``"\\ud800"``, its form of a ``str`` holding one), and integers of any
length (an older Python writes them beyond today's 4,300-digit limit on
converting them, so they are read without conversion).

Why not exactly ``json.dumps``' own form, as for the texts the module writes
itself: these texts enter no seal, so whoever can edit the log can put any
other valid JSON there, and matching a form would prove nothing about them;
and the form cannot be recovered from the value read back, so an honest
text would fail. ``json.dumps({1: "a", "1": "b"})`` writes the key "1"
twice, and reading it back keeps one; keys that were numbers, booleans or
None come back as strings; a host may run another Python or a ``json.dumps``
wrapped by its framework.

Nesting: at most ``HOST_DEPTH`` levels. The standard decoder recurses once
per level, and ``json.dumps`` itself stops near the interpreter's recursion
limit (about 1,000 levels by default), so an honest text may nest deep, yet
a text decoded here must stay far from the verifier's own limit: deeper
texts are malformed.

Speed: orjson reads ordinary texts several times faster than ``json``.
Every text orjson accepts, ``json`` accepts too (it is the stricter reader:
no NaN, no lone surrogate, no number beyond a double); only a text orjson
refuses is read again by ``json``, whose verdict and message count. Both
give the same answer either way (tests/test_json_members.py).
"""
from __future__ import annotations

import json

from . import bounded_json
from .malformed import MalformedRecord

try:  # the faster reader (see above); optional
    import orjson as _orjson
except ImportError:  # pragma: no cover - exercised where orjson is missing
    _orjson = None  # type: ignore[assignment]

HOST_MEMBERS = ("ctx_json", "reasoning_trace_json")
HOST_DEPTH = 512

# Reads integers without converting them: the conversion is what has a limit.
_DECODER = json.JSONDecoder(parse_int=str)


def check_host_text(name: str, text: str) -> None:
    """MalformedRecord unless ``text`` (the member ``name``) is a JSON text
    that Python's json reads back whole, nested at most HOST_DEPTH deep."""
    if len(text) > HOST_DEPTH:  # a shorter text holds too few brackets to nest deeper
        try:
            bounded_json.check_depth(text, HOST_DEPTH)
        except bounded_json.TooDeep as error:
            raise MalformedRecord("%s is %s" % (name, error)) from None
    if _orjson is not None:
        try:
            _orjson.loads(text)
            return
        except Exception:  # json below decides, and says why
            pass
    try:
        _DECODER.decode(text)
    except ValueError as error:
        raise MalformedRecord("%s is not a JSON text that json.loads reads (%s)" % (name, _reason(error))) from None


def _reason(error: ValueError) -> str:
    if isinstance(error, json.JSONDecodeError):
        return "%s at character %d" % (error.msg, error.pos)
    return str(error)
