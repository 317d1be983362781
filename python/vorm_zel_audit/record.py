"""One log record: its fifteen members, parsed strictly.

Every record is one compact JSON object whose fifteen members are those of
``SealedRecord`` in their fixed order and with the types the writer gives
them. Parsing checks the members' names, order and types, the forms of
``hash``, ``merkle_root`` and ``signature``, that both scores are finite and
within [0, 1], that no text holds a lone surrogate (capture refuses those),
and the five JSON texts: ``ppp_json``, ``human_delta_chain_json`` and
``core_insight_json`` must be exactly what capture writes
(``module_json``), ``ctx_json`` and ``reasoning_trace_json`` JSON that
Python's json reads back (``host_json``). It checks no hash, signature or
chain.

The decoder gets no text nested deeper than a record can be (the signature
array inside the object), so hostile nesting is refused before it is decoded.

Most lines are exactly the compact text that capture writes, and those take a
faster road: ``orjson`` decodes the line, and it is accepted only when
encoding the result again gives back the line byte for byte. Such a line can
hold no repeated member, whitespace, escape that could be written another way
or number in another spelling, so the standard decoder would read the same
values from it; the member checks are the same on both roads. Every other
line (and every line when orjson is not installed) is decoded by the
standard library with each member seen, and judged as before.
"""
from __future__ import annotations

import json
import re
from typing import Any, Dict, List, Sequence, Tuple

from . import bounded_json
from .host_json import HOST_MEMBERS, check_host_text
from .malformed import MalformedRecord as MalformedRecord  # callers catch it from here
from .module_json import Pairs, check_insight, check_review, ppp_values, refuse_surrogates

try:  # the faster road for canonical lines (see above); optional
    import orjson as _orjson
except ImportError:  # pragma: no cover - exercised where orjson is missing
    _orjson = None  # type: ignore[assignment]

FIELDS = (
    "id",
    "timestamp",
    "monotonic_nanos",
    "hash",
    "signature",
    "merkle_root",
    "coherence_score",
    "reputation_scalar",
    "ppp_json",
    "ctx_json",
    "prompt",
    "reasoning_trace_json",
    "output",
    "human_delta_chain_json",
    "core_insight_json",
)

# Every record object starts with these bytes. Inside a JSON string a double
# quote is always escaped, so the sequence cannot occur within a member.
RECORD_START = b'{"id":"'

# A record nests two levels (the object and its signature array).
RECORD_DEPTH = 2
# Below this many brackets a text cannot nest deep enough to matter to the
# decoder, and the exact (slower) count is skipped.
_CHEAP_BRACKETS = 64

_HEX64 = re.compile(r"[0-9a-f]{64}\Z")
# A \u escape of a surrogate: the only way a lone surrogate gets into a str.
_SURROGATE_ESCAPE = re.compile(r"\\u[dD][89a-fA-F]")

_DECODER = json.JSONDecoder(object_pairs_hook=Pairs)


class Record(object):
    """One parsed record: the members verification needs as attributes, and
    all fifteen in ``values`` (in FIELDS order; ``members`` as a dict)."""

    __slots__ = ("values", "id", "hash", "signature", "merkle_root", "coherence", "reputation",
                 "provenance", "place", "purpose", "prompt")

    def __init__(self, values: Sequence[Any], signature: bytes, ppp: Tuple[str, str, str]) -> None:
        self.values = values
        self.id: str = values[0]
        self.hash: str = values[3]
        self.signature = signature
        self.merkle_root: str = values[5]
        self.coherence = float(values[6])
        self.reputation = float(values[7])
        self.provenance, self.place, self.purpose = ppp
        self.prompt: str = values[10]

    @property
    def members(self) -> Dict[str, Any]:
        members = dict(zip(FIELDS, self.values))
        members["signature"] = self.signature
        return members


_NONE = type(None)
# The types of the fifteen members as the writer produces them.
_TYPES = (str, str, int, str, list, str, float, float, str, str, str, str, str, str)
_EXPECTED_TYPES = {_TYPES + (str,), _TYPES + (_NONE,)}
_INT_ONLY = {int}
_STRING_MEMBERS = ("id", "timestamp", "hash", "merkle_root", "ppp_json", "ctx_json", "prompt",
                   "reasoning_trace_json", "output", "human_delta_chain_json")


def _check_members(names: Sequence[str], values: Sequence[Any]) -> Tuple[Sequence[Any], bytes]:
    """The values of the fifteen members (in order) and the signature bytes,
    from the members' names and values as they stand in the line."""
    if names != FIELDS:
        _explain_names(list(zip(names, values)))
    if tuple(map(type, values)) not in _EXPECTED_TYPES:
        values = _explain_types(values)
    if not 0 <= values[2] < 1 << 64:
        raise MalformedRecord("monotonic_nanos is not an unsigned 64-bit integer")
    if not _HEX64.match(values[3]):
        raise MalformedRecord("hash is not 64 lower-case hex digits")
    if not _HEX64.match(values[5]):
        raise MalformedRecord("merkle_root is not 64 lower-case hex digits")
    signature = values[4]
    if len(signature) != 64 or set(map(type, signature)) != _INT_ONLY:
        raise MalformedRecord("signature is not an array of 64 integers from 0 to 255")
    try:
        signature = bytes(signature)
    except ValueError:
        raise MalformedRecord("signature is not an array of 64 integers from 0 to 255") from None
    for index in (6, 7):
        # Capture writes both scores in [0, 1]. Holding them there also fixes
        # where the seal text's two numbers divide (see seal.py).
        if not 0.0 <= values[index] <= 1.0:  # False for NaN too
            raise MalformedRecord("%s is not a finite number from 0 to 1" % FIELDS[index])
    return values, signature


