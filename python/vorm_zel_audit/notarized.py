"""Checking a log against its signed checkpoints: the sidecar beside it
(``LOG.checkpoints``) and any copies of checkpoints the auditor kept.

``check_beside_log`` reads every checkpoint of every source
(``checkpoint_scan``), checks its signature with the key the log is
verified with, that every checkpoint names the same log, and then streams
the log once, computing the Merkle tree root at every checkpoint's size.
The checkpoints of all sources are pooled: one size, one root; a smaller
one must be a prefix of the larger ones the log matches. A root that equals
the checkpoint's shows that the log's first lines are byte for byte those
the key signed; when every root matches, the checkpoints are also
consistent with each other (each later one extends the earlier ones), so
the log only grew between them.

What that is worth depends on the key and on where the checkpoints were
kept. A key that was not pinned (found beside the log) proves nothing beyond
self-consistency: whoever rewrote the log could have re-signed its
checkpoints with it. Checkpoints beside the log show what the key signed,
not when: whoever holds the key can rewrite lines and sign again, or cut
lines together with the checkpoints that covered them. Only a copy kept
away from the log fixes the lines its checkpoints cover.
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

from . import failures
from .checkpoint_scan import (CheckpointScan as CheckpointScan, CheckpointSource, SignedCheckpoint as SignedCheckpoint,
                              scan_checkpoints as scan_checkpoints, scan_source)
from .failures import Failure
from .line_stream import line_batches
from .log_directory import in_directory_of
from .log_identity import LogIdentity, escape_file_name
from .logfile import complete_length as find_complete_length
from .merkle import RightEdge
from .regular_file import PathLike, open_regular
from .sidecar import default_path
from .tree_head import TreeHead

# ``checkpoints`` as the verifier takes it: the path of a copy, several, None
# (the sidecar only, when it exists) or False (none).
CheckpointsOption = Union[PathLike, bytes, Sequence[PathLike], None, bool]


def copies_named(checkpoints: CheckpointsOption) -> Optional[List[str]]:
    """The paths of the copies ``checkpoints`` names ([] for None); None
    for False. ValueError for anything else."""
    if checkpoints is False:
        return None
    if checkpoints is None:
        return []
    if checkpoints is True:
        raise ValueError("checkpoints is a path, a sequence of paths, None (LOG.checkpoints) or False (none)")
    if isinstance(checkpoints, (str, bytes, os.PathLike)):
        return [os.fsdecode(checkpoints)]
    paths = list(checkpoints)
    for path in paths:
        if not isinstance(path, (str, bytes, os.PathLike)):
            raise ValueError("checkpoints holds %r, which is not a path" % (path,))
    return [os.fsdecode(path) for path in paths]


def _failure(kind: str, detail: str, line: Optional[int] = None, offset: Optional[int] = None) -> Failure:
    return Failure(kind, line, offset, detail)


@dataclass
class NotarizedResult:
    """What checking a log against its checkpoints showed.

    ``lines_matching``: the first lines, byte for byte those the latest
    checkpoint that matches the log signed (with whatever key was used).
    ``lines_covered``: the same lines when the key was pinned, else 0: only
    then are they notarised; ``lines_after`` complete lines follow them,
    sealed only by their own records. ``lines_in_kept_copies``: the first
    lines a matching checkpoint of a copy kept away from the log covers.
    ``proven`` needs a pinned key, a checkpoint that matches and no failure;
    ``consistent`` the latter two only. ``failures`` use the verifier's
    failure kinds, with 1-based line numbers where a line is known.
    ``checkpoints_path``, ``sidecar_found``, ``torn_entry``: the first
    source's path, whether it was found, the first torn entry found.
    """

    checkpoints_path: str
    sidecar_found: bool = False
    entries: int = 0
    valid_checkpoints: int = 0
    latest: Optional[TreeHead] = None
    latest_entry: Optional[int] = None
    latest_source: Optional[str] = None
    lines: int = 0
    lines_covered: int = 0
    lines_after: int = 0
    lines_matching: int = 0
    lines_in_kept_copies: int = 0
    torn_entry: Optional[Tuple[int, int]] = None
    failures: List[Failure] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    statement: str = ""
    key_pinned: bool = True
    key_source: Optional[str] = None
    sources: List[CheckpointSource] = field(default_factory=list)

    @property
    def consistent(self) -> bool:
        """True when the latest checkpoint matches the log and nothing failed."""
        return self.latest is not None and not self.failures

    @property
    def proven(self) -> bool:
        """True when the log is notarised: consistent, with a pinned key."""
        return self.key_pinned and self.consistent

    def to_dict(self) -> Dict[str, Any]:
        return {
            "checkpoints_path": self.checkpoints_path,
            "sidecar_found": self.sidecar_found,
            "entries": self.entries,
            "valid_checkpoints": self.valid_checkpoints,
            "origin": self.latest.origin if self.latest else None,
            "latest_tree_size": self.latest.size if self.latest else None,
            "latest_root": self.latest.root.hex() if self.latest else None,
            "latest_entry": self.latest_entry,
            "latest_source": self.latest_source,
            "lines": self.lines,
            "lines_covered": self.lines_covered,
            "lines_after": self.lines_after,
            "lines_matching": self.lines_matching,
            "lines_in_kept_copies": self.lines_in_kept_copies,
            "torn_entry": list(self.torn_entry) if self.torn_entry else None,
            "key_pinned": self.key_pinned,
            "key_source": self.key_source,
            "consistent": self.consistent,
            "proven": self.proven,
            "sources": [source.to_dict() for source in self.sources],
            "failures": [failure.to_dict() for failure in self.failures],
            "notes": list(self.notes),
            "statement": self.statement,
        }


def _roots_at(log_path: str, end: int, sizes: List[int]) -> Tuple[int, Dict[int, Tuple[bytes, int]]]:
    """Stream the log's complete lines (through byte ``end``); returns the
    number of lines and, for every size in ``sizes`` that the log reaches,
    the tree root at that size and the byte offset just after that line."""
    wanted = sorted(set(size for size in sizes if size > 0))
    found: Dict[int, Tuple[bytes, int]] = {}
    if 0 in sizes:
        found[0] = (RightEdge().root(), 0)
    edge = RightEdge()
    targets = iter(wanted)
    target = next(targets, None)
    with open_regular(log_path, "log") as handle:
        for offset, lines in line_batches(handle, 0, end):
            start = 0
            while target is not None and target - edge.size <= len(lines) - start:
                take = target - edge.size
                piece = lines[start:start + take]
                edge.extend(piece)
                offset += sum(map(len, piece)) + len(piece)
                start += take
                found[target] = (edge.root(), offset)
                target = next(targets, None)
            if start:
                lines = lines[start:]
            edge.extend(lines)
    return edge.size, found


def check_notarized(log_path: str, checkpoints_path: str, public_key: bytes,
                    complete_length: Optional[int] = None, require: bool = False, key_pinned: bool = True,
                    key_source: Optional[str] = None) -> NotarizedResult:
    """Check the log at ``log_path`` against the sidecar at
    ``checkpoints_path`` with the Ed25519 ``public_key`` (32 bytes), pinned
    unless ``key_pinned`` is False (``key_source`` says where it came from).

    ``complete_length`` is the log's length through its last line feed (found
    when not given). With ``require``, lines after the latest checkpoint, or a
    missing sidecar, are failures (``not_notarized``) instead of notes.
    Never raises for the contents of the files: an unreadable or hostile
    sidecar is a typed failure; OSError only when the log cannot be read.
    """
    path = os.fspath(checkpoints_path)
    return check_sources(log_path, [CheckpointSource(path, False, in_directory_of(path, log_path))], public_key,
                         complete_length, require, key_pinned, key_source)


def check_beside_log(log_path: PathLike, checkpoints: CheckpointsOption, public_key: bytes, complete_length: int,
                     require: bool = False, key_pinned: bool = True, key_source: Optional[str] = None,
                     sidecar: bool = True) -> Optional[NotarizedResult]:
    """The verifier's entry point. ``checkpoints``: copies kept by the
    auditor (``copies_named``), checked together with ``LOG.checkpoints``
    when it exists and ``sidecar``; None for ``LOG.checkpoints`` alone; False
    for none. None is returned when there is nothing to check and nothing is
    required."""
    log = os.fspath(log_path)
    copies = copies_named(checkpoints)
    sources: List[CheckpointSource] = []
    for path in copies or ():
        if not any(_same_file(path, other.path) for other in sources):
            sources.append(CheckpointSource(path, True, in_directory_of(path, log)))
    beside = default_path(log)
    if copies is not None and sidecar and not any(_same_file(beside, other.path) for other in sources):
        # Named even when missing once copies are given: its absence is worth saying.
        if os.path.lexists(beside) or require or sources:
            sources.append(CheckpointSource(beside, False, True))
    if not sources and not require:
        return None
    return check_sources(log, sources, public_key, complete_length, require, key_pinned, key_source)


def _same_file(one: str, other: str) -> bool:
    try:
        return os.path.samefile(one, other)
    except OSError:
        return os.path.abspath(one) == os.path.abspath(other)


def check_sources(log_path: str, sources: List[CheckpointSource], public_key: bytes,
                  complete_length: Optional[int] = None, require: bool = False, key_pinned: bool = True,
                  key_source: Optional[str] = None) -> NotarizedResult:
    """Check the log against the checkpoints of every source, pooled (see
    ``check_notarized`` for the other arguments)."""
    log_path = os.fspath(log_path)
    result = NotarizedResult(sources[0].path if sources else "", key_pinned=key_pinned, key_source=key_source,
                             sources=sources)
    if complete_length is None:
        with open_regular(log_path, "log") as handle:
            complete_length = find_complete_length(handle)
    identity: Optional[LogIdentity] = None
    valid: List[SignedCheckpoint] = []
    for source in sources:
        found = scan_source(source, public_key, identity)
        identity = found.scan.identity
        result.failures.extend(found.failures)
        result.notes.extend(found.notes)
        valid.extend(found.scan.valid)
        result.entries += source.entries
        if result.torn_entry is None:
            result.torn_entry = source.torn_entry
    result.sidecar_found = bool(sources) and sources[0].found
    result.valid_checkpoints = len(valid)
    if identity is not None and identity.file_name != escape_file_name(log_path):
        result.notes.append("the checkpoints were made for a log named %r; this file is named %r"
                            % (identity.display_name, os.path.basename(log_path)))
    result.lines, roots = _roots_at(log_path, complete_length, [c.head.size for c in valid])
    if not valid:
        result.lines_after = result.lines
        if not result.failures:
            _nothing_notarized(result, require)
        else:
            result.statement = "no checkpoint signed by %s in %s: nothing is notarised" % (
                _key_words(result), _sources_words(sources))
        return result
    _compare(result, valid, roots, complete_length)
    if require and not key_pinned:
        result.failures.append(_failure(
            failures.NOT_NOTARIZED, "no line is notarised: the key the checkpoints were checked with (%s) was "
            "not pinned, and whoever rewrote the log could have used it to re-sign them; notarised lines need a "
            "pinned key (--public-key, or --key-file with a copy kept elsewhere)" % (key_source or "given")))
    elif require and result.lines_after:
        result.failures.append(_failure(
            failures.NOT_NOTARIZED, "lines %d to %d come after the latest checkpoint that matches the log"
            % (result.lines_covered + 1, result.lines), result.lines_covered + 1,
            roots.get(result.lines_covered, (b"", 0))[1]))
    return result


def _key_words(result: NotarizedResult) -> str:
    if result.key_pinned:
        return "the pinned key"
    return "the key %s (not pinned)" % (result.key_source or "given")


def _sources_words(sources: Sequence[CheckpointSource]) -> str:
    if not sources:
        return "no checkpoints file"
    words = []
    for source in sources:
        standing = ("a copy kept away from the log" if source.kept_elsewhere else
                    "a copy in the log's directory" if source.given else "beside the log")
        words.append("%s (%s%s)" % (source.path, standing, "" if source.found else ", not found"))
    return ", ".join(words[:-1]) + " and " + words[-1] if len(words) > 1 else words[0]


def _nothing_notarized(result: NotarizedResult, require: bool) -> None:
    where = _sources_words(result.sources)
    result.statement = ("no checkpoints in %s: nothing is notarised; the %d lines are sealed only by their "
                        "records' own signatures and chains" % (where, result.lines))
    if require:
        result.failures.append(_failure(failures.NOT_NOTARIZED, "no signed checkpoint covers the log (%s)" % where))


def _compare(result: NotarizedResult, valid: List[SignedCheckpoint], roots: Dict[int, Tuple[bytes, int]],
             complete_length: int) -> None:
    by_size: Dict[int, List[SignedCheckpoint]] = {}
    for checkpoint in valid:
        by_size.setdefault(checkpoint.head.size, []).append(checkpoint)
    # Two signed heads of one size with different roots: a fork, whatever the log says.
    for size, group in sorted(by_size.items()):
        distinct = {c.head.root for c in group}
        if len(distinct) > 1:
            result.failures.append(_failure(
                failures.INCONSISTENT_CHECKPOINTS, "%s and %s both sign a tree of %d lines, with different roots"
                % (group[0].where, next(c for c in group if c.head.root != group[0].head.root).where, size)))
    matched = [size for size, group in by_size.items() if size in roots and
               any(c.head.root == roots[size][0] for c in group)]
    top = max(matched) if matched else 0
    top_checkpoint = next((c for c in by_size.get(top, []) if roots.get(top, (None,))[0] == c.head.root), None)
    for size, group in sorted(by_size.items()):
        if size >= top or size in matched:
            continue
        # The log matches a larger checkpoint, so its first lines are what
        # that one signed: a smaller one that disagrees contradicts it.
        assert top_checkpoint is not None
        result.failures.append(_failure(
            failures.INCONSISTENT_CHECKPOINTS, "%s (tree size %d) is not a prefix of %s (tree size %d), which "
            "the log matches: the key signed two histories" % (group[0].where, size, top_checkpoint.where, top)))
    above = sorted(size for size in by_size if size > top)
    start_line = top + 1
    start_offset = roots[top][1] if top in roots else 0
    if above:
        differing = [size for size in above if size in roots]
        if differing:
            first = differing[0]
            result.failures.append(_failure(
                failures.REWRITTEN, "lines %d to %d differ from what %s signed (tree size %d)%s" % (
                    start_line, first, by_size[first][0].where, first,
                    "; the checkpoints up to line %d still match" % top if top else
                    "; no checkpoint matches, so the change is somewhere in these lines"),
                start_line, start_offset))
        else:
            first = above[0]
            result.failures.append(_failure(
                failures.TRUNCATED, "the log has %d lines; %s signed %d: lines were cut off at the end, or removed "
                "anywhere after line %d" % (result.lines, by_size[first][0].where, first, top),
                result.lines + 1, complete_length))
    latest = max(valid, key=lambda c: (c.head.size, c.kept))
    result.latest = latest.head
    result.latest_entry = latest.entry.number
    result.latest_source = latest.source
    result.lines_matching = top if top_checkpoint is not None else 0
    result.lines_covered = result.lines_matching if result.key_pinned else 0
    result.lines_after = result.lines - result.lines_covered
    result.lines_in_kept_copies = max((size for size in matched for c in by_size[size]
                                       if c.kept and c.head.root == roots[size][0]), default=0)
    if result.failures:
        against = {failures.REWRITTEN, failures.TRUNCATED, failures.INCONSISTENT_CHECKPOINTS}
        result.statement = "nothing is notarised: %s (%s)%s" % (
            "the log does not match its signed checkpoints" if against & {f.kind for f in result.failures} else
            "not every checkpoint could be read and checked",
            ", ".join(sorted({f.kind for f in result.failures})),
            "; its first %d lines are those %s signed" % (top, top_checkpoint.where) if top_checkpoint is not None
            else "")
        return
    _state_match(result, latest, top)


def _state_match(result: NotarizedResult, latest: SignedCheckpoint, top: int) -> None:
    """The statement when every valid checkpoint matches the log."""
    every = "every valid checkpoint (%d, in %s) matches the log" % (
        result.valid_checkpoints, _sources_words([s for s in result.sources if s.valid]))
    if not result.key_pinned:
        result.statement = (
            "self-consistency only: the checkpoints were checked with %s; with it, lines 1 to %d match %s (tree "
            "size %d) and %s; but whoever rewrote the log could have re-signed its checkpoints with that key, so "
            "this proves nothing beyond self-consistency and nothing is notarised. Pin the key (--public-key, or "
            "--key-file with a copy kept elsewhere) to notarise the log" % (
                _key_words(result), top, latest.where, top, every))
        return
    result.statement = ("lines 1 to %d are byte for byte those the pinned key signed in %s (tree size %d); %s, so "
                        "the log only grew between them" % (top, latest.where, top, every))
    if result.lines_after:
        result.statement += ("; lines %d to %d (%d) came after the latest checkpoint and are sealed only by "
                             "their records' own signatures and chains" % (top + 1, result.lines, result.lines_after))
    else:
        result.statement += "; every complete line is notarised"
    kept = result.lines_in_kept_copies
    if kept:
        result.statement += (". Lines 1 to %d are also covered by a checkpoint of a copy kept away from the log, so "
                             "they were so when that copy was made" % kept)
    if kept < top:
        result.statement += (". %s rest only on checkpoints that are not a copy kept away from the log: those show "
                             "what the key signed, not when, and whoever holds the key could have rewritten the "
                             "lines and signed again" % ("Lines %d to %d" % (kept + 1, top) if kept else "They"))
    result.statement += (". Lines cut off together with the checkpoints that covered them leave no trace here: "
                         "only a copy of a checkpoint kept elsewhere shows that")
