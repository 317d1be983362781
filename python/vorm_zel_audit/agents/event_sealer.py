"""How an adapter seals one framework event without breaking the framework.

An adapter's callback runs inside the framework: what it raises fails a
tool run (LangChain), stops ``span.end()`` before later span processors see
the span (OpenTelemetry), or fills the SDK's log (OpenAI Agents). So an
``EventSealer`` never raises, with one exception chosen by the user:

- an event the adapter cannot read, or a trail already closed under the
  framework, is a decision that made no record: it goes to the lost-record
  policy (``AuditTrail.report_unsealed``);
- what the policy raises (``LostRecordError`` under ``"raise"``, a
  ``LostRecordWarning`` that the filters make an error, a callable's own
  exception) is logged and kept by the trail, whose next ``capture``,
  ``acapture`` or ``close`` raises it (``AuditTrail.defer``);
- except, when the adapter is made with ``raise_lost=True`` (LangChain,
  whose handlers stop the run on purpose), a ``LostRecordError`` of the
  ``"raise"`` policy, which goes on into the framework.

``KeyboardInterrupt``, ``SystemExit`` and ``GeneratorExit`` always go on.
"""
from __future__ import annotations

import asyncio
from typing import Any, Callable, Dict, Optional

from .lost_records import LostRecordError
from .safe_text import PASS_THROUGH
from .trail import AuditTrail, Decision


class EventSealer:
    """Seals the capture fields an adapter read from one event."""

    def __init__(self, trail: AuditTrail, *, raise_lost: bool) -> None:
        self.trail = trail
        self.raise_lost = raise_lost

    def seal_event(self, read: Callable[[Any], Optional[Dict[str, Any]]], event: Any) -> Any:
        """Read the capture fields of ``event`` with ``read`` (None: an event
        that is not sealed) and seal them; an event ``read`` fails on goes to
        the policy. The event's record, or None when it made none."""
        try:
            fields = read(event)
        except PASS_THROUGH:
            raise
        except BaseException as error:
            self.unsealed(error, None)
            return None
        return None if fields is None else self.seal(fields)

    def seal(self, fields: Dict[str, Any]) -> Any:
        """The event's record, or None when it made none."""
        decision = self._prepare(fields)
        if decision is None:
            return None
        try:
            return self.trail.seal(decision)
        except PASS_THROUGH:
            raise
        except BaseException as error:  # the policy's: seal hands every other failure to it
            self._policy_raised(error)
            return None

    async def aseal(self, fields: Dict[str, Any]) -> Any:
        """``seal`` through ``AuditTrail.aseal``."""
        decision = self._prepare(fields)
        if decision is None:
            return None
        try:
            return await self.trail.aseal(decision)
        except PASS_THROUGH:
            raise
        except BaseException as error:
            if isinstance(error, asyncio.CancelledError):  # the run was cancelled: the trail keeps the outcome
                raise
            self._policy_raised(error)
            return None

    def unsealed(self, error: BaseException, provenance: Optional[str]) -> None:
        """An event that made no record because of ``error``: to the policy."""
        try:
            self.trail.report_unsealed(error, provenance=provenance)
        except PASS_THROUGH:
            raise
        except BaseException as raised:
            self._policy_raised(raised)

    def _prepare(self, fields: Dict[str, Any]) -> Optional[Decision]:
        try:
            if self.trail.closed:
                raise ValueError("the audit trail is closed")
            return self.trail.prepare(**fields)
        except PASS_THROUGH:
            raise
        except BaseException as error:
            provenance = fields.get("provenance")
            self.unsealed(error, provenance if isinstance(provenance, str) else None)
            return None

    def _policy_raised(self, error: BaseException) -> None:
        if self.raise_lost and isinstance(error, LostRecordError) and self.trail.raises_lost_records:
            raise error
        self.trail.defer(error)

