"""The checkpoint sidecar (``LOG.checkpoints``): signed notes, appended.

Each entry is one signed note (a checkpoint text, a blank line, its
signature lines) followed by a blank line, so the file is a plain sequence
of standard notes that any note tool can read. A new entry is written with
one ``O_APPEND`` write: it is there whole, or (after a crash or a full disk)
as a torn piece at the end of the file. Reading stops short of a torn last
entry and reports it; the next append first closes it with blank lines, so
that it stays a separate (malformed) entry instead of spoiling the next one.

A copy of the file kept elsewhere (``read_kept_copy``) is read the same
way after undoing what tickets, mail and pastes do to text: CRLF line ends,
blanks around lines (an indented paste too), a byte order mark, a missing
final line feed or blank line, a blank line lost between a note's text and
its signatures. None of that can make a changed note pass: a note's text
holds no carriage return or tab, a checkpoint of this package no blank at
the start or end of a line, and each entry found still has to verify over
its exact (restored) text.

Only regular files are read or written: a FIFO, device or directory is
refused without blocking, and the writer does not follow a symbolic link at
the sidecar's own path.
"""
from __future__ import annotations

import io
import os
import stat
from dataclasses import dataclass, field
from typing import BinaryIO, Iterator, List, Optional, Tuple

from .signed_note import SIGNATURE_PREFIX

# A note this package writes is some 300 bytes; witnesses add a line each.
MAX_ENTRY_BYTES = 1 << 16
_SIGNATURE_LINE = SIGNATURE_PREFIX.encode("utf-8")
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_BOM = b"\xef\xbb\xbf"


@dataclass(frozen=True)
class SidecarEntry:
    number: int  # 1-based, in file order
    offset: int  # byte offset in the sidecar
    data: bytes  # the note; empty when it was too long to keep
    problem: Optional[str] = None  # why this is not a note, when it is not one


@dataclass
class SidecarContents:
    entries: List[SidecarEntry] = field(default_factory=list)
    torn_tail: Optional[Tuple[int, int]] = None  # (offset, length) of a torn last entry


def default_path(log_path: str) -> str:
    return os.fspath(log_path) + ".checkpoints"


def _open_regular(path: str, flags: int) -> int:
    descriptor = os.open(path, flags | os.O_NONBLOCK | _CLOEXEC, 0o644)
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(0, "not a regular file", path)
    except BaseException:
        os.close(descriptor)
        raise
    return descriptor


@dataclass
class _Paragraph:
    offset: int  # in the file, as are all offsets
    lines: List[bytes]
    size: int  # of the lines kept (as restored, in a kept copy)
    complete: bool  # ended with a line feed
    too_long: bool
    end: int = 0  # the offset just after its last byte


def _restored(line: bytes, first: bool) -> bytes:
    """A line of a kept copy as the notary wrote it: no byte order mark, no
    blank before it (an indented paste), no carriage return or blank before
    its line feed, and the line feed."""
    if first and line.startswith(_BOM):
        line = line[len(_BOM):]
    return line.rstrip(b"\r\n \t").lstrip(b" \t") + b"\n"


def _paragraphs(handle: BinaryIO, kept_copy: bool = False) -> Iterator[_Paragraph]:
    offset = 0
    current: Optional[_Paragraph] = None
    continues = False  # the last piece read ended inside a (too long) line
    while True:
        line = handle.readline(MAX_ENTRY_BYTES + 1)
        if not line:
            break
        start = offset
        offset += len(line)
        # A piece shorter than asked for and without a line feed is the
        # file's last line; a kept copy may have lost that line feed.
        if kept_copy and (line.endswith(b"\n") or len(line) <= MAX_ENTRY_BYTES):
            line = _restored(line, start == 0)
        if line == b"\n" and not continues:
            if current is not None:
                yield current
                current = None
            continue
        continues = not line.endswith(b"\n")
        if current is None:
            current = _Paragraph(start, [], 0, True, False)
        current.size += len(line)
        current.end = offset
        if current.size > MAX_ENTRY_BYTES:
            current.too_long = True
            current.lines = []
        elif not current.too_long:
            current.lines.append(line)
        current.complete = not continues
    if current is not None:
        yield current


def _is_signature_block(paragraph: _Paragraph) -> bool:
    return bool(paragraph.lines) and all(line.startswith(_SIGNATURE_LINE) for line in paragraph.lines)


