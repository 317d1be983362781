"""What an ``AuditTrail`` does when its notary cannot sign a checkpoint.

The notary thread (``notarize_every``) cannot raise into the agent, so each
failed attempt (a ``NotaryFailure``: the log, the error, the attempt number,
whether it will retry) goes to the trail's ``on_notary_error`` policy, and
so does a last checkpoint that fails on ``close()``:

- ``"warn"``: a ``NotaryWarning`` for every failure;
- ``"raise"``: the failures are kept, and the trail's next ``capture``,
  ``acapture`` or ``close`` raises them as one ``NotaryError`` (before
  sealing anything);
- a callable: called with each ``NotaryFailure``, on the notary's thread.

Without one, the policy follows ``on_lost_record``: ``"raise"`` there means
``"raise"`` here, anything else ``"warn"``.
"""
from __future__ import annotations

import threading
from typing import Any, Callable, List, Union

from ..notary_failure import NotaryError, NotaryFailure, warn_failure

NotaryPolicy = Union[None, str, Callable[[NotaryFailure], Any]]
"""``"raise"``, ``"warn"``, a callable taking a ``NotaryFailure``, or None."""


class NotaryReports:
    """Applies a trail's notary policy; an instance is the notary's ``on_error``."""

    def __init__(self, policy: NotaryPolicy, lost_record_policy: Any) -> None:
        if policy is None:
            policy = "raise" if lost_record_policy == "raise" else "warn"
        if policy not in ("raise", "warn") and not callable(policy):
            raise ValueError("on_notary_error must be 'raise', 'warn' or a callable, not %r" % (policy,))
        self.policy = policy
        self._lock = threading.Lock()
        self._kept: List[NotaryFailure] = []

    def __call__(self, failure: NotaryFailure) -> None:
        if self.policy == "raise":
            with self._lock:
                self._kept.append(failure)
        elif self.policy == "warn":
            warn_failure(failure)
        else:
            self.policy(failure)  # type: ignore[operator]

    def raise_kept(self) -> None:
        """Raise the failures kept under ``"raise"`` (once), if any."""
        with self._lock:
            kept, self._kept = self._kept, []
        if kept:
            more = " (and %d more)" % (len(kept) - 1) if len(kept) > 1 else ""
            raise NotaryError("%s%s" % (kept[-1].describe(), more), kept)
