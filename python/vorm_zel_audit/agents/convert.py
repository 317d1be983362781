"""Turn the values agents carry into values that ``json.dumps`` accepts.

``capture`` serialises ``ctx`` and the reasoning trace with the host's own
``json.dumps``, which refuses datetimes, UUIDs, dataclasses and the like. An
``AuditTrail`` passes both through a converter first, so the sealed text is
still ``json.dumps`` output, just of plain values:

=================================  ==========================================
value                              becomes
=================================  ==========================================
``str``, ``int``, ``float``,       itself
``bool``, ``None``
a subclass of ``str``, ``int``     the plain value, read by the base type's
or ``float``                       own method (what ``json.dumps`` writes for
                                   a subclass anyway); its overrides never run
``int`` too long for decimal       ``"<integer of N bits: 0x...>"``: its
text (``sys.int_info``'s digit     exact value in hexadecimal, which has no
limit, 4300 digits by default)     limit
``enum.Enum`` member               its ``value``, converted
``dict`` and other mappings        a ``dict`` in the same order; keys that
                                   ``json.dumps`` refuses become text (below)
``list``, ``tuple``, ``deque``     a ``list``
``set``, ``frozenset``             a ``list`` sorted by each item's JSON text,
                                   so the same set always seals the same way
``datetime``, ``date``, ``time``   ``isoformat()`` text
``timedelta``                      its ``total_seconds()``
``uuid.UUID``                      its canonical text
``decimal.Decimal``                its exact text (``str``), never a float
``bytes``, ``bytearray``,          standard base64 text
``memoryview``
``pathlib.PurePath``               its text (``str``)
dataclass instance                 a ``dict`` of its fields, in field order
pydantic model                     ``model_dump()`` (v2) or ``dict()`` (v1),
                                   converted
anything else                      ``JsonConverter.default(value)``, by
                                   default ``repr(value)``
a value whose conversion raises    ``"<unconvertible TYPE: ERROR: message>"``
=================================  ==========================================

The walk is total: whatever one value raises while it is converted (its
``__repr__``, a mapping's ``items()``, a model's ``model_dump()``, a
``default()`` of one's own, ``MemoryError``, ``RecursionError``, any
``BaseException`` subclass) replaces that value, and only that value, by the
marked text of the last row. ``KeyboardInterrupt``, ``SystemExit`` and
``GeneratorExit`` are not caught: they stop the program on purpose. The
members of a list, tuple, deque or set are read through the base type's own
iterator, as ``json.dumps`` reads a list or tuple; a mapping's through its
``items()``.

Values ``json.dumps`` accepts are written as it writes them: NaN and the
infinities stay floats, written ``NaN``, ``Infinity`` and ``-Infinity``, and
a ``str`` holding a lone surrogate is kept, which ``json.dumps`` writes as a
``\\udXXX`` escape (ASCII, exact, and read back by any JSON reader). Only the
texts the module stores as UTF-8 (prompt, output, triplet, review) have their
lone surrogates replaced, by the trail (``safe_text.encodable_text``).

A key that is not ``str``, ``int``, ``float``, ``bool`` or ``None`` is
converted and, if that gives no such value, replaced by the ``json.dumps``
text of what it gave. A container met again inside itself becomes the text
``"<circular reference: TYPE>"``; anything nested deeper than ``max_depth``
levels becomes ``"<nested deeper than N levels: TYPE>"``. The result is
accepted by ``json.dumps`` with its default arguments, every time.

The result is always a fresh structure: later changes to the caller's
objects do not reach a capture that runs afterwards (``acapture`` converts
on the caller's thread for that reason).

To change a rule, subclass ``JsonConverter`` and override ``default`` (for
types the table does not know) or ``convert`` (to take over any value before
the table), or pass any callable that returns JSON-able values::

    class MyConverter(JsonConverter):
        def default(self, value):
            if isinstance(value, numpy.ndarray):
                return value.tolist()
            return super().default(value)

    trail = AuditTrail("audit.wal", converter=MyConverter())

A trail passes what a converter of one's own returns through this table once
more (``finish``), so a value ``json.dumps`` would refuse never reaches the
module; when that converter raises, the trail converts the value by the
table instead and says so (``AuditTrail``).
"""
from __future__ import annotations