def read_sidecar(path: str) -> SidecarContents:
    """The entries of the sidecar at ``path``. Raises OSError when it cannot
    be read (or is not a regular file)."""
    descriptor = _open_regular(path, os.O_RDONLY)
    with io.open(descriptor, "rb", buffering=1 << 16) as handle:
        return _entries(_paragraphs(handle))


def read_kept_copy(path: str) -> SidecarContents:
    """The entries of a copy of a sidecar, or of one note, that an auditor
    kept (see the module's text for what is restored). Raises OSError when it
    cannot be read (or is not a regular file)."""
    descriptor = _open_regular(path, os.O_RDONLY)
    with io.open(descriptor, "rb", buffering=1 << 16) as handle:
        return _kept_copy_entries(handle)


def parse_kept_copy(data: bytes) -> SidecarContents:
    """``read_kept_copy`` of the bytes ``data``."""
    return _kept_copy_entries(io.BytesIO(data))


def _kept_copy_entries(handle: BinaryIO) -> SidecarContents:
    return _entries(_split_lost_blank_lines(_paragraphs(handle, kept_copy=True)))


def _split_lost_blank_lines(paragraphs: Iterator[_Paragraph]) -> Iterator[_Paragraph]:
    """A paragraph of text lines followed by signature lines is a note whose
    blank line was lost: its text and its signatures. (A checkpoint's text
    has no line that starts like a signature line.)"""
    for paragraph in paragraphs:
        lines = paragraph.lines
        split = len(lines)
        while split and lines[split - 1].startswith(_SIGNATURE_LINE):
            split -= 1
        if paragraph.too_long or not paragraph.complete or split in (0, len(lines)):
            yield paragraph
            continue
        text = lines[:split]
        size = sum(map(len, text))
        yield _Paragraph(paragraph.offset, text, size, True, False, paragraph.end)
        yield _Paragraph(paragraph.offset, lines[split:], paragraph.size - size, True, False, paragraph.end)


def parse_sidecar(data: bytes) -> SidecarContents:
    """The entries of sidecar bytes already read (offsets count from the
    start of ``data``, which must start where an entry may)."""
    return _entries(_paragraphs(io.BytesIO(data)))


def _entries(paragraphs: Iterator[_Paragraph]) -> SidecarContents:
    contents = SidecarContents()
    pending: Optional[_Paragraph] = None

    def add(offset: int, data: bytes, problem: Optional[str] = None) -> None:
        contents.entries.append(SidecarEntry(len(contents.entries) + 1, offset, data, problem))

    for paragraph in paragraphs:
        if not paragraph.complete and not paragraph.too_long:
            start = pending.offset if pending is not None else paragraph.offset
            contents.torn_tail = (start, paragraph.end - start)
            pending = None
            break
        if paragraph.too_long:
            if pending is not None:
                add(pending.offset, b"".join(pending.lines), "a checkpoint text without signature lines")
                pending = None
            add(paragraph.offset, b"", "an entry longer than %d bytes" % MAX_ENTRY_BYTES)
        elif _is_signature_block(paragraph):
            if pending is None:
                add(paragraph.offset, b"".join(paragraph.lines), "signature lines without a checkpoint text")
            elif pending.size + 1 + paragraph.size > MAX_ENTRY_BYTES:
                add(pending.offset, b"", "an entry longer than %d bytes" % MAX_ENTRY_BYTES)
            else:
                add(pending.offset, b"".join(pending.lines) + b"\n" + b"".join(paragraph.lines))
            pending = None
        else:
            if pending is not None:
                add(pending.offset, b"".join(pending.lines), "a checkpoint text without signature lines")
            pending = paragraph
    if pending is not None:
        # A text whose signatures were never written: the last write was torn.
        contents.torn_tail = (pending.offset, pending.end - pending.offset)
    return contents


def append_note(path: str, note: str) -> None:
    """Append one note as one write. Raises OSError when the file cannot be
    written, is not a regular file, is a symbolic link, or the write was
    short (the piece written is then a torn entry)."""
    data = note.encode("utf-8") + b"\n"
    descriptor = _open_regular(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW)
    try:
        size = os.fstat(descriptor).st_size
        if size:
            end = os.pread(descriptor, 2, max(0, size - 2))
            if end != b"\n\n":
                data = (b"\n" if end.endswith(b"\n") else b"\n\n") + data
        written = os.write(descriptor, data)
        if written != len(data):
            raise OSError(0, "only %d of %d bytes of a checkpoint were written (a full disk?)"
                          % (written, len(data)), path)
    finally:
        os.close(descriptor)
