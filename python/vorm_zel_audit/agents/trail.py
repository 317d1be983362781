"""AuditTrail: one ZELEngine that threads, asyncio and framework callbacks share.

``ZELEngine.capture`` never waits: a second call on a busy engine fails with
``RuntimeError: Already borrowed``. A trail puts a lock around every capture,
fills in the triplet and the review when the caller has none, converts
``ctx`` and the trace to JSON-able values first (``convert.py``), makes every
text the module stores as UTF-8 encodable (``safe_text.py``), and applies a
policy to every record the log could not take and every capture that made
none (``lost_records.py``)::

    from vorm_zel_audit.agents import AuditTrail

    with AuditTrail("audit.wal", provenance="triage-agent/v3") as trail:
        record = trail.capture("Ticket 17 from Ada", {"action": "refund"},
                               ctx={"ticket": 17, "at": datetime.now(timezone.utc)})

``capture`` raises only for misuse: a closed trail (``ValueError``), a
``review`` that is not a ``HumanDeltaChain``, an ``auto_insight`` that is not
a ``bool``, a ``provenance``, ``place``, ``purpose`` or ``decision_ref`` that
is not a ``str`` (``TypeError``), and whatever the lost-record policy raises.
Any other failure, wherever it comes from, is a lost decision for the policy.

The module is imported when the first trail is made, not when this file is.
"""
from __future__ import annotations

import asyncio
import concurrent.futures
import dataclasses
import json
import os
import socket
import threading
import warnings
from typing import Any, List, Optional

from .convert import Converter, JsonConverter, finish, to_jsonable
from .lost_records import LostRecord, LostRecordPolicy, is_lost_record_warning, raise_lost_record, resolve_policy
from .notary_policy import NotaryPolicy, NotaryReports
from .safe_text import PASS_THROUGH, encodable_text, error_text, type_name, unconvertible
from .unclaimed import Handoff, Unclaimed

NOT_REVIEWED = "not reviewed"
"""The review's ``terminal_node`` when no human looked at a decision."""

DEFAULT_PROVENANCE = "agent"
DEFAULT_PURPOSE = "agent decision"

CONVERTER_FAILED = "<converter failed>"
"""Key of the object that stands for a value the trail's own converter
raised for: the error, and beside it under ``DEFAULT_CONVERSION`` the value
as the default converter gives it."""
DEFAULT_CONVERSION = "<default conversion>"

# warnings.catch_warnings swaps process-wide state; two trails recording at
# once from two threads would restore each other's filters in the wrong
# order. The module holds the GIL through a capture anyway, so one lock for
# every trail's recording costs no parallelism.
_RECORDING_LOCK = threading.Lock()

# Guards the making of a trail's worker, apart from the trail's own lock:
# that one is held through every seal, and acapture must not wait for a seal
# on the event loop's thread.
_WORKER_LOCK = threading.Lock()


def default_place() -> str:
    """``host/pid`` of this process."""
    return "%s/%d" % (socket.gethostname(), os.getpid())


@dataclasses.dataclass(frozen=True)
class Decision:
    """The arguments of one capture, converted and ready for the engine."""

    ctx: Any
    prompt: str
    trace: Any
    output: str
    triplet: Any
    review: Any
    auto_insight: bool


