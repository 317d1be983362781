"""The error for bytes that are not a well-formed record."""
from __future__ import annotations


class MalformedRecord(ValueError):
    """A piece of a line that is not a well-formed record; ``str()`` says why.
    ``incomplete``: the text ended before the JSON object did (a torn write)."""

    def __init__(self, reason: str, incomplete: bool = False) -> None:
        super().__init__(reason)
        self.incomplete = incomplete
