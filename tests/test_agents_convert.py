"""The converter turns what json.dumps refuses into plain values, and
leaves what json.dumps accepts as json.dumps would write it."""
import collections
import dataclasses
import datetime
import decimal
import enum
import json
import pathlib
import sys
import uuid

import pydantic
import pytest

from hostile_values import (BIG, BadItems, BadRepr, Boom, BrokenModel, Custom, Endless, FakeDataclass, HiddenClass,
                            LyingMapping, Nameless, OddFloat, OddInt, OddStr, ReprNotText, released_view,
                            shell_without_field)
from vorm_zel_audit.agents import JsonConverter, to_jsonable


class Colour(enum.Enum):
    RED = "red"


class Level(enum.IntEnum):
    HIGH = 3


@dataclasses.dataclass
class Ticket:
    number: int
    opened: datetime.date
    tags: frozenset


class Order(pydantic.BaseModel):
    id: uuid.UUID
    total: decimal.Decimal
    placed: datetime.datetime


UTC = datetime.timezone.utc


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2026, 12, 7, 4, 13, 8, 120000, tzinfo=UTC), "2026-12-07T04:13:08.120000+00:00"),
    (datetime.datetime(2026, 12, 7, 4, 13), "2026-12-07T04:13:00"),
    (datetime.date(2026, 12, 7), "2026-12-07"),
    (datetime.time(4, 13, 8), "04:13:08"),
    (datetime.timedelta(minutes=1, microseconds=5), 60.000005),
    (uuid.UUID("12345678-1234-5678-1234-567812345678"), "12345678-1234-5678-1234-567812345678"),
    (decimal.Decimal("0.10"), "0.10"),
    (decimal.Decimal("1E+400"), "1E+400"),
    (b"\x00\xff agent", "AP8gYWdlbnQ="),
    (bytearray(b"ab"), "YWI="),
    (memoryview(b"ab"), "YWI="),
    ({"b", "a", "c"}, ["a", "b", "c"]),
    (frozenset({3, 1, 2}), [1, 2, 3]),
    ({1, "1"}, ["1", 1]),  # by JSON text: a quote sorts before a digit
    (pathlib.PurePosixPath("/var/log/audit.wal"), "/var/log/audit.wal"),
    (Colour.RED, "red"),
    (Level.HIGH, 3),
    (Ticket(17, datetime.date(2026, 1, 2), frozenset({"b", "a"})),
     {"number": 17, "opened": "2026-01-02", "tags": ["a", "b"]}),
    (Order(id=uuid.UUID(int=7), total=decimal.Decimal("12.50"), placed=datetime.datetime(2026, 1, 2, tzinfo=UTC)),
     {"id": str(uuid.UUID(int=7)), "total": "12.50", "placed": "2026-01-02T00:00:00+00:00"}),
    (collections.deque([1, (2, 3)]), [1, [2, 3]]),
    (collections.OrderedDict([("z", 1), ("a", 2)]), {"z": 1, "a": 2}),
    ({uuid.UUID(int=1): 1, (1, 2): 2, Colour.RED: 3, 4: 4, None: 5},
     {str(uuid.UUID(int=1)): 1, "[1, 2]": 2, "red": 3, 4: 4, None: 5}),
    ({"when": [{"at": datetime.date(2026, 1, 1), "ids": {uuid.UUID(int=2)}}]},
     {"when": [{"at": "2026-01-01", "ids": [str(uuid.UUID(int=2))]}]}),
], ids=lambda v: type(v).__name__)
def test_awkward_values(value, expected):
    converted = to_jsonable(value)
    assert converted == expected
    assert json.loads(json.dumps(converted)) == json.loads(json.dumps(expected))


@pytest.mark.parametrize("value", [
    {"a": [1, 2.5, True, None, "ü"], 3: {"nested": ()}},
    [float("nan"), float("inf"), -0.0, 10 ** 30],
    "plain",
])
def test_what_json_dumps_takes_is_written_as_json_dumps_writes_it(value):
    assert json.dumps(to_jsonable(value)) == json.dumps(value)


