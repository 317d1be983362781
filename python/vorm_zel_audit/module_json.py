"""The JSON texts that capture writes itself, checked to be exactly its own.

``ppp_json``, ``human_delta_chain_json`` and ``core_insight_json`` are
written by the module's JSON writer, from values capture holds, in one form
each: compact, members in a fixed order, strings escaped only where they must
be (``"``, ``\\``, the control characters; ``\\b \\t \\n \\f \\r`` in short
form, the others as lower-case ``\\u00XX``), ``true``/``false``, integers in
plain decimal and doubles in the shortest digits that read back. A record is
well-formed only when each text is byte for byte what the writer makes of
the values it holds: any other spelling (whitespace, another escape, another
order, a number written otherwise, a member too many) was not written by
capture. The texts are rebuilt from their decoded values and compared.

The core insight is tied to its record as capture ties it: capture writes
one only when the coherence reaches 0.92 (and the caller allowed it; without
one it writes null), both its confidences are the record's
``coherence_score``, its delta holds 64 integers from -128 to 127 and its
``delta_norm`` is always 0.18.

Decoding happens only after a nesting check (``bounded_json``): an object of
strings nests one level.
"""
from __future__ import annotations

import json
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import bounded_json
from .malformed import MalformedRecord

PPP_FIELDS = ("provenance", "place", "purpose")
REVIEW_FIELDS = ("chain_id", "agent_decision_ref", "resolved", "terminal_node")
_OBJECT_DEPTH = 1

LESSON = "Decision aligns well with historical pattern."
# The least coherence (inclusive) for which capture writes an insight.
INSIGHT_THRESHOLD = 0.92
INSIGHT_LANES = 64

# A string value that needs no escape: then the text holds it unchanged.
_PLAIN = r'"([^"\\\x00-\x1f]*)"'
_PLAIN_PPP = re.compile(r'\{"provenance":%s,"place":%s,"purpose":%s\}\Z' % (_PLAIN, _PLAIN, _PLAIN))
_PLAIN_REVIEW = re.compile(r'\{"chain_id":%s,"agent_decision_ref":%s,"resolved":(?:true|false),'
                           r'"terminal_node":%s\}\Z' % (_PLAIN, _PLAIN, _PLAIN))

_PPP_SHAPE = "ppp_json is not the object capture writes: provenance, place and purpose, three strings in that order"
_REVIEW_SHAPE = ("human_delta_chain_json is not the object capture writes: chain_id, agent_decision_ref, resolved "
                 "and terminal_node, three strings and a boolean in that order")
_COMPACT = ", written compactly as capture writes it"

# One lane of the delta vector as the writer writes an 8-bit integer.
_LANE = r"(?:0|-?(?:[1-9][0-9]?|1[01][0-9]|12[0-7])|-128)"
_VECTOR = re.compile(r"%s(?:,%s){%d}\Z" % (_LANE, _LANE, INSIGHT_LANES - 1))
_INSIGHT_SHAPE = ("core_insight_json is not the insight capture writes: its fixed lesson, the record's "
                  "coherence_score as confidence, a delta of %d integers from -128 to 127 with the same confidence "
                  "and delta_norm 0.18, written compactly in that order" % INSIGHT_LANES)


class Pairs(List[Tuple[str, Any]]):
    """A JSON object as the list of its (name, value) pairs, so that repeated
    and reordered members can be seen; distinct from a JSON array."""


# A log repeats a few triplets on every line: the parsed ones are kept.
_PPP_CACHE: Dict[str, Tuple[str, str, str]] = {}
_PPP_CACHE_SIZE = 256


def ppp_values(text: str) -> Tuple[str, str, str]:
    """provenance, place and purpose from a ``ppp_json`` that is exactly
    capture's text (MalformedRecord otherwise)."""
    values = _PPP_CACHE.get(text)
    if values is None:
        plain = _PLAIN_PPP.match(text)
        if plain is not None:
            values = plain.group(1), plain.group(2), plain.group(3)
        else:
            ppp = _writer_object(text, "ppp_json", PPP_FIELDS, (str, str, str), _PPP_SHAPE,
                                 "ppp_json holds a value that is not a string")
            values = ppp[0], ppp[1], ppp[2]
        if len(_PPP_CACHE) >= _PPP_CACHE_SIZE:
            _PPP_CACHE.clear()
        _PPP_CACHE[text] = values
    return values