import base64
import collections
import dataclasses
import datetime
import decimal
import enum
import json
import pathlib
import uuid
from collections.abc import Mapping
from typing import Any, Callable, Dict, Iterator, List, Set, Union

from .safe_text import PASS_THROUGH, exact_text, type_name, unconvertible

JsonValue = Union[None, bool, int, float, str, List[Any], Dict[Any, Any]]
"""What a converter returns: values ``json.dumps`` writes without help."""

Converter = Callable[[Any], Any]
"""Any callable from a value to a JSON-able value can stand in for one."""

_PLAIN = (str, int, float, bool, type(None))
_SEQUENCES = (list, tuple, collections.deque)
_CONTAINERS = (Mapping, list, tuple, set, frozenset, collections.deque)
_OWN_ITERATION = (list, tuple, collections.deque, set, frozenset)
_BYTES = (bytes, bytearray, memoryview)

# An int of at most 640 digits has decimal text under every digit limit the
# interpreter allows (0, or 640 and more): only longer ones need the check.
_SAFE_INT = 10 ** 640

DEFAULT_MAX_DEPTH = 100


class JsonConverter:
    """The default converter of an ``AuditTrail`` (see the module's table)."""

    def __init__(self, max_depth: int = DEFAULT_MAX_DEPTH) -> None:
        if max_depth < 1:
            raise ValueError("max_depth must be at least 1")
        self.max_depth = max_depth
        # Plain values skip the table, unless a subclass takes values over first.
        self._plain_fast = type(self).convert is JsonConverter.convert

    def __call__(self, value: Any) -> JsonValue:
        return self._convert(value, 0, set())

    def default(self, value: Any) -> Any:
        """A value of a type the table does not know; what it returns is
        converted in turn. Override it to add types."""
        return repr(value)

    def convert(self, value: Any, depth: int, active: Set[int]) -> JsonValue:
        """One value at ``depth``; ``active`` holds the ids of the containers
        being converted around it. Override to take over values before the
        table (call ``super().convert`` for the rest)."""
        if isinstance(value, enum.Enum):
            return self._convert(value.value, depth + 1, active)
        kind = type(value)
        if kind is bool or value is None:
            return value  # type: ignore[no-any-return]
        if issubclass(kind, str):
            return exact_text(value)
        if issubclass(kind, int):
            return _integer(int.__int__(value))
        if issubclass(kind, float):
            return float.__float__(value)
        if isinstance(value, _CONTAINERS) or _is_record(value):
            if depth >= self.max_depth:
                return _too_deep(self.max_depth, value)
            if id(value) in active:
                return "<circular reference: %s>" % type_name(value)
            active.add(id(value))
            try:
                return self._container(value, depth, active)
            finally:
                active.discard(id(value))
        inner = depth + 1
        if isinstance(value, datetime.timedelta):
            return self._convert(value.total_seconds(), inner, active)
        if isinstance(value, (datetime.date, datetime.time)):  # datetime is a date
            return self._convert(value.isoformat(), inner, active)
        if isinstance(value, (uuid.UUID, decimal.Decimal, pathlib.PurePath)):
            return self._convert(str(value), inner, active)
        if isinstance(value, _BYTES):
            data = memoryview.tobytes(value) if isinstance(value, memoryview) else value
            return base64.b64encode(data).decode("ascii")
        if depth >= self.max_depth:
            return _too_deep(self.max_depth, value)
        return self._convert(self.default(value), inner, active)

    def _convert(self, value: Any, depth: int, active: Set[int]) -> JsonValue:
        try:
            # Plain values, dicts with text keys and lists are nearly all an
            # agent passes: they skip the table (unless a subclass takes values over).
            if self._plain_fast:
                kind = type(value)
                if kind is str or kind is float or kind is bool or value is None:
                    return value  # type: ignore[no-any-return]
                if kind is int:
                    return value if -_SAFE_INT < value < _SAFE_INT else _integer(value)
                if (kind is dict or kind is list) and depth < self.max_depth and id(value) not in active:
                    active.add(id(value))
                    try:
                        inner = depth + 1
                        if kind is list:
                            return [self._convert(item, inner, active) for item in value]
                        return {(key if type(key) is str else self._key(key, inner, active)):
                                self._convert(item, inner, active) for key, item in value.items()}
                    finally:
                        active.discard(id(value))
            return self.convert(value, depth, active)
        except PASS_THROUGH:
            raise
        except BaseException as error:  # the value fought back: it is replaced, the walk goes on
            return unconvertible(value, error)

    def _container(self, value: Any, depth: int, active: Set[int]) -> JsonValue:
        inner = depth + 1
        if isinstance(value, Mapping):
            return {self._key(key, inner, active): self._convert(item, inner, active) for key, item in value.items()}
        if isinstance(value, _SEQUENCES):
            return [self._convert(item, inner, active) for item in _members(value)]
        if isinstance(value, (set, frozenset)):
            items = [self._convert(item, inner, active) for item in _members(value)]
            return sorted(items, key=_json_text)
        if dataclasses.is_dataclass(value):
            return {field.name: self._convert(getattr(value, field.name), inner, active)
                    for field in dataclasses.fields(value)}
        return self._convert(_model_fields(value), inner, active)

    def _key(self, key: Any, depth: int, active: Set[int]) -> Any:
        if _is_plain_key(key):
            return key
        converted = self._convert(key, depth, active)
        if _is_plain_key(converted):
            return converted
        return _json_text(converted)