def test_cycles_and_depth_become_marked_text():
    loop = {"name": "loop"}
    loop["self"] = loop
    assert to_jsonable(loop) == {"name": "loop", "self": "<circular reference: dict>"}
    shared = [1]
    assert to_jsonable([shared, shared]) == [[1], [1]]  # a repeat is no cycle
    deep = current = []
    for _ in range(500):
        current.append([])
        current = current[0]
    converted = JsonConverter(max_depth=10)(deep)
    for _ in range(10):
        converted = converted[0]
    assert converted == "<nested deeper than 10 levels: list>"
    json.dumps(to_jsonable(deep))  # the default depth stays well inside json.dumps' own


def test_unknown_types_go_through_default():
    class Opaque:
        def __repr__(self):
            return "Opaque()"

    assert to_jsonable({"x": Opaque()}) == {"x": "Opaque()"}

    class Tagged(JsonConverter):
        def default(self, value):
            return {"type": type(value).__name__}

    assert Tagged()([Opaque()]) == [{"type": "Opaque"}]
    assert to_jsonable(Ticket) == repr(Ticket)  # a dataclass's class is no record


def test_the_result_is_a_fresh_structure():
    original = {"items": [1, 2], "meta": {"k": "v"}}
    converted = to_jsonable(original)
    converted["items"].append(3)
    converted["meta"]["k"] = "changed"
    assert original == {"items": [1, 2], "meta": {"k": "v"}}


# -- values that fight back (tests/hostile_values.py) -------------------------

class MixedKeys:
    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return self.n


class MixedKeysConverter(JsonConverter):
    def default(self, value):
        if isinstance(value, MixedKeys):
            return {1: value.n, "b": value.n}  # keys sort_keys cannot order
        return super().default(value)


class RaisingDefault(JsonConverter):
    def default(self, value):
        raise Boom("my default")


class SelfDefault(JsonConverter):
    def default(self, value):
        return value  # comes back forever: the depth limit ends it


@pytest.mark.parametrize("make, expected", [
    pytest.param(BadRepr, "<unconvertible BadRepr: Boom: no repr>", id="repr raises"),
    pytest.param(lambda: BadRepr(Custom("odd")), "<unconvertible BadRepr: Custom: odd>", id="BaseException"),
    pytest.param(lambda: BadRepr(MemoryError()), "<unconvertible BadRepr: MemoryError>", id="MemoryError"),
    pytest.param(lambda: BadRepr(Boom("x" * 1000)), "<unconvertible BadRepr: Boom: %s...>" % ("x" * 300),
                 id="long message"),
    pytest.param(lambda: BadItems(a=1), "<unconvertible BadItems: Boom: no items>", id="items raises"),
    pytest.param(LyingMapping, "<unconvertible LyingMapping: KeyError: 'ghost'>", id="keys lie"),
    pytest.param(HiddenClass, "<unconvertible HiddenClass: Boom: no class>", id="__class__ raises"),
    pytest.param(lambda: Endless(["a", "b"]), ["a", "b"], id="endless __iter__"),
    pytest.param(lambda: OddInt(7), 7, id="int subclass"),
    pytest.param(lambda: OddFloat(2.5), 2.5, id="float subclass"),
    pytest.param(Nameless, "<unconvertible Nameless: Boom: no repr>", id="type name raises"),
    pytest.param(BrokenModel, "<unconvertible BrokenModel: Boom: no dump>", id="model_dump raises"),
    pytest.param(shell_without_field,
                 "<unconvertible Shell: AttributeError: 'Shell' object has no attribute 'inner'>",
                 id="dataclass field missing"),
    pytest.param(released_view,
                 "<unconvertible memoryview: ValueError: operation forbidden on released memoryview object>",
                 id="released memoryview"),
    pytest.param(lambda: {b"k": 1, (1, b"v"): 2}, {"aw==": 1, '[1, "dg=="]': 2}, id="bytes keys"),
    pytest.param(lambda: [BadRepr(), 1], ["<unconvertible BadRepr: Boom: no repr>", 1], id="only that value"),
    pytest.param(lambda: (x for x in [1]), None, id="generator"),
    pytest.param(FakeDataclass, "<unconvertible FakeDataclass: Boom: no fields>", id="__dataclass_fields__ raises"),
    pytest.param(ReprNotText, "<unconvertible ReprNotText: TypeError: __repr__ returned non-string (type int)>",
                 id="repr not text"),
    pytest.param(lambda: enum.Enum("Huge", {"N": BIG}).N, "<integer of %d bits: %s>" % (BIG.bit_length(), hex(BIG)),
                 id="enum of a long integer"),
])
def test_a_value_that_raises_becomes_marked_text(make, expected):
    converted = to_jsonable(make())
    if expected is None:
        assert converted.startswith("<generator object")  # its repr; it is not run
    else:
        assert converted == expected
    assert type(json.loads(json.dumps(converted))) is type(converted)