class AuditTrail:
    """A thread-safe façade over one ``ZELEngine``.

    ``wal_path`` is the engine's log (``":memory:"`` for none). ``provenance``,
    ``place`` and ``purpose`` are the triplet's defaults for captures that do
    not name their own (``place`` defaults to ``host/pid``). ``converter``
    turns ``ctx``, the trace and non-text prompts and outputs into JSON-able
    values. ``on_lost_record`` is ``"warn"``, ``"raise"`` or a callable (see
    ``lost_records.py``). ``notarize_every``: seconds between signed
    checkpoints of the log (``LOG.checkpoints``, with the log's own key) by a
    ``vorm_zel_audit.Notary`` thread, which signs a last one on ``close()``;
    None (the default) for none. ``on_notary_error`` says what becomes of
    each checkpoint that thread fails to sign: ``"warn"``, ``"raise"`` or a
    callable (see ``notary_policy.py``; default: ``"raise"`` when
    ``on_lost_record`` is, else ``"warn"``). ``notary``, instead, is any
    object with ``start()`` and ``stop()``: started once the engine is open,
    stopped by ``close()``.
    """

    def __init__(self, wal_path: str, *, provenance: str = DEFAULT_PROVENANCE, place: Optional[str] = None,
                 purpose: str = DEFAULT_PURPOSE, converter: Converter = to_jsonable,
                 on_lost_record: LostRecordPolicy = "warn", notarize_every: Optional[float] = None,
                 notary: Any = None, on_notary_error: NotaryPolicy = None) -> None:
        import vorm_zel  # here, so that importing this package never loads the module

        self._module = vorm_zel
        self.wal_path = wal_path
        self.provenance = provenance
        self.place = default_place() if place is None else place
        self.purpose = purpose
        self.converter = converter
        self._on_lost_record = resolve_policy(on_lost_record)
        self._lock = threading.Lock()
        self._executor: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._unclaimed = Unclaimed()
        if notarize_every is not None and notary is not None:
            raise ValueError("give notarize_every or notary, not both")
        if notarize_every is not None and wal_path == ":memory:":
            raise ValueError("an in-memory engine writes no log to notarise")
        if on_notary_error is not None and notarize_every is None:
            raise ValueError("on_notary_error applies to the notary of notarize_every")
        self._notary_reports: Optional[NotaryReports] = None
        if notarize_every is not None:
            from ..notary import check_interval

            check_interval(notarize_every)
            self._notary_reports = NotaryReports(on_notary_error, on_lost_record)
        self._engine: Any = vorm_zel.ZELEngine(wal_path)  # creates the key file the notary signs with
        if notarize_every is not None:
            from ..notary import Notary

            notary = Notary(wal_path, interval=notarize_every, on_error=self._notary_reports)
        self._notary = notary
        if notary is not None:
            notary.start()

    # -- public surface ---------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._engine is None

    def public_key_hex(self) -> str:
        with self._lock:
            return str(self._open_engine().public_key_hex())

    def capture(self, prompt: Any, output: Any, *, ctx: Any = None, trace: Any = None,
                provenance: Optional[str] = None, place: Optional[str] = None, purpose: Optional[str] = None,
                review: Any = None, decision_ref: str = "", auto_insight: bool = True) -> Any:
        """Seal one decision and return its ``SealedRecord``.

        ``prompt`` and ``output`` that are not ``str`` are stored as the
        ``json.dumps`` text of their converted value. ``review`` is a
        ``HumanDeltaChain``; without one, the record carries a fresh chain
        with ``decision_ref``, ``resolved=False`` and ``"not reviewed"``.
        Returns None when the capture made no record and the lost-record
        policy did not raise. Once the decision is sealed, raises the oldest
        lost-record error that reached no caller, if there is one.
        """
        decision = self.prepare(prompt, output, ctx=ctx, trace=trace, provenance=provenance, place=place,
                                purpose=purpose, review=review, decision_ref=decision_ref,
                                auto_insight=auto_insight)
        record = self.seal(decision)
        self._raise_unclaimed()
        return record

    async def acapture(self, prompt: Any, output: Any, **fields: Any) -> Any:
        """``capture`` for asyncio: converts on the calling thread, then seals
        on the trail's worker thread (``aseal``), so the event loop never
        blocks on the signature or the log write. Captures run in the order
        they were made."""
        decision = self.prepare(prompt, output, **fields)
        record = await self.aseal(decision)
        self._raise_unclaimed()
        return record

    async def aseal(self, decision: Decision) -> Any:
        """``seal`` on the trail's worker thread. The seal runs even when the
        awaiting task stops waiting (cancelled, timed out by
        ``asyncio.wait_for``, its loop torn down); what the lost-record
        policy raises then is logged through the loop's exception handler
        and raised by the trail's next ``capture``, ``acapture`` or ``close``."""
        loop = asyncio.get_running_loop()
        handoff = Handoff(loop, loop.create_future())
        try:
            self._worker().submit(self._seal_handed_off, decision, handoff)
        except RuntimeError:  # the worker was shut down by a close() in between
            raise ValueError("the audit trail is closed") from None
        try:
            return await handoff.waiter
        except BaseException as stopped:
            self._unclaimed.abandon(handoff, stopped)
            raise

    def prepare(self, prompt: Any, output: Any, *, ctx: Any = None, trace: Any = None,
                provenance: Optional[str] = None, place: Optional[str] = None, purpose: Optional[str] = None,
                review: Any = None, decision_ref: str = "", auto_insight: bool = True) -> Decision:
        """Convert and complete a capture's arguments without sealing them;
        raises only for the misuse the module's docstring lists."""
        vz = self._module
        if review is None:
            review = vz.HumanDeltaChain(_text_field(decision_ref), False, NOT_REVIEWED)
        elif type(review) is not vz.HumanDeltaChain:
            raise TypeError("review must be a HumanDeltaChain, not %s" % type_name(review))
        if type(auto_insight) is not bool:
            raise TypeError("auto_insight must be a bool, not %s" % type_name(auto_insight))
        triplet = vz.PPPTriplet(_text_field(self.provenance if provenance is None else provenance),
                                _text_field(self.place if place is None else place),
                                _text_field(self.purpose if purpose is None else purpose))
        return Decision(ctx=self.jsonable(ctx), prompt=self.text(prompt), trace=self.jsonable(trace),
                        output=self.text(output), triplet=triplet, review=review, auto_insight=auto_insight)

    def jsonable(self, value: Any) -> Any:
        """``value`` through the trail's converter, always something
        ``json.dumps`` accepts: what a converter of one's own returns goes
        through the default table once more (``convert.finish``); when it
        raises, the value becomes ``{"<converter failed>": "TYPE: message",
        "<default conversion>": VALUE}`` with VALUE by the default converter."""
        converter = self.converter
        if type(converter) is JsonConverter:  # the table itself: total already
            return converter(value)
        try:
            converted = converter(value)
        except PASS_THROUGH:
            raise
        except BaseException as error:
            return {CONVERTER_FAILED: error_text(error), DEFAULT_CONVERSION: to_jsonable(value)}
        if isinstance(converter, JsonConverter):
            return finish(converted, converter.max_depth)
        return finish(converted)

    def text(self, value: Any) -> str:
        """The sealed text of a prompt or an output: a ``str`` as it is
        (``safe_text.encodable_text``), anything else the ``json.dumps`` text
        of its conversion (``jsonable``)."""
        if issubclass(type(value), str):
            return encodable_text(value)
        try:
            return json.dumps(self.jsonable(value))
        except PASS_THROUGH:
            raise
        except BaseException as error:  # json.dumps itself ran out of stack or memory
            return encodable_text(unconvertible(value, error))

    def seal(self, decision: Decision) -> Any:
        """Capture a prepared decision under the lock and return its record;
        after the lock is released, apply the lost-record policy to a record
        the log did not take or to a capture that made none (None is then
        returned, unless the policy raises)."""
        if self._notary_reports is not None:
            self._notary_reports.raise_kept()
        record = None
        failure: Optional[BaseException] = None
        with self._lock:
            engine = self._open_engine()
            with _RECORDING_LOCK, warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                try:
                    record = engine.capture(decision.ctx, decision.prompt, decision.trace, decision.output,
                                            decision.triplet, decision.review, decision.auto_insight)
                except PASS_THROUGH:
                    raise
                except BaseException as error:  # the module's own failure (prepare checked the arguments)
                    failure = error
        self._after_capture(decision, record, caught, failure)
        return record

    def report_unsealed(self, error: BaseException, *, provenance: Optional[str] = None,
                        decision: Optional[Decision] = None) -> None:
        """Apply the lost-record policy to a decision that made no record
        because of ``error`` (an adapter calls it when it cannot read a
        framework's event or the trail is closed under it)."""
        self._on_lost_record(LostRecord(record=None, wal_path=self.wal_path, reason=error_text(error),
                                        error=error, provenance=provenance, decision=decision))

    def defer(self, error: BaseException) -> None:
        """Log an error that must not be raised where it happened (in a
        framework's callback) and keep it: the trail's next ``capture``,
        ``acapture`` or ``close`` raises it."""
        self._unclaimed.keep(error)

    @property
    def raises_lost_records(self) -> bool:
        """Whether the lost-record policy is ``"raise"``."""
        return self._on_lost_record is raise_lost_record

    def close(self) -> None:
        """Stop the notary and let the engine go; later captures raise
        ``ValueError``. Closing twice does nothing more. Once closed, raises
        the oldest lost-record error that reached no caller, if there is one."""
        executor, self._executor = self._executor, None
        if executor is not None:
            executor.shutdown(wait=True)
        with self._lock:
            engine, self._engine = self._engine, None
        if engine is not None and self._notary is not None:
            try:
                self._stop_notary()
            finally:
                self._raise_unclaimed()
            return
        self._raise_unclaimed()

    def _stop_notary(self) -> None:
        reports = self._notary_reports
        if reports is None:
            self._notary.stop()
            return
        from ..notary_failure import NotaryError

        try:
            self._notary.stop()
        except NotaryError as error:  # the last checkpoint failed: a failure like the thread's
            for failure in error.failures:
                reports(failure)
        reports.raise_kept()

    def __enter__(self) -> "AuditTrail":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    # -- internals --------------------------------------------------------

    def _open_engine(self) -> Any:
        if self._engine is None:
            raise ValueError("the audit trail is closed")
        return self._engine

    def _worker(self) -> concurrent.futures.ThreadPoolExecutor:
        with _WORKER_LOCK:
            self._open_engine()
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(
                    max_workers=1, thread_name_prefix="vorm-zel-trail")
            return self._executor

    def _seal_handed_off(self, decision: Decision, handoff: Handoff) -> None:
        """``seal`` on the worker: its outcome goes to the awaiting task, or
        is kept when that task no longer waits."""
        try:
            record = self.seal(decision)
        except BaseException as error:  # the policy's (or a close's): the task or the next call raises it
            self._unclaimed.failed(handoff, error)
        else:
            self._unclaimed.succeeded(handoff, record)

    def _raise_unclaimed(self) -> None:
        error = self._unclaimed.pop()
        if error is not None:
            raise error

    def _after_capture(self, decision: Decision, record: Any, caught: List[warnings.WarningMessage],
                       failure: Optional[BaseException]) -> None:
        lost = None
        for message in caught:
            if record is not None and lost is None and is_lost_record_warning(message):
                lost = LostRecord(record=record, wal_path=self.wal_path, reason=str(message.message))
            else:  # not ours (another thread's, while we recorded): pass it on
                _pass_on(message)
        if lost is not None:
            self._on_lost_record(lost)
        if failure is not None:
            self.report_unsealed(failure, provenance=decision.triplet.provenance, decision=decision)


def _text_field(value: Any) -> Any:
    """A triplet or review text with a UTF-8 form; another type is left for
    the module to refuse, with a ``TypeError`` naming the argument."""
    return encodable_text(value) if issubclass(type(value), str) else value


def _pass_on(message: warnings.WarningMessage) -> None:
    """Issue again a warning another thread raised while a capture recorded
    the process's warnings. Where the filters make it an error, the error
    belongs to that thread, which can no longer be reached; it is not this
    capture's failure, so it is dropped here."""
    try:
        warnings.warn_explicit(message.message, message.category, message.filename, message.lineno or 0,
                               source=message.source)
    except PASS_THROUGH:
        raise
    except Exception:
        pass

