"""Texts that can always be made and always be sealed.

What an agent carries may fight back: a ``__repr__`` or ``__str__`` that
raises, a class whose metaclass hides its name, an exception whose message
cannot be read, a ``str`` cut in the middle of a surrogate pair. The
functions here turn any of them into text without running more of the
value's own code than they must, and never raise, except for
``PASS_THROUGH``: those stop the process or the thread on purpose, so they
go on.
"""
from __future__ import annotations

import re
from typing import Any

PASS_THROUGH = (KeyboardInterrupt, SystemExit, GeneratorExit)
"""Exceptions a trail and its adapters never turn into text or a lost record."""

MAX_MESSAGE = 300
"""Characters kept of an exception's message in a marked text."""

UNREADABLE = "<unreadable>"

# Read through the descriptor of ``type`` itself: ``type(value).__name__``
# would find a metaclass's own ``__name__`` first, which may raise.
_TYPE_NAME = type.__dict__["__name__"]
_LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def type_name(value: Any) -> str:
    """The name of ``value``'s type."""
    try:
        return exact_text(_TYPE_NAME.__get__(type(value)))
    except PASS_THROUGH:
        raise
    except BaseException:
        return "?"


def exact_text(text: str) -> str:
    """A ``str`` subclass's text as a plain ``str``, through ``str``'s own
    method: the subclass's overrides never run."""
    return text if type(text) is str else str.__str__(text)


def encodable_text(text: str) -> str:
    """``text`` as a plain ``str`` that has a UTF-8 form.

    Two surrogates that make a pair become the character they encode; a lone
    surrogate (text cut in the middle of a pair) becomes U+FFFD, the
    replacement character, which marks where text was replaced.
    """
    text = exact_text(text)
    if text.isascii() or _LONE_SURROGATE.search(text) is None:
        return text
    return text.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")


def error_text(error: BaseException) -> str:
    """``TYPE: message`` of an exception, the message cut at ``MAX_MESSAGE``
    characters; ``TYPE`` alone when the message is empty."""
    name = type_name(error)
    try:
        message = exact_text(str(error))
    except PASS_THROUGH:
        raise
    except BaseException:
        message = UNREADABLE
    if len(message) > MAX_MESSAGE:
        message = message[:MAX_MESSAGE] + "..."
    return "%s: %s" % (name, message) if message else name


def unconvertible(value: Any, error: BaseException) -> str:
    """The marked text that stands for a value whose conversion raised."""
    try:
        return "<unconvertible %s: %s>" % (type_name(value), error_text(error))
    except PASS_THROUGH:
        raise
    except BaseException:  # no memory left even for the text: a fixed one
        return "<unconvertible value>"


def label(value: Any) -> str:
    """The text of a name or an id read from a framework's objects: a
    ``str`` as it is, anything else its ``str()``, or a marked text when
    that raises."""
    if issubclass(type(value), str):
        return exact_text(value)
    try:
        return exact_text(str(value))
    except PASS_THROUGH:
        raise
    except BaseException as error:
        return unconvertible(value, error)
