"""Property tests over values that fight back: whatever an agent carries,
the converter returns what json.dumps takes, and a capture seals it into a
log that verifies."""
import collections
import datetime
import decimal
import json
import uuid

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from agent_logs import verified_records
from hostile_values import (BIG, BadItems, BadRepr, BrokenModel, Custom, Endless, FakeDataclass, HiddenClass,
                            LyingMapping, Nameless, OddFloat, OddInt, OddStr, ReprNotText, released_view,
                            shell_without_field)
from vorm_zel_audit.agents import AuditTrail, to_jsonable

LONE = st.sampled_from(["\ud800", "\udfff", "\udc80", "\ud83d"])
TEXT = st.one_of(st.text(max_size=8), st.builds(lambda a, lone, b: a + lone + b, st.text(max_size=4), LONE,
                                                st.text(max_size=4)))
LONG_INTEGERS = st.sampled_from([5001, -5001, 4300]).map(lambda digits: (10 ** abs(digits) - 1) * (1 if digits > 0 else -1))
INTEGERS = st.one_of(st.integers(), LONG_INTEGERS, st.builds(OddInt, st.integers()))

class Make:
    """A hostile value, made only when the test runs: Hypothesis itself
    inspects what it draws, and some of these values fight that too."""

    def __init__(self, make):
        self.make = make

    def __repr__(self):
        return "Make(%s)" % getattr(self.make, "__qualname__", "?")


def realise(value):
    if isinstance(value, Make):
        return value.make()
    if type(value) in (list, tuple, collections.deque):
        return type(value)(realise(item) for item in value)
    if type(value) is dict:
        return {key: realise(item) for key, item in value.items()}
    return value


FIGHTERS = st.sampled_from([
    lambda: BadRepr(), lambda: BadRepr(Custom("odd")), lambda: BadRepr(MemoryError()), lambda: BadRepr(RecursionError()),
    lambda: BadItems(a=1), lambda: LyingMapping(), lambda: HiddenClass(), lambda: Endless([1, "x"]),
    lambda: Nameless(), lambda: BrokenModel(), shell_without_field, released_view, lambda: (n for n in [1]), lambda: OddStr("odd\ud800"),
    lambda: OddFloat(float("nan")), lambda: OddInt(BIG), lambda: decimal.Decimal("NaN"),
    lambda: datetime.datetime(2026, 1, 2), lambda: uuid.UUID(int=3), lambda: object(),
    lambda: FakeDataclass(), lambda: ReprNotText(),
]).map(lambda make: Make(make))

LEAVES = st.one_of(st.none(), st.booleans(), st.floats(), INTEGERS, TEXT, st.binary(max_size=8), FIGHTERS)
HASHABLE = st.one_of(TEXT, INTEGERS, st.floats(), st.binary(max_size=4), st.booleans(), st.none(),
                     st.tuples(TEXT, INTEGERS), st.frozensets(INTEGERS, max_size=3),
                     st.builds(BadRepr))  # Nameless and HiddenClass as keys: test_agents_convert.py

VALUES = st.recursive(LEAVES, lambda children: st.one_of(
    st.lists(children, max_size=4),
    st.lists(children, max_size=3).map(tuple),
    st.lists(children, max_size=3).map(collections.deque),
    st.dictionaries(HASHABLE, children, max_size=4),
    st.sets(HASHABLE, max_size=4),
), max_leaves=20)


@settings(max_examples=300, deadline=None)
@given(VALUES)
def test_the_converter_always_returns_what_json_dumps_takes(value):
    converted = to_jsonable(realise(value))
    text = json.dumps(converted)
    assert json.dumps(to_jsonable(converted)) == text  # converting again changes nothing


def test_a_capture_never_raises_and_its_log_verifies(tmp_path):
    with AuditTrail(str(tmp_path / "audit.wal"), on_lost_record="raise") as trail:
        @settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
        @given(VALUES, VALUES, VALUES, TEXT, TEXT)
        def capture(prompt, output, ctx, provenance, decision_ref):
            prompt, output, ctx = realise(prompt), realise(output), realise(ctx)
            record = trail.capture(prompt, output, ctx=ctx, trace=[ctx, prompt], provenance=provenance,
                                   decision_ref=decision_ref)
            for text in (record.prompt, record.output, record.ppp_json, record.human_delta_chain_json):
                text.encode("utf-8")
            json.loads(record.ctx_json)
            json.loads(record.reasoning_trace_json)

        capture()
        assert len(verified_records(trail)) >= 150
