"""AuditTrail: one engine shared by threads, asyncio and callbacks, with
defaults for the triplet and the review and converted ctx and trace."""
import asyncio
import datetime
import json
import os
import shutil
import socket
import sys
import threading
import uuid
import warnings

import pytest

from agent_logs import verified_records
from conftest import scaled
from hostile_values import BIG, BadItems, BadRepr, Boom, Custom, HiddenClass, OddStr
from vorm_zel_audit import verify_log
from vorm_zel_audit.agents import NOT_REVIEWED, AuditTrail, JsonConverter, LostRecordError, LostRecordWarning


@pytest.fixture
def trail(wal_path):
    with AuditTrail(wal_path, provenance="triage-agent", purpose="resolve ticket") as trail:
        yield trail


def test_defaults_fill_the_triplet_and_an_unreviewed_chain(trail):
    record = trail.capture("Ticket 17", "refund", decision_ref="step-1")
    assert json.loads(record.ppp_json) == {"provenance": "triage-agent",
                                           "place": "%s/%d" % (socket.gethostname(), os.getpid()),
                                           "purpose": "resolve ticket"}
    review = json.loads(record.human_delta_chain_json)
    assert (review["agent_decision_ref"], review["resolved"], review["terminal_node"]) == \
        ("step-1", False, NOT_REVIEWED)
    uuid.UUID(review["chain_id"])
    other = trail.capture("Ticket 18", "refund", provenance="p", place="q", purpose="r")
    assert json.loads(other.ppp_json) == {"provenance": "p", "place": "q", "purpose": "r"}


def test_a_given_review_is_sealed_as_it_is(trail, vz):
    review = vz.HumanDeltaChain("ticket-17", True, "supervisor-ana", "c-1")
    record = trail.capture("Ticket 17", "refund", review=review)
    assert json.loads(record.human_delta_chain_json) == {
        "chain_id": "c-1", "agent_decision_ref": "ticket-17", "resolved": True, "terminal_node": "supervisor-ana"}


def test_sealed_texts_are_json_dumps_of_the_converted_values(trail):
    when = datetime.datetime(2026, 12, 7, 4, 13, 8, tzinfo=datetime.timezone.utc)
    ctx = {"ticket": 17, "at": when, "tags": ("a", "b"), "note": "ünï \"q\""}
    trace = [{"step": "classify", "id": uuid.UUID(int=1)}]
    record = trail.capture({"text": "Ticket 17"}, {"action": "refund", "amount": 12.5}, ctx=ctx, trace=trace)
    assert record.ctx_json == json.dumps({"ticket": 17, "at": when.isoformat(), "tags": ["a", "b"],
                                          "note": "ünï \"q\""})
    assert record.reasoning_trace_json == json.dumps([{"step": "classify", "id": str(uuid.UUID(int=1))}])
    assert record.prompt == json.dumps({"text": "Ticket 17"})
    assert record.output == json.dumps({"action": "refund", "amount": 12.5})
    assert trail.capture("p", "o").ctx_json == "null"


def test_a_converter_of_ones_own_is_used_for_ctx_trace_and_outputs(wal_path):
    class Upper(JsonConverter):
        def convert(self, value, depth, active):
            return value.upper() if isinstance(value, str) else super().convert(value, depth, active)

    with AuditTrail(wal_path, converter=Upper()) as trail:
        record = trail.capture("keep", ["x"], ctx=["y", 1], trace=lambda: 0)
    assert (record.prompt, record.output, record.ctx_json) == ("keep", '["X"]', '["Y", 1]')
    assert record.reasoning_trace_json.startswith('"<FUNCTION')


@pytest.mark.slow
def test_concurrent_threads_never_see_a_busy_engine(wal_path):
    threads, per_thread = 16, scaled(2000, 200)
    errors, previous = [], sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with AuditTrail(wal_path) as trail:
            def work(number):
                try:
                    for index in range(per_thread):
                        trail.capture("t%d-%d" % (number, index), "ok", ctx={"thread": number, "index": index},
                                      trace=[{"step": index}])
                except BaseException as exc:  # collected, asserted below
                    errors.append(exc)
            workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
            for worker in workers:
                worker.start()
            for worker in workers:
                worker.join()
            lines = verified_records(trail)
    finally:
        sys.setswitchinterval(previous)
    assert errors == []
    assert len(lines) == threads * per_thread
    assert len({line["prompt"] for line in lines}) == threads * per_thread