def _explain_names(pairs: List[Tuple[str, Any]]) -> None:
    names = [name for name, _ in pairs]
    if len(names) != len(set(names)):
        raise MalformedRecord("a member name occurs twice")
    missing = [name for name in FIELDS if name not in names]
    extra = [name for name in names if name not in FIELDS]
    if missing or extra:
        raise MalformedRecord("members differ from the fifteen record fields (missing: %s; unexpected: %s)"
                              % (", ".join(missing) or "none", ", ".join(extra[:5]) or "none"))
    raise MalformedRecord("the fifteen record fields are not in their fixed order")


def _explain_types(values: Sequence[Any]) -> Tuple[Any, ...]:
    """Raise for the first member of the wrong type; an integral score is
    accepted (it is the same double) and returned as a float."""
    members = dict(zip(FIELDS, values))
    for name in _STRING_MEMBERS:
        if type(members[name]) is not str:
            raise MalformedRecord("%s is not a string" % name)
    if members["core_insight_json"] is not None and type(members["core_insight_json"]) is not str:
        raise MalformedRecord("core_insight_json is neither a string nor null")
    if type(members["monotonic_nanos"]) is not int:
        raise MalformedRecord("monotonic_nanos is not an unsigned 64-bit integer")
    if type(members["signature"]) is not list:
        raise MalformedRecord("signature is not an array of 64 integers from 0 to 255")
    for name in ("coherence_score", "reputation_scalar"):
        value = members[name]
        if type(value) not in (int, float):
            raise MalformedRecord("%s is not a finite number from 0 to 1" % name)
        # Compared as an integer first: a 400-digit integer has no double.
        if type(value) is int and not 0 <= value <= 1:
            raise MalformedRecord("%s is not a finite number from 0 to 1" % name)
        members[name] = float(value)
    return tuple(members[name] for name in FIELDS)


def _check_texts(values: Sequence[Any]) -> Tuple[str, str, str]:
    """The JSON text members, in order; provenance, place and purpose."""
    ppp = ppp_values(values[8])
    check_host_text(HOST_MEMBERS[0], values[9])
    check_host_text(HOST_MEMBERS[1], values[11])
    check_review(values[13])
    check_insight(values[14], values[6])
    return ppp


def parse_record(piece: bytes) -> Record:
    """Parse the bytes of one record object (without its line feed).

    Returns a Record; raises MalformedRecord with a short reason.
    """
    # orjson stops at its own nesting limit (1,024 levels) with an error, so
    # hostile nesting reaches the depth check on the standard road.
    if _orjson is not None and piece[-1:] == b"}":
        try:
            members = _orjson.loads(piece)
            canonical = type(members) is dict and _orjson.dumps(members) == piece
        except Exception:  # the standard road below says what is wrong
            canonical = False
        if canonical:
            values, signature = _check_members(tuple(members), tuple(members.values()))
            return Record(values, signature, _check_texts(values))
    return _parse_strictly(piece)


def _parse_strictly(piece: bytes) -> Record:
    """The standard road: every member seen in order, repeats included."""
    try:
        text = piece.decode("utf-8")
    except UnicodeDecodeError as error:
        # A write cut short inside a character ends in its first bytes: the
        # text is torn when what comes before them is.
        torn = error.reason == "unexpected end of data" and error.end == len(piece) and _torn(piece[:error.start])
        raise MalformedRecord("not UTF-8 (byte %d)" % error.start, torn) from None
    if not text.startswith("{"):
        raise MalformedRecord("not a JSON object")
    if text.count("[") + text.count("{") > _CHEAP_BRACKETS:
        try:
            bounded_json.check_depth(text, RECORD_DEPTH)
        except bounded_json.TooDeep as error:
            raise MalformedRecord("not a record: %s" % error) from None
    try:
        pairs, end = _DECODER.raw_decode(text)
    except json.JSONDecodeError as error:
        ended = error.msg.startswith("Unterminated string") or error.pos >= len(text) - 6
        raise MalformedRecord("not a JSON object: %s at character %d" % (error.msg, error.pos), ended) from None
    if end != len(text):
        raise MalformedRecord("not a JSON object: extra data at character %d" % end)
    if type(pairs) is not Pairs:
        raise MalformedRecord("not a JSON object")
    names, raw_values = zip(*pairs) if pairs else ((), ())
    values, signature = _check_members(names, raw_values)
    if _SURROGATE_ESCAPE.search(text):
        refuse_surrogates(FIELDS, values)
    return Record(values, signature, _check_texts(values))


def _torn(piece: bytes) -> bool:
    try:
        _parse_strictly(piece)
    except MalformedRecord as error:
        return error.incomplete
    return False


def starts_like_a_record(piece: bytes) -> bool:
    """Whether ``piece`` begins as every record begins (or is a beginning of
    that beginning)."""
    return piece.startswith(RECORD_START) or RECORD_START.startswith(piece)


def split_line(line: bytes) -> List[Tuple[int, bytes]]:
    """The pieces of one line (bytes without its line feed) as a list of
    ``(offset_in_line, bytes)``.

    A line normally holds exactly one record. It holds more when a concurrent
    writer's object landed before another object's line feed, and it starts
    with a fragment when an earlier write was torn and a later line was
    appended to it. Pieces are cut at every start of a record object; a first
    piece that does not start one is returned as it is (it will not parse).
    """
    if line.startswith(RECORD_START) and line.find(RECORD_START, 1) < 0:
        return [(0, line)]
    starts = [match.start() for match in re.finditer(re.escape(RECORD_START), line)]
    if not starts or starts[0] != 0:
        starts.insert(0, 0)
    ends = starts[1:] + [len(line)]
    return [(start, line[start:end]) for start, end in zip(starts, ends)]
