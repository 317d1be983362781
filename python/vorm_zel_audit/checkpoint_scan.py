"""The signed checkpoints one file holds: read, opened and sorted into
those the key signed and what is wrong with the others.

A file is either the sidecar beside the log (``LOG.checkpoints``, read as the
notary writes it: a torn last entry is a note) or a copy the auditor names
(read as a kept copy, see ``sidecar.read_kept_copy``): a copy that yields no
checkpoint of the key is a failure, since a copy that is silently ignored
would let a rewritten log pass.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from . import failures
from .failures import Failure
from .log_identity import LogIdentity
from .sidecar import SidecarContents, SidecarEntry, read_kept_copy, read_sidecar
from .signed_note import MalformedNote, parse_note
from .tree_head import MalformedTreeHead, TreeHead


@dataclass(frozen=True)
class SignedCheckpoint:
    entry: SidecarEntry
    head: TreeHead
    source: Optional[str] = None  # the file it was read from, when more than one is read
    kept: bool = False  # read from a copy kept away from the log

    @property
    def where(self) -> str:
        return _where(self.entry, self.source)


def _where(entry: SidecarEntry, source: Optional[str]) -> str:
    return "checkpoint %d (byte %d of %s)" % (entry.number, entry.offset,
                                             source if source is not None else "the checkpoints file")


@dataclass
class CheckpointScan:
    """The checkpoints of a sidecar that the key signed, and what is wrong
    with the others."""

    valid: List[SignedCheckpoint] = field(default_factory=list)
    failures: List[Failure] = field(default_factory=list)
    identity: Optional[LogIdentity] = None
    entries: int = 0


def _failure(kind: str, detail: str) -> Failure:
    return Failure(kind, None, None, detail)


def scan_checkpoints(contents: SidecarContents, public_key: bytes, source: Optional[str] = None,
                     identity: Optional[LogIdentity] = None, kept: bool = False) -> CheckpointScan:
    """Open every entry of ``contents`` with the Ed25519 ``public_key``.
    ``source`` names the file in the failures; ``identity``: the log the
    checkpoints must name (default: the one the first valid one names)."""
    scan = CheckpointScan(entries=len(contents.entries), identity=identity)
    for entry in contents.entries:
        where = _where(entry, source)
        if entry.problem:
            scan.failures.append(_failure(failures.MALFORMED_CHECKPOINT, "%s: %s" % (where, entry.problem)))
            continue
        try:
            note = parse_note(entry.data)
            head = TreeHead.parse(note.text)
        except (MalformedNote, MalformedTreeHead) as error:
            scan.failures.append(_failure(failures.MALFORMED_CHECKPOINT, "%s: %s" % (where, error)))
            continue
        found = LogIdentity.from_origin(head.origin)
        if found is None:
            scan.failures.append(_failure(
                failures.MALFORMED_CHECKPOINT, "%s: its origin %r is not one of a vorm_zel log"
                % (where, head.origin[:200])))
            continue
        if found.public_key != public_key:
            scan.failures.append(_failure(
                failures.CHECKPOINT_SIGNATURE, "%s: its origin names the key %s, not the key %s the checkpoints "
                "are checked with: it was signed for another key" % (where, found.public_key.hex(), public_key.hex())))
            continue
        signed, why = note.signed_by(found.verifier_key)
        if not signed:
            scan.failures.append(_failure(
                failures.CHECKPOINT_SIGNATURE, "%s (tree size %d): %s: changed after it was signed, or signed "
                "by another key" % (where, head.size, why)))
            continue
        if scan.identity is None:
            scan.identity = found
        elif found != scan.identity:
            scan.failures.append(_failure(
                failures.ORIGIN_MISMATCH, "%s: its origin names the log %r; the checkpoints before it name %r"
                % (where, found.display_name, scan.identity.display_name)))
            continue
        scan.valid.append(SignedCheckpoint(entry, head, source, kept))
    return scan


@dataclass
class CheckpointSource:
    """One file of checkpoints and what it held. ``given``: named by the
    auditor (read as a kept copy; it must yield a checkpoint of the key);
    otherwise the sidecar found beside the log. ``beside_log``: it lies in
    the log's own directory, which whoever writes the log can write."""

    path: str
    given: bool
    beside_log: bool = False
    found: bool = False
    entries: int = 0
    valid: int = 0
    largest: Optional[int] = None  # the largest tree size of a valid checkpoint
    torn_entry: Optional[Tuple[int, int]] = None

    @property
    def kept_elsewhere(self) -> bool:
        return self.given and not self.beside_log

    def to_dict(self) -> Dict[str, Any]:
        return {"path": self.path, "given": self.given, "beside_log": self.beside_log, "found": self.found,
                "entries": self.entries, "valid": self.valid, "largest_tree_size": self.largest,
                "torn_entry": list(self.torn_entry) if self.torn_entry else None}


@dataclass
class SourceScan:
    source: CheckpointSource
    scan: CheckpointScan
    failures: List[Failure] = field(default_factory=list)  # the scan's, and the file's own
    notes: List[str] = field(default_factory=list)


def scan_source(source: CheckpointSource, public_key: bytes, identity: Optional[LogIdentity]) -> SourceScan:
    """Read and open the checkpoints of ``source`` (filling in what it held).
    Never raises for the file: a file that cannot be read is a failure."""
    try:
        contents = (read_kept_copy if source.given else read_sidecar)(source.path)
    except OSError as error:
        found = SourceScan(source, CheckpointScan(identity=identity))
        if isinstance(error, FileNotFoundError) and not source.given:
            return found
        found.failures.append(_failure(failures.MALFORMED_CHECKPOINT, "cannot read the checkpoints file %s: %s"
                                       % (source.path, error.strerror or error)))
        return found
    source.found = True
    scan = scan_checkpoints(contents, public_key, source.path, identity, source.kept_elsewhere)
    source.entries = len(contents.entries)
    source.valid = len(scan.valid)
    source.largest = max((c.head.size for c in scan.valid), default=None)
    source.torn_entry = contents.torn_tail
    found = SourceScan(source, scan, list(scan.failures))
    if contents.torn_tail and (scan.valid or not source.given):  # else the failure below says it
        found.notes.append("%s ends in %d bytes of an entry that was not written whole (at byte %d): ignored"
                           % (source.path, contents.torn_tail[1], contents.torn_tail[0]))
    if source.given and not scan.valid:
        found.failures.append(_failure(failures.MALFORMED_CHECKPOINT, "%s, given as checkpoints of this log, "
                                       "yields no checkpoint signed by the key %s: %s" % (
                                           source.path, public_key.hex(), _why_none(contents, scan))))
    return found


def _why_none(contents: SidecarContents, scan: CheckpointScan) -> str:
    if not contents.entries and contents.torn_tail is None:
        return "it holds no signed note (it is empty, or blank)"
    if not contents.entries:
        assert contents.torn_tail is not None
        return ("it holds only %d bytes of text without signature lines (at byte %d): not a signed note, or one "
                "cut before its signatures" % (contents.torn_tail[1], contents.torn_tail[0]))
    kinds = sorted({failure.kind for failure in scan.failures})
    return "none of its %d entries is one (%s; the first: %s)" % (
        len(contents.entries), ", ".join(kinds), scan.failures[0].detail if scan.failures else "?")
