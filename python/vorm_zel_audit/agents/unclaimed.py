"""Errors of losses that reached no caller.

Under ``on_lost_record="raise"`` a loss is an exception, and sometimes nobody
is there to catch it: the task awaiting ``acapture`` was cancelled or timed
out while the worker sealed, its event loop closed first, or a span
processor must not raise into the framework that called it. ``Unclaimed``
keeps such an error, logs it (through the event loop's exception handler
when there is a loop to tell, else the ``vorm_zel_audit.agents`` logger) and
hands it, oldest first, to the trail's next ``capture``, ``acapture`` or
``close``, which raises it.
"""
from __future__ import annotations

import asyncio
import collections
import dataclasses
import logging
import threading
from typing import Any, Deque, Dict, Optional

LOGGER = logging.getLogger("vorm_zel_audit.agents")

KEPT_LIMIT = 1000
"""Errors kept at most; later ones are logged only."""

UNCLAIMED_MESSAGE = ("vorm_zel_audit: a lost record's error reached no caller; the trail's next capture, "
                     "acapture or close raises it")


@dataclasses.dataclass(eq=False)
class Handoff:
    """One seal on the trail's worker and the task that awaits it."""

    loop: asyncio.AbstractEventLoop
    waiter: "asyncio.Future[Any]"
    abandoned: bool = False
    """Set when the task stopped waiting (cancelled, timed out, torn down)."""


class Unclaimed:
    """The errors a trail still has to raise, and the failed seals whose
    task has not been told yet."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._kept: Deque[BaseException] = collections.deque()
        self._in_flight: Dict[Handoff, BaseException] = {}

    def keep(self, error: BaseException, loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
        """Log ``error`` and keep it for the next call that raises kept errors."""
        with self._lock:
            kept = len(self._kept) < KEPT_LIMIT
            if kept:
                self._kept.append(error)
        _log(error, loop, UNCLAIMED_MESSAGE if kept else UNCLAIMED_MESSAGE + " (too many kept: logged only)")

    def pop(self) -> Optional[BaseException]:
        """The oldest kept error, if any; a failed seal counts once its task
        stopped waiting or its event loop no longer runs."""
        if not self._kept and not self._in_flight:  # nearly always: no lock to take
            return None
        with self._lock:
            settled = [handoff for handoff in self._in_flight
                       if handoff.abandoned or not handoff.loop.is_running()]
            errors = [self._in_flight.pop(handoff) for handoff in settled]
        for error in errors:
            self.keep(error)
        with self._lock:
            return self._kept.popleft() if self._kept else None

    # -- the worker's side -------------------------------------------------

    def succeeded(self, handoff: Handoff, record: Any) -> None:
        try:
            handoff.loop.call_soon_threadsafe(self._deliver, handoff, record, None)
        except RuntimeError:  # the loop is closed: the record is made, nobody waits for it
            pass

    def failed(self, handoff: Handoff, error: BaseException) -> None:
        with self._lock:
            abandoned = handoff.abandoned
            if not abandoned:
                self._in_flight[handoff] = error
        if abandoned:
            self.keep(error, handoff.loop)
            return
        try:
            handoff.loop.call_soon_threadsafe(self._deliver, handoff, None, error)
        except RuntimeError:  # the loop is closed before it could be told
            with self._lock:
                error_left = self._in_flight.pop(handoff, None)
            if error_left is not None:
                self.keep(error_left)

    # -- the awaiting task's side (on the event loop) ----------------------

    def _deliver(self, handoff: Handoff, record: Any, error: Optional[BaseException]) -> None:
        with self._lock:
            claimed = self._in_flight.pop(handoff, None) is not None
        waiter = handoff.waiter
        if waiter.done():  # cancelled: the task stopped waiting before the seal ended
            if error is not None and claimed:
                self.keep(error, handoff.loop)
        elif error is None:
            waiter.set_result(record)
        else:
            waiter.set_exception(error)

    def abandon(self, handoff: Handoff, stopped: BaseException) -> None:
        """The task's wait ended with ``stopped`` rather than with the seal's
        own outcome: a failure it did not see is kept."""
        waiter = handoff.waiter
        if waiter.done() and not waiter.cancelled():
            failure = waiter.exception()  # also marks it retrieved
            if failure is not None and failure is not stopped:  # told, but cancelled before it woke
                self.keep(failure, handoff.loop)
            return
        with self._lock:
            handoff.abandoned = True
            error = self._in_flight.pop(handoff, None)
        waiter.cancel()
        if error is not None:
            self.keep(error, handoff.loop)


def _log(error: BaseException, loop: Optional[asyncio.AbstractEventLoop], message: str) -> None:
    if loop is not None and not loop.is_closed():
        context = {"message": message, "exception": error}
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        try:
            if running is loop:
                loop.call_exception_handler(context)
            else:
                loop.call_soon_threadsafe(loop.call_exception_handler, context)
            return
        except RuntimeError:  # closed in the meantime
            pass
    LOGGER.error(message, exc_info=(type(error), error, error.__traceback__))