def test_acapture_from_100_concurrent_tasks(wal_path):
    async def main(trail):
        async def task(number):
            await asyncio.sleep(0)
            return await trail.acapture("task %d" % number, {"done": number}, ctx={"task": number})
        return await asyncio.gather(*(task(n) for n in range(100)))

    with AuditTrail(wal_path) as trail:
        records = asyncio.run(main(trail))
        lines = verified_records(trail)
    assert sorted(r.prompt for r in records) == sorted("task %d" % n for n in range(100))
    assert [line["id"] for line in lines] == [record.id for record in records]  # sealed in the order made


def test_acapture_converts_on_the_calling_thread(wal_path):
    async def main(trail):
        ctx = {"items": [1]}
        pending = asyncio.ensure_future(trail.acapture("p", "o", ctx=ctx))
        await asyncio.sleep(0)
        ctx["items"].append(2)  # after the call: must not reach the record
        return await pending

    with AuditTrail(wal_path) as trail:
        assert json.loads(asyncio.run(main(trail)).ctx_json) == {"items": [1]}


class RecordingNotary:
    def __init__(self):
        self.calls = []

    def start(self):
        self.calls.append("start")

    def stop(self):
        self.calls.append("stop")


def test_the_notary_runs_while_the_trail_is_open(wal_path):
    notary = RecordingNotary()
    with AuditTrail(wal_path, notary=notary) as trail:
        assert notary.calls == ["start"]
        trail.capture("p", "o")
    assert notary.calls == ["start", "stop"]
    trail.close()
    assert notary.calls == ["start", "stop"]


def test_notarize_every_signs_checkpoints_and_a_last_one_on_close(wal_path):
    with AuditTrail(wal_path, notarize_every=3600) as trail:
        for number in range(5):
            trail.capture("prompt %d" % number, "output")
        key = trail.public_key_hex()
    report = verify_log(wal_path, key, require_notarized=True)
    assert report.passed, report.format_text()
    assert report.notarized.lines_covered == 5 and report.proven.complete_and_in_order
    with pytest.raises(ValueError, match="not both"):
        AuditTrail(wal_path, notarize_every=1, notary=RecordingNotary())
    with pytest.raises(ValueError, match="in-memory"):
        AuditTrail(":memory:", notarize_every=1)


def test_a_closed_trail_refuses_captures(wal_path):
    trail = AuditTrail(wal_path)
    trail.capture("p", "o")
    trail.close()
    assert trail.closed
    with pytest.raises(ValueError, match="closed"):
        trail.capture("p", "o")
    with pytest.raises(ValueError, match="closed"):
        asyncio.run(trail.acapture("p", "o"))
    with pytest.raises(ValueError, match="closed"):
        trail.public_key_hex()


def test_other_warnings_raised_during_a_capture_are_passed_on(wal_path):
    class NoisyDict(dict):  # json.dumps calls items() of a dict subclass, inside capture
        def items(self):
            warnings.warn("from json.dumps", UserWarning)
            return super().items()

    with AuditTrail(wal_path, converter=lambda value: NoisyDict(k=value)) as trail:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            record = trail.capture("p", "o", ctx=1)
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, "from json.dumps")] * 2
    assert record.ctx_json == '{"k": 1}'


# -- values that would have broken a capture ----------------------------------

def test_the_values_of_the_issue_are_sealed_not_raised(trail):
    ctx = {"cut": "half a pair \ud83d", "big": BIG, "obj": BadRepr(), "map": BadItems(a=1), "k\udc80": [BIG]}
    record = trail.capture("cut \ud83d", {"n": BIG, "t": "x\udfff"}, ctx=ctx, trace=[HiddenClass()])
    big = "<integer of %d bits: %s>" % (BIG.bit_length(), hex(BIG))
    assert record.prompt == "cut \ufffd"
    assert json.loads(record.output) == {"n": big, "t": "x\udfff"}
    assert json.loads(record.ctx_json) == {"cut": "half a pair \ud83d", "big": big,
                                           "obj": "<unconvertible BadRepr: Boom: no repr>",
                                           "map": "<unconvertible BadItems: Boom: no items>", "k\udc80": [big]}
    assert json.loads(record.reasoning_trace_json) == ["<unconvertible HiddenClass: Boom: no class>"]
    (line,) = verified_records(trail)
    assert line["id"] == record.id and line["prompt"] == "cut \ufffd"