def finish(value: Any, max_depth: int = DEFAULT_MAX_DEPTH) -> JsonValue:
    """Pass what another converter returned through the table once more: a
    JSON-able result comes back equal, anything else is converted."""
    return (to_jsonable if max_depth == DEFAULT_MAX_DEPTH else JsonConverter(max_depth))(value)


def _integer(value: int) -> Union[int, str]:
    """An int as it is, or as exact marked text when it has more digits than
    the interpreter writes in decimal (``json.dumps`` would raise)."""
    if -_SAFE_INT < value < _SAFE_INT:
        return value
    try:
        int.__repr__(value)
    except ValueError:
        return "<integer of %d bits: %s>" % (value.bit_length(), hex(value))
    return value


def _is_plain_key(key: Any) -> bool:
    """A key ``json.dumps`` writes as it is: compared by identity, since a
    metaclass may answer ``==`` with an exception."""
    kind = type(key)
    if kind is int:
        return -_SAFE_INT < key < _SAFE_INT  # type: ignore[no-any-return]
    return kind is str or kind is float or kind is bool or key is None


def _members(value: Any) -> Iterator[Any]:
    """A container's members through its base type's own iterator, so an
    overriding ``__iter__`` (one that never ends, say) is not followed."""
    for base in _OWN_ITERATION:
        if issubclass(type(value), base):
            return base.__iter__(value)
    return iter(value)  # a proxy that only claims the type through __class__


def _too_deep(max_depth: int, value: Any) -> str:
    return "<nested deeper than %d levels: %s>" % (max_depth, type_name(value))


def _is_record(value: Any) -> bool:
    """A dataclass instance or a pydantic model (v2 or v1), not their classes."""
    if isinstance(value, type):
        return False
    if dataclasses.is_dataclass(value):
        return True
    return _model_dump(value) is not None


def _model_dump(value: Any) -> Any:
    dump = getattr(type(value), "model_dump", None)  # pydantic v2
    if dump is None and hasattr(type(value), "__fields__"):
        dump = getattr(type(value), "dict", None)  # pydantic v1
    return dump if callable(dump) else None


def _model_fields(value: Any) -> Any:
    return _model_dump(value)(value)


def _json_text(value: JsonValue) -> str:
    """The JSON text of a converted value, keys sorted where they can be
    (``sort_keys`` refuses keys of mixed types)."""
    try:
        return json.dumps(value, sort_keys=True)
    except TypeError:
        return json.dumps(value)


to_jsonable = JsonConverter()
"""The default converter, ready to call: ``to_jsonable(value)``."""
