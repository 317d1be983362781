"""The signed checkpoints of one log in its sidecar, read from where the
last reading stopped.

A notary reads the sidecar before every checkpoint it signs (another notary
may have signed meanwhile), so it reads only the bytes appended since, up to
the end of the last whole entry, and keeps the SHA-256 of every byte read:
a notary that starts again and finds the same first bytes knows it checked
them already. Reading is in windows of at most ``WINDOW`` bytes plus one
entry, whatever the file holds.

Each window is parsed as it is and, when it holds a carriage return, once
more with CRLF line ends turned into line feeds: a note whose line ends were
changed that way is still the note its key signed, and the notary must know
every checkpoint a verifier may accept.
"""
from __future__ import annotations

import hashlib
import os
from dataclasses import dataclass
from typing import BinaryIO, List, Optional, Tuple

from .notarized import scan_checkpoints
from .regular_file import open_regular
from .sidecar import MAX_ENTRY_BYTES, SidecarContents, SidecarEntry, parse_sidecar
from .signed_note import SIGNATURE_PREFIX
from .tree_head import TreeHead

WINDOW = 1 << 20
_SIGNATURE_LINE = SIGNATURE_PREFIX.encode("utf-8")


@dataclass(frozen=True)
class SignedHead:
    """A checkpoint the log's key signed: its head, the whole note, and where
    it was found (for messages)."""

    head: TreeHead
    note: bytes
    where: str

    def same_tree(self, other: "SignedHead") -> bool:
        return self.head.size == other.head.size and self.head.root == other.head.root


def signed_heads(contents: SidecarContents, public_key: bytes, origin: str, where: str,
                 base: int = 0) -> List[SignedHead]:
    """The checkpoints in ``contents`` that ``public_key`` signed for
    ``origin`` (every other entry is not the notary's concern: the verifier
    reports it). ``base``: the file offset of the parsed bytes."""
    return [SignedHead(c.head, c.entry.data, "the checkpoint at byte %d of %s (tree size %d)"
                       % (base + c.entry.offset, where, c.head.size))
            for c in scan_checkpoints(contents, public_key).valid if c.head.origin == origin]


def verify_note(note: bytes, public_key: bytes, origin: str, where: str) -> Optional[SignedHead]:
    """``note`` as a checkpoint ``public_key`` signed for ``origin``, or None."""
    found = signed_heads(SidecarContents([SidecarEntry(1, 0, note)]), public_key, origin, where)
    if not found:
        return None
    return SignedHead(found[0].head, note, "%s (tree size %d)" % (where, found[0].head.size))


def _entries_end(data: bytes, at_end: bool) -> int:
    """The offset just after the last whole entry of ``data`` (a paragraph
    of signature lines and the blank line after it; at the end of the file
    the blank line may be missing), 0 when there is none. A blank line is
    a line feed alone, or a carriage return and a line feed."""
    end = offset = 0
    started = signatures = False
    lines = data.split(b"\n")
    for line in lines[:-1]:  # each of these ended with a line feed
        offset += len(line) + 1
        if line == b"" or line == b"\r":
            if started and signatures:
                end = offset
            started = False
        elif not started:
            started, signatures = True, line.startswith(_SIGNATURE_LINE)
        elif signatures and not line.startswith(_SIGNATURE_LINE):
            signatures = False
    if at_end and started and signatures and lines[-1] == b"":
        end = offset
    return end


class SidecarReader:
    """Reads the checkpoints ``public_key`` signed for ``origin`` from the
    sidecar at ``path``. ``position`` bytes have been read (through the end
    of a whole entry); ``sha256`` is their SHA-256. Raises OSError when the
    file cannot be read; a missing file holds no checkpoint."""

    def __init__(self, path: str, public_key: bytes, origin: str) -> None:
        self.path = path
        self.public_key = public_key
        self.origin = origin
        self.position = 0
        self._digest = hashlib.sha256()

    @property
    def sha256(self) -> str:
        return self._digest.hexdigest()

    def read_all(self, checked: Optional[Tuple[int, str]] = None) -> Tuple[List[SignedHead], bool]:
        """The checkpoints from the start of the file; or, when its first
        ``checked[0]`` bytes still have the SHA-256 ``checked[1]``, only
        those after them (and True)."""
        self.position, self._digest = 0, hashlib.sha256()
        try:
            handle = open_regular(self.path, "checkpoints file")
        except FileNotFoundError:
            return [], False
        with handle:
            skipped = checked is not None and self._skip(handle, *checked)
            if not skipped:
                handle.seek(0)
                self.position, self._digest = 0, hashlib.sha256()
            return self._read(handle), skipped

    def read_new(self) -> Optional[List[SignedHead]]:
        """The checkpoints appended since the last reading; None when the
        file is now shorter than what was read, or gone (its entries were
        removed or replaced: read it all again)."""
        try:
            handle = open_regular(self.path, "checkpoints file")
        except FileNotFoundError:
            return None if self.position else []
        with handle:
            if os.fstat(handle.fileno()).st_size < self.position:
                return None
            handle.seek(self.position)
            return self._read(handle)

    def _skip(self, handle: BinaryIO, length: int, sha256: str) -> bool:
        digest = hashlib.sha256()
        left = length
        while left:
            block = handle.read(min(WINDOW, left))
            if not block:
                return False
            digest.update(block)
            left -= len(block)
        if digest.hexdigest() != sha256:
            return False
        self.position, self._digest = length, digest
        return True

    def _read(self, handle: BinaryIO) -> List[SignedHead]:
        heads: List[SignedHead] = []
        data = b""
        while True:
            block = handle.read(WINDOW)
            data += block
            end = _entries_end(data, not block)
            if not end and len(data) > 2 * MAX_ENTRY_BYTES:
                # No entry ends here, and an entry is at most MAX_ENTRY_BYTES
                # long: an entry that ends later starts in the last
                # MAX_ENTRY_BYTES. The bytes before them are passed over, so
                # that the window stays small.
                skip = len(data) - MAX_ENTRY_BYTES - 2
                self._consume(data[:skip])
                data = data[skip:]
            elif end:
                piece, data = data[:end], data[end:]
                heads.extend(self._heads_in(piece))
                self._consume(piece)
            if not block:
                return heads

    def _heads_in(self, piece: bytes) -> List[SignedHead]:
        heads = signed_heads(parse_sidecar(piece), self.public_key, self.origin, self.path, self.position)
        if b"\r" in piece:
            heads += signed_heads(parse_sidecar(piece.replace(b"\r\n", b"\n")), self.public_key, self.origin,
                                  self.path + " (read with its CRLF line ends as line feeds)", self.position)
        return heads

    def _consume(self, piece: bytes) -> None:
        self._digest.update(piece)
        self.position += len(piece)