@pytest.mark.parametrize("field", ["provenance", "place", "purpose", "decision_ref"])
def test_lone_surrogates_in_the_utf8_texts_become_replacement_characters(trail, field):
    record = trail.capture("p", "o", **{field: "a\udc80b\ud83d\ude00"})  # a lone one, then a pair
    sealed = json.loads(record.human_delta_chain_json)["agent_decision_ref"] if field == "decision_ref" else \
        json.loads(record.ppp_json)[field]
    assert sealed == "a\ufffdb\U0001f600"
    verified_records(trail)


def test_str_subclasses_are_sealed_as_their_text(trail, monkeypatch):
    prompt, output, ctx, agent = OddStr("prompt \ud800"), OddStr("output"), {OddStr("k"): OddStr("v")}, OddStr("agent")
    monkeypatch.setattr(OddStr, "armed", True)
    record = trail.capture(prompt, output, ctx=ctx, provenance=agent)
    assert (record.prompt, record.output, record.ctx_json) == ("prompt \ufffd", "output", '{"k": "v"}')
    assert json.loads(record.ppp_json)["provenance"] == "agent"


@pytest.mark.parametrize("fields, message", [
    ({"review": "approved"}, "review must be a HumanDeltaChain, not str"),
    ({"auto_insight": 1}, "auto_insight must be a bool, not int"),
    ({"provenance": 5}, "argument 'provenance'"),
    ({"purpose": b"p"}, "argument 'purpose'"),
    ({"decision_ref": None}, "argument 'agent_decision_ref'"),
])
def test_misuse_still_raises(trail, fields, message):
    with pytest.raises(TypeError, match=message):
        trail.capture("p", "o", **fields)
    trail.capture("p", "o")
    assert len(verified_records(trail)) == 1


def mine_raises(value):
    raise Boom("mine")


def cyclic(value):
    loop = [value]
    loop.append(loop)
    return loop


WHEN = datetime.datetime(2026, 12, 7, 4, 13, tzinfo=datetime.timezone.utc)


@pytest.mark.parametrize("converter, expected", [
    (mine_raises, {"<converter failed>": "Boom: mine", "<default conversion>": {"at": WHEN.isoformat()}}),
    (lambda value: {"at": value["at"], "n": BIG},  # returns what json.dumps refuses: converted by the table
     {"at": WHEN.isoformat(), "n": "<integer of %d bits: %s>" % (BIG.bit_length(), hex(BIG))}),
    (lambda value: BadItems(a=1), "<unconvertible BadItems: Boom: no items>"),
    (cyclic, [{"at": WHEN.isoformat()}, "<circular reference: list>"]),
])
def test_a_converter_of_ones_own_that_raises_or_returns_junk_is_covered(wal_path, converter, expected):
    with AuditTrail(wal_path, converter=converter) as trail:
        record = trail.capture("p", "o", ctx={"at": WHEN})
        assert json.loads(record.ctx_json) == expected
        verified_records(trail)


class FailingDumps:
    """The host's json.dumps, as the module calls it, failing on ctx
    ``{"fail": True}`` (as a BaseException subclass, like the module's
    PanicException) and, once ``hold`` is set, waiting on the trail's
    worker until ``release``."""

    def __init__(self, monkeypatch):
        self.real = json.dumps
        self.hold = False
        self.entered = threading.Event()
        self.released = threading.Event()
        monkeypatch.setattr(json, "dumps", self)

    def __call__(self, value, *args, **kwargs):
        if self.hold and threading.current_thread().name.startswith("vorm-zel-trail"):
            self.entered.set()
            assert self.released.wait(60), "never released"  # a safety net, not a timing assertion
        if value == {"fail": True}:
            raise Custom("serialiser broke")
        return self.real(value, *args, **kwargs)

    def release(self):
        self.released.set()


@pytest.fixture
def dumps(monkeypatch):
    return FailingDumps(monkeypatch)


@pytest.mark.parametrize("policy", ["callable", "raise", "warn"])
def test_a_capture_the_module_cannot_finish_goes_to_the_policy(wal_path, dumps, policy):
    losses = []
    with AuditTrail(wal_path, provenance="triage", on_lost_record=losses.append if policy == "callable" else policy) \
            as trail:
        if policy == "raise":
            with pytest.raises(LostRecordError) as caught:
                trail.capture("p", "o", ctx={"fail": True})
            losses.append(caught.value.lost)
            assert caught.value.record is None and isinstance(caught.value.__cause__, Custom)
        elif policy == "warn":
            with pytest.warns(LostRecordWarning, match="a decision by triage was not sealed: Custom: serialiser broke"):
                assert trail.capture("p", "o", ctx={"fail": True}) is None
        else:
            assert trail.capture("p", "o", ctx={"fail": True}) is None
        after = trail.capture("after", "o")
        lines = verified_records(trail)
    assert [line["id"] for line in lines] == [after.id]  # the chain goes on from where it was
    if policy != "warn":
        (lost,) = losses
        assert (lost.record, lost.record_id, lost.wal_path, lost.provenance) == (None, None, wal_path, "triage")
        assert isinstance(lost.error, Custom) and lost.reason == "Custom: serialiser broke"
        assert lost.decision.ctx == {"fail": True} and lost.decision.prompt == "p"
        assert lost.describe() == "a decision by triage was not sealed: Custom: serialiser broke"


