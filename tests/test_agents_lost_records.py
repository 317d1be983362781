"""A log that cannot be written: every lost record reaches the trail's
policy, whatever the warnings filters say, and the chain goes on."""
import os
import warnings

import pytest

from vorm_zel_audit.agents import AuditTrail, LostRecordError, LostRecordWarning


@pytest.fixture
def unwritable(tmp_path):
    """A trail whose log directory is removed after its first record."""
    directory = tmp_path / "logs"
    directory.mkdir()
    path = str(directory / "audit.wal")

    def make(policy):
        trail = AuditTrail(path, on_lost_record=policy)
        trail.capture("written", "ok")
        for name in os.listdir(str(directory)):
            os.remove(str(directory / name))
        directory.rmdir()
        return trail
    return make


LOSSES = 5


def test_raise_carries_each_lost_record(unwritable):
    trail = unwritable("raise")
    lost = []
    for index in range(LOSSES):
        with pytest.raises(LostRecordError) as caught:
            trail.capture("lost %d" % index, "o")
        lost.append(caught.value.record)
        assert caught.value.record.id in str(caught.value)
        assert "No such file or directory" in caught.value.lost.reason
    assert [record.prompt for record in lost] == ["lost %d" % i for i in range(LOSSES)]
    assert len({record.id for record in lost}) == LOSSES


@pytest.mark.parametrize("user_filter", ["default", "once", "module"])
def test_warn_names_every_lost_record_under_the_usual_filters(unwritable, user_filter):
    trail = unwritable("warn")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter(user_filter)
        records = [trail.capture("lost %d" % index, "o") for index in range(LOSSES)]
    assert [w.category for w in caught] == [LostRecordWarning] * LOSSES
    for record, warning in zip(records, caught):
        assert record.id in str(warning.message)
        assert warning.filename == __file__  # shown at the caller of capture


def test_warn_can_still_be_turned_into_an_error(unwritable):
    trail = unwritable("warn")
    with warnings.catch_warnings():
        warnings.simplefilter("error", LostRecordWarning)
        with pytest.raises(LostRecordWarning):
            trail.capture("lost", "o")


def test_a_callback_gets_every_loss_and_the_chain_goes_on(unwritable, vz):
    losses = []
    trail = unwritable(losses.append)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing else may surface
        records = [trail.capture("lost %d" % index, "o") for index in range(LOSSES)]
    assert [loss.record for loss in losses] == records
    assert all(loss.wal_path == trail.wal_path and loss.record_id == loss.record.id for loss in losses)
    assert all(loss.reason.startswith("vorm_zel: ") for loss in losses)


def test_a_written_log_reports_nothing(wal_path):
    losses = []
    with AuditTrail(wal_path, on_lost_record=losses.append) as trail:
        for index in range(3):
            trail.capture("p%d" % index, "o")
    assert losses == []


def test_an_unknown_policy_is_refused(wal_path):
    with pytest.raises(ValueError, match="on_lost_record"):
        AuditTrail(wal_path, on_lost_record="ignore")


def test_a_lost_record_is_still_made_from_its_three_fields(unwritable):
    from vorm_zel_audit.agents import LostRecord

    trail = unwritable(lambda lost: None)
    record = trail.capture("lost", "o")
    lost = LostRecord(record, trail.wal_path, "why")  # as callables and tests of one's own make them
    assert (lost.error, lost.provenance, lost.decision, lost.record_id) == (None, None, None, record.id)
    assert lost.describe() == "record %s was sealed but not written to the log: why" % record.id
    unsealed = LostRecord(None, trail.wal_path, "Boom: x", provenance="agent/tool:t")
    assert unsealed.record_id is None and unsealed.describe() == "a decision by agent/tool:t was not sealed: Boom: x"
    assert LostRecord(None, "w", "Boom: x").describe() == "a decision was not sealed: Boom: x"


# -- Unclaimed: the hand-over between the worker and the awaiting task --------

def test_a_failure_told_to_a_task_cancelled_before_it_woke_is_kept():
    import asyncio

    from vorm_zel_audit.agents.unclaimed import Handoff, Unclaimed

    unclaimed, error = Unclaimed(), RuntimeError("lost")
    loop = asyncio.new_event_loop()
    try:
        handoff = Handoff(loop, loop.create_future())
        handoff.waiter.set_exception(error)  # the worker's outcome arrived ...
        unclaimed.abandon(handoff, asyncio.CancelledError())  # ... but the task woke up cancelled
    finally:
        loop.close()
    assert unclaimed.pop() is error and unclaimed.pop() is None


def test_a_failure_whose_loop_no_longer_runs_is_kept():
    import asyncio

    from vorm_zel_audit.agents.unclaimed import Handoff, Unclaimed

    unclaimed, error = Unclaimed(), RuntimeError("lost")
    loop = asyncio.new_event_loop()
    handoff = Handoff(loop, loop.create_future())
    unclaimed.failed(handoff, error)  # told through call_soon_threadsafe: the loop is not running to tell it
    assert unclaimed.pop() is error and unclaimed.pop() is None
    loop.close()
    unclaimed.failed(Handoff(loop, handoff.waiter), error)  # a closed loop refuses the call at once
    assert unclaimed.pop() is error