def check_review(text: str) -> None:
    """MalformedRecord unless ``human_delta_chain_json`` is exactly capture's
    text."""
    if _PLAIN_REVIEW.match(text) is None:
        _writer_object(text, "human_delta_chain_json", REVIEW_FIELDS, (str, str, bool, str), _REVIEW_SHAPE,
                       "human_delta_chain_json holds a value of another type than three strings and a boolean")


def _writer_object(text: str, name: str, fields: Tuple[str, ...], types: Tuple[type, ...], shape: str,
                   wrong_type: str) -> Tuple[Any, ...]:
    """The values of a compact object of ``fields`` (in order, of ``types``)
    whose text is exactly what the writer makes of them."""
    if not (text.startswith('{"%s":' % fields[0]) and text.endswith("}")):
        raise MalformedRecord(shape)
    try:
        pairs = bounded_json.loads(text, _OBJECT_DEPTH, object_pairs_hook=Pairs)
    except bounded_json.TooDeep:
        raise MalformedRecord(shape) from None
    except ValueError:
        raise MalformedRecord("%s is not JSON text" % name) from None
    if type(pairs) is not Pairs or tuple(member for member, _ in pairs) != fields:
        raise MalformedRecord(shape)
    values = tuple(value for _, value in pairs)
    if tuple(map(type, values)) != types:
        raise MalformedRecord(wrong_type)
    _refuse_surrogates(zip(fields, values), name + "'s ")
    # The writer escapes exactly as json.dumps does without ASCII escaping
    # (the same short escapes, the rest as lower-case \u00XX, nothing else),
    # so its text for these values is this one, byte for byte.
    if json.dumps(dict(zip(fields, values)), ensure_ascii=False, separators=(",", ":")) != text:
        raise MalformedRecord(shape + _COMPACT)
    return values


def _refuse_surrogates(named_values: Any, prefix: str = "") -> None:
    """MalformedRecord for the first text holding a lone surrogate: capture
    takes its texts as UTF-8, which has none."""
    for name, value in named_values:
        if type(value) is str:
            try:
                value.encode("utf-8")
            except UnicodeEncodeError as error:
                raise MalformedRecord("%s%s holds a lone surrogate (\\u%04x), which capture never writes"
                                      % (prefix, name, ord(value[error.start]))) from None


def refuse_surrogates(names: Sequence[str], values: Sequence[Any]) -> None:
    """MalformedRecord for the first of the named texts holding a lone
    surrogate."""
    _refuse_surrogates(zip(names, values))


def check_insight(text: Optional[str], coherence: float) -> None:
    """MalformedRecord unless ``core_insight_json`` is null or exactly the
    insight capture writes for a record of this ``coherence``."""
    if text is None:
        return
    if not coherence >= INSIGHT_THRESHOLD:
        raise MalformedRecord("core_insight_json holds an insight although coherence_score (%r) is below %r, the "
                              "least coherence for which capture writes one" % (coherence, INSIGHT_THRESHOLD))
    # From 1e-4 up to 1e16 the writer's float rule and repr() both give the
    # shortest digits that read back, in fixed notation with at least one
    # digit after the point; a coherence here lies in [0.92, 1].
    confidence = repr(coherence)
    head = '{"lesson":"%s","confidence":%s,"delta":{"vector":[' % (LESSON, confidence)
    tail = '],"confidence":%s,"delta_norm":0.18}}' % confidence
    if (text.startswith(head) and text.endswith(tail)
            and _VECTOR.match(text, len(head), len(text) - len(tail)) is not None):
        return
    start = '{"lesson":"%s","confidence":' % LESSON
    if text.startswith(start) and not text.startswith(confidence + ",", len(start)):
        raise MalformedRecord("core_insight_json's confidence is not the record's coherence_score (%s) as capture "
                              "writes it" % confidence)
    raise MalformedRecord(_INSIGHT_SHAPE)