def test_a_warning_from_elsewhere_under_an_error_filter_does_not_fail_the_capture(trail, monkeypatch):
    real = json.dumps

    def noisy(value, *args, **kwargs):  # json.dumps runs inside the module's capture
        warnings.warn("from elsewhere", UserWarning)
        return real(value, *args, **kwargs)

    monkeypatch.setattr(json, "dumps", noisy)
    with warnings.catch_warnings(record=True) as shown:
        warnings.simplefilter("always")
        trail.capture("p", "o")
    assert [str(w.message) for w in shown] == ["from elsewhere"] * 2  # passed on
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        record = trail.capture("p", "o")
    assert record is not None
    monkeypatch.undo()
    assert len(verified_records(trail)) == 2


# -- a loss nobody awaits -----------------------------------------------------

def recording_handler(handled):
    def handler(loop, context):
        handled.append(context)
    return handler


def test_a_loss_whose_caller_timed_out_reaches_the_loop_and_the_next_call(wal_path, dumps):
    handled = []

    async def main(trail):
        asyncio.get_running_loop().set_exception_handler(recording_handler(handled))
        dumps.hold = True
        with pytest.raises(asyncio.TimeoutError):  # the seal waits until released: the wait always ends first
            await asyncio.wait_for(trail.acapture("timed out", "o", ctx={"fail": True}), timeout=0.05)
        dumps.release()
        return await trail.acapture("next", "o")  # sealed after the first, on the same worker

    trail = AuditTrail(wal_path, on_lost_record="raise")
    with pytest.raises(LostRecordError) as caught:  # raised by the next call, once its own decision is sealed
        asyncio.run(main(trail))
    lost = caught.value.lost
    assert lost.record is None and lost.decision.prompt == "timed out"
    assert [context["exception"] for context in handled] == [caught.value]
    assert "reached no caller" in handled[0]["message"]
    dumps.hold = False
    assert [line["prompt"] for line in verified_records(trail)] == ["next"]
    trail.capture("then", "o")  # raised once only
    trail.close()


def test_a_loss_of_a_task_torn_down_with_its_loop_is_raised_by_close(tmp_path, dumps, caplog):
    directory = tmp_path / "gone"
    directory.mkdir()
    trail = AuditTrail(str(directory / "audit.wal"), on_lost_record="raise")
    shutil.rmtree(str(directory))

    async def main():
        dumps.hold = True
        asyncio.ensure_future(trail.acapture("left behind", "o"))
        await asyncio.get_running_loop().run_in_executor(None, dumps.entered.wait)
        # returning leaves the task to asyncio.run, which cancels it and closes the loop

    asyncio.run(main())
    dumps.release()
    with pytest.raises(LostRecordError) as caught:
        trail.close()
    assert caught.value.record.prompt == "left behind"  # sealed and chained, not written
    assert any("reached no caller" in message for message in caplog.messages)
    trail.close()  # raised once only


def test_a_decision_whose_caller_stopped_waiting_is_still_sealed(wal_path, dumps):
    async def main(trail):
        dumps.hold = True
        first = asyncio.ensure_future(trail.acapture("first", "o"))
        await asyncio.get_running_loop().run_in_executor(None, dumps.entered.wait)
        with pytest.raises(asyncio.TimeoutError):  # queued behind the first: not started yet
            await asyncio.wait_for(trail.acapture("queued", "o"), timeout=0.05)
        dumps.release()
        await first

    trail = AuditTrail(wal_path)
    key = trail.public_key_hex()
    asyncio.run(main(trail))
    trail.close()  # waits for the queued seal
    report = verify_log(wal_path, key, max_failures=None)
    assert report.passed and report.records == 2
    with open(wal_path, encoding="utf-8") as handle:
        assert [json.loads(line)["prompt"] for line in handle] == ["first", "queued"]
