"""Values that fight back: what an agent may carry and a converter, a trail
or an adapter must still seal (shared by the agent tests)."""
import collections.abc
import dataclasses

import pydantic


class Boom(Exception):
    pass


class Custom(BaseException):
    """Not an Exception: still a value's failure, not a signal to stop."""


class BadRepr:
    def __init__(self, error=Boom("no repr")):
        self.error = error

    def __repr__(self):
        raise self.error


class BadItems(dict):
    def items(self):
        raise Boom("no items")


class LyingMapping(collections.abc.Mapping):
    """Names keys it cannot give."""

    def __iter__(self):
        return iter(["ghost"])

    def __len__(self):
        return 1

    def __getitem__(self, key):
        raise KeyError(key)


class HiddenClass:
    @property
    def __class__(self):
        raise Boom("no class")


class Endless(list):
    def __iter__(self):
        while True:
            yield "again"


class OddInt(int):
    def __repr__(self):
        raise Boom("repr")

    __str__ = __index__ = __int__ = __repr__


class OddStr(str):
    armed = False  # once set, hashing and comparing raise

    def __str__(self):
        raise Boom("str")

    def __hash__(self):
        if OddStr.armed:
            raise Boom("hash")
        return str.__hash__(self)

    def __eq__(self, other):
        if OddStr.armed:
            raise Boom("eq")
        return str.__eq__(self, other)


class OddFloat(float):
    def __repr__(self):
        raise Boom("repr")

    __float__ = __repr__


class NamelessMeta(type):
    @property
    def __name__(cls):
        raise Boom("no name")

    def __eq__(cls, other):
        raise Boom("eq")

    __hash__ = type.__hash__


class Nameless(metaclass=NamelessMeta):
    def __repr__(self):
        raise Boom("no repr")


class BrokenModel(pydantic.BaseModel):
    x: int = 1

    def model_dump(self, **kwargs):
        raise Boom("no dump")


@dataclasses.dataclass
class Shell:
    inner: int


def shell_without_field():
    shell = Shell(1)
    del shell.inner  # fields() names it, getattr finds nothing
    return shell


def released_view():
    view = memoryview(b"ab")
    view.release()
    return view


BIG = 10 ** 5000


class FakeDataclass:
    """Looks like a dataclass to dataclasses.is_dataclass, then refuses its fields."""

    @property
    def __dataclass_fields__(self):
        raise Boom("no fields")


class ReprNotText:
    def __repr__(self):
        return 5
