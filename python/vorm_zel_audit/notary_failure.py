"""What a notary says when it cannot sign.

``NotaryError`` is raised by a call that could not sign. A notary that keeps
running (``Notary.start()``, ``notarize --follow``) cannot raise into anyone:
it reports each failed attempt as a ``NotaryFailure`` to its ``on_error``
callable and tries again later; without a callable, each failure is a
``NotaryWarning``, shown every time (the warnings filters still decide
whether it is shown, ignored or raised).
"""
from __future__ import annotations

import dataclasses
import warnings
from typing import Any, Callable, Optional, Sequence


@dataclasses.dataclass(frozen=True)
class NotaryFailure:
    """One failed attempt to sign a checkpoint."""

    log_path: str
    error: str
    """Why it failed (the NotaryError's or the OSError's text)."""
    attempt: int
    """How many attempts in a row have failed, this one included."""
    will_retry: bool
    """Whether the notary tries again (False for the last checkpoint of ``stop()``)."""
    retry_in: Optional[float] = None
    """Seconds until the next attempt, when it will retry."""

    def describe(self) -> str:
        then = ("; trying again in %g s" % self.retry_in if self.will_retry and self.retry_in is not None
                else "; trying again later" if self.will_retry else "; not trying again")
        return "notarising %s failed (attempt %d): %s%s" % (self.log_path, self.attempt, self.error, then)


class NotaryError(RuntimeError):
    """The notary cannot (or will not) sign; ``str()`` says why. ``failures``
    holds the reported failures it stands for, when it gathers some."""

    def __init__(self, message: str, failures: Sequence[NotaryFailure] = ()) -> None:
        super().__init__(message)
        self.failures = list(failures)


class NotaryWarning(RuntimeWarning):
    """A notary could not sign, or repaired what it found (its text says which)."""


FailureCallback = Callable[[NotaryFailure], Any]


def warn_notary(text: str, log_path: str) -> None:
    """A ``NotaryWarning`` of ``text``, attributed to the log. Issued with a
    registry of its own, so that the ``"default"`` action shows every one
    (a notary's failures repeat word for word) instead of only the first."""
    warnings.warn_explicit(text, NotaryWarning, log_path, 0, module="vorm_zel_audit.notary", registry={})


def warn_failure(failure: NotaryFailure) -> None:
    warn_notary(failure.describe(), failure.log_path)