def test_a_key_whose_type_answers_eq_with_an_exception_is_marked():
    # whether == is asked (by the ABC caches) or repr first depends on what
    # ran before: either way the key becomes marked text
    (key,) = to_jsonable({Nameless(): 1})
    assert key in ("<unconvertible Nameless: Boom: eq>", "<unconvertible Nameless: Boom: no repr>")


def test_str_subclasses_become_plain_text_without_their_overrides(monkeypatch):
    value = {OddStr("k"): [OddStr("v")], "n": {OddStr("s")}}
    monkeypatch.setattr(OddStr, "armed", True)
    converted = to_jsonable(value)
    assert converted == {"k": ["v"], "n": ["s"]}
    assert [type(key) for key in converted] == [str, str] and type(converted["k"][0]) is str


def test_user_defaults_that_raise_or_loop_are_marked():
    assert RaisingDefault()({"x": object()}) == {"x": "<unconvertible object: Boom: my default>"}
    assert SelfDefault(max_depth=5)([object()]) == ["<nested deeper than 5 levels: object>"]
    converted = MixedKeysConverter()({MixedKeys(1), MixedKeys(2)})
    assert converted == [{1: 1, "b": 1}, {1: 2, "b": 2}]


@pytest.mark.parametrize("value", [BIG, -BIG - 1, OddInt(BIG)], ids=["positive", "negative", "subclass"])
def test_integers_past_the_digit_limit_become_exact_hex_text(value):
    converted = to_jsonable({"n": value, value: "key", "in set": {value}, "in list": [value]})
    plain = int.__int__(value)
    text = "<integer of %d bits: %s>" % (plain.bit_length(), hex(plain))
    assert converted == {"n": text, text: "key", "in set": [text], "in list": [text]}
    assert int(text.split(": ")[1][:-1], 16) == plain
    json.dumps(converted)


def test_integers_up_to_the_digit_limit_stay_numbers():
    limit = sys.get_int_max_str_digits()
    largest = 10 ** limit - 1  # exactly `limit` digits: json.dumps still writes it
    assert to_jsonable([largest]) == [largest]
    assert json.dumps(to_jsonable(largest)) == str(largest)


@pytest.mark.parametrize("value", [
    {"k\ud800": ["x\udfff", "\ud83d\ude00"]},
    [float("nan"), float("inf"), float("-inf")],
    {float("nan"): 1},
])
def test_text_json_dumps_writes_stays_as_it_writes_it(value):
    """Lone surrogates and NaN are json.dumps' to write: \\udXXX escapes
    (exact, ASCII) and NaN, as the host would have written them."""
    assert json.dumps(to_jsonable(value)) == json.dumps(value)


@pytest.mark.parametrize("signal", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_signals_to_stop_still_propagate(signal):
    with pytest.raises(signal):
        to_jsonable({"a": [BadRepr(signal())]})


def test_running_out_of_stack_is_marked_not_raised():
    """An agent that captures deep in its own recursion: wherever the stack
    ends, the walk marks what it could not reach and returns."""
    nested = [[[[BadRepr(), {"k": [1, {2, 3}]}]]]] * 2

    def at_depth(levels, then):
        return at_depth(levels - 1, then) if levels else then()

    def room(levels=0):  # how deep at_depth itself can go from here
        try:
            return room(levels + 1)
        except RecursionError:
            return levels

    deepest, results = room(), []
    for headroom in range(8, 80):  # a few frames for the call itself and one marked text
        results.append(at_depth(deepest - headroom, lambda: to_jsonable(nested)))
    assert any("RecursionError" in json.dumps(result) for result in results)
    assert results[-1] == to_jsonable(nested)  # with room enough, the full conversion
