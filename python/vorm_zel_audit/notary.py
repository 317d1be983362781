"""The notary: signs checkpoints of a growing log with the log's own key.

A ``Notary`` keeps the right edge of the Merkle tree over the log's complete
lines and the byte offset where they end, so each ``notarize()`` reads only
the bytes appended since the last one, hashes the new complete lines
(reading stops at the last line feed: a line still being written is never
part of a tree), signs a checkpoint of the new size and appends it to the
sidecar. Several processes may write the log at once: the tree covers its
lines in file order, whoever wrote them.

It signs only a tree that extends every checkpoint of its key it can read:
those in the sidecar (read again before each checkpoint, from where it
stopped), the one it keeps in its state file and the ones it signed itself.
When it starts, the largest of them is the head to resume from, and the
log's first lines must hash to the root of each (one pass over the log), or
it refuses to sign (NotaryError, naming the checkpoints). A state whose MAC
verifies, whose edge folds to its signed root and whose sidecar bytes are
unchanged lets it skip that pass: it then only counts the log's line feeds
to find where the signed lines end. A signed checkpoint missing from the
sidecar (entries removed, or an append lost in a crash) is appended again.

    with Notary("audit.wal"):          # a checkpoint every second, and a last one
        run_the_agent()
"""
from __future__ import annotations

import collections
import math
import os
import threading
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple

from .log_identity import LogIdentity
from .log_prefix import Extension, extend_tree, offset_after_lines
from .merkle import RightEdge
from .notary_failure import FailureCallback, NotaryError, NotaryFailure, warn_failure, warn_notary
from .notary_state import NotaryState, load_state, save_state
from .regular_file import open_regular
from .sidecar import append_note, default_path
from .sidecar_reader import SidecarReader, SignedHead
from .signed_note import sign_note
from .signing_key import SigningKey
from .tree_head import TreeHead

__all__ = ["Notary", "NotaryError", "NotaryFailure", "DEFAULT_INTERVAL", "MIN_INTERVAL", "MAX_INTERVAL"]

DEFAULT_INTERVAL = 1.0
MIN_INTERVAL = 0.001  # a millisecond: shorter only spins
MAX_INTERVAL = 86400.0  # a day
MAX_BACKOFF = 60.0  # after failures the pause doubles up to this (or the interval, when longer)
KEPT_REPORTS = 100
KNOWN_ROOTS = 1024  # roots of recent checkpoints kept, to recognise them when they are read again

LogFile = Tuple[int, int]  # st_dev, st_ino


def check_interval(interval: Any) -> float:
    """``interval`` as seconds; ValueError unless from MIN_INTERVAL to MAX_INTERVAL."""
    if isinstance(interval, bool):
        raise ValueError("the interval is a number of seconds, not %r" % (interval,))
    value = float(interval)
    if not MIN_INTERVAL <= value <= MAX_INTERVAL:  # NaN too
        raise ValueError("the interval must be from %g to %g seconds, not %r" % (MIN_INTERVAL, MAX_INTERVAL, interval))
    return value


def backoff(interval: float, failed_in_a_row: int) -> float:
    """The pause after ``failed_in_a_row`` failures: the interval, doubled
    for each, up to MAX_BACKOFF (or the interval, when longer)."""
    return min(interval * math.pow(2.0, min(failed_in_a_row, 64)), max(interval, MAX_BACKOFF))


def _text(error: BaseException) -> str:
    return str(error) or type(error).__name__


class Notary(object):
    """Signs checkpoints of the log at ``log_path`` with the Ed25519 seed in
    ``key_file`` (default ``LOG.key``) into ``checkpoints_path`` (default
    ``LOG.checkpoints``). ``interval`` is the pause of the background thread
    between checkpoints, from 1 ms to a day (``start()``, or use the notary as
    a context manager). ``on_error`` is called with a ``NotaryFailure`` for
    every attempt of the thread that fails (default: a ``NotaryWarning``).
    Thread-safe."""

    def __init__(self, log_path: str, key_file: Optional[str] = None, checkpoints_path: Optional[str] = None,
                 interval: float = DEFAULT_INTERVAL, on_error: Optional[FailureCallback] = None) -> None:
        self.log_path = os.fspath(log_path)
        self.key_file = os.fspath(key_file) if key_file else self.log_path + ".key"
        self.checkpoints_path = os.fspath(checkpoints_path) if checkpoints_path else default_path(self.log_path)
        self.state_path = self.checkpoints_path + ".state"
        self.interval = check_interval(interval)
        self._on_error = on_error
        self._key = SigningKey.from_seed_file(self.key_file)
        self.identity = LogIdentity.for_log(self.log_path, self._key.public_key)
        self._reader = SidecarReader(self.checkpoints_path, self._key.public_key, self.origin)
        self._edge = RightEdge()
        self._offset = 0
        self._log_file: Optional[LogFile] = None
        self._head: Optional[SignedHead] = None  # the largest checkpoint known; the edge extends it
        self._head_read = False  # whether the sidecar bytes read so far hold it
        self._roots: Dict[int, bytes] = {}  # recent checkpoints known to be prefixes of the edge
        self._saved: Optional[Tuple[SignedHead, int]] = None
        self._loaded = False
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._failed_in_a_row = 0
        self.failures: Deque[NotaryFailure] = collections.deque(maxlen=KEPT_REPORTS)
        self.notices: Deque[str] = collections.deque(maxlen=KEPT_REPORTS)
        self.checkpoints_written = 0

    # -- what it signs as -------------------------------------------------------
    @property
    def public_key_hex(self) -> str:
        return self._key.public_key.hex()

    @property
    def origin(self) -> str:
        return self.identity.origin

    @property
    def verifier_key(self) -> str:
        return self.identity.verifier_key.to_string()

    @property
    def last_checkpoint(self) -> Optional[TreeHead]:
        """The largest checkpoint known (signed here or read), or None."""
        return self._head.head if self._head is not None else None

    # -- one checkpoint ------------------------------------------------------------
    def notarize(self) -> Optional[TreeHead]:
        """Sign a checkpoint of every complete line; returns it, or None
        when no line was added since the last one (or the log is empty).
        Raises NotaryError when the log or the checkpoints do not allow
        signing (nothing is signed), OSError when a file cannot be used."""
        with self._lock:
            try:
                return self._notarize()
            except BaseException:
                self._loaded = False  # the next attempt starts again from what is proven
                raise

    def _notarize(self) -> Optional[TreeHead]:
        if self._loaded and self._log_replaced():
            self._loaded = False
        pending = self._new_heads() if self._loaded else None
        if pending is None:
            pending = self._resume()
            self._loaded = True
        # The sidecar was read first: every line a checkpoint in it covers
        # was written before the log's length is taken now.
        self._check(pending, self._read_new_lines([signed.head.size for signed in pending]))
        size = self._edge.size
        if size == 0 or (self._head is not None and self._head.head.size == size):
            self._save_state()
            return None
        head = TreeHead(self.origin, size, self._edge.root())
        note = sign_note(head.to_text(), self.identity.key_name, self._key.private_key)
        append_note(self.checkpoints_path, note)
        self._adopt(SignedHead(head, note.encode("utf-8"), "the checkpoint this notary signed (tree size %d)"
                               % size), read=False)
        self.checkpoints_written += 1
        self._save_state()
        return head

    def _adopt(self, signed: SignedHead, read: bool) -> None:
        self._head, self._head_read = signed, read
        self._remember(signed.head)

    def _remember(self, head: TreeHead) -> None:
        self._roots[head.size] = head.root
        if len(self._roots) > KNOWN_ROOTS:
            del self._roots[min(self._roots)]

    # -- what the sidecar says -------------------------------------------------------
    def _read_sidecar(self, checked: Optional[Tuple[int, str]] = None) -> Tuple[List[SignedHead], bool]:
        try:
            return self._reader.read_all(checked)
        except OSError as error:
            raise NotaryError("cannot read %s: %s" % (self.checkpoints_path, error.strerror or error))

    def _new_heads(self) -> Optional[List[SignedHead]]:
        """The checkpoints appended to the sidecar since it was last read
        that the tree has still to reach; None when only a new start can
        check them (the sidecar shrank, or a checkpoint below the tree's
        size that is not one known)."""
        try:
            found = self._reader.read_new()
        except OSError as error:
            raise NotaryError("cannot read %s: %s" % (self.checkpoints_path, error.strerror or error))
        if found is None:
            return None
        pending = []
        for signed in found:
            head = signed.head
            if self._head is not None and signed.same_tree(self._head):
                self._head_read = True
            known = self._roots.get(head.size)
            if known is None and head.size == self._edge.size:
                known = self._edge.root()
            if known is None:
                if head.size < self._edge.size:
                    return None
                pending.append(signed)
            elif known != head.root:
                raise NotaryError("%s signs a tree of %d lines whose root differs from the tree this notary "
                                  "signed or checked at that size: the key signed two histories; not signing"
                                  % (signed.where, head.size))
        return pending

    # -- starting from what is proven ------------------------------------------------
    def _resume(self) -> List[SignedHead]:
        """Set the tree from the largest signed checkpoint known and check
        the others against the log; returns the checkpoints the tree has
        still to reach (their check waits for the new lines)."""
        loaded = load_state(self.state_path, self._key, self.origin)
        state = loaded.state
        found, skipped = self._read_sidecar((state.sidecar_length, state.sidecar_sha256) if state else None)
        kept = [signed for signed in (loaded.note, self._head) if signed is not None]
        heads = found + kept
        self._roots = {}
        self._saved = None
        if not heads:
            self._start_tree(RightEdge(), 0)
            self._head, self._head_read = None, False
            return []
        by_size = self._by_size(heads)
        largest = by_size[max(by_size)]
        if not any(signed.same_tree(largest) for signed in found) and not (
                skipped and state is not None and state.head_read and state.head.same_tree(largest)):
            self._restore(largest)
        if skipped and state is not None and self._can_start_from(state, by_size) \
                and self._resume_from_state(state):
            self._adopt(state.head, read=state.head_read or any(signed.same_tree(state.head) for signed in found))
            return [by_size[size] for size in sorted(by_size) if size > state.head.head.size]
        self._resume_from_log(by_size)
        self._adopt(largest, read=any(signed.same_tree(largest) for signed in found))
        for signed in by_size.values():
            self._remember(signed.head)
        return []

    def _by_size(self, heads: Sequence[SignedHead]) -> Dict[int, SignedHead]:
        by_size: Dict[int, SignedHead] = {}
        for signed in heads:
            other = by_size.setdefault(signed.head.size, signed)
            if other.head.root != signed.head.root:
                raise NotaryError("%s and %s both sign a tree of %d lines, with different roots: the key signed "
                                  "two histories of %s; not signing" % (other.where, signed.where, signed.head.size,
                                                                        self.log_path))
        return by_size

    def _can_start_from(self, state: NotaryState, by_size: Dict[int, SignedHead]) -> bool:
        """Whether the tree may start from the state's edge: every checkpoint
        known but those the state checked is larger than its own (and is
        checked once the tree reaches it)."""
        size = state.head.head.size
        return all(key > size for key in by_size if key != size)

    def _restore(self, signed: SignedHead) -> None:
        try:
            append_note(self.checkpoints_path, signed.note.decode("utf-8"))
        except OSError as error:
            raise NotaryError("%s is missing from %s and cannot be appended again: %s; not signing"
                              % (signed.where, self.checkpoints_path, error.strerror or error))
        self._notice("%s was missing from %s (entries were removed, or an append was lost): appended it again"
                     % (signed.where, self.checkpoints_path))

    def _resume_from_state(self, state: NotaryState) -> bool:
        """The state's edge, where the log's line feeds show its lines end;
        False when they end elsewhere than the state says (the log changed
        before its end: check the whole log)."""
        with open_regular(self.log_path, "log") as handle:
            log_file = self._identify(handle)
            offset = offset_after_lines(handle, state.head.head.size)
        if offset is None:
            return False
        if offset != state.offset:
            return False
        self._start_tree(state.edge.copy(), offset, log_file)
        return True

    def _resume_from_log(self, by_size: Dict[int, SignedHead]) -> None:
        largest = max(by_size)
        edge = RightEdge()
        with open_regular(self.log_path, "log") as handle:
            log_file = self._identify(handle)
            end = os.fstat(handle.fileno()).st_size
            extension = extend_tree(edge, handle, 0, end, by_size.keys(), stop=largest)
        if edge.size < largest:
            beyond = [by_size[size].where for size in sorted(by_size) if size > edge.size]
            raise NotaryError("%s has %d complete lines; %s signed more: the log was cut; not signing"
                              % (self.log_path, edge.size, ", ".join(beyond)))
        for size in sorted(by_size):
            if extension.roots[size] != by_size[size].head.root:
                raise NotaryError("the first %d lines of %s do not hash to the root %s signed: the log was "
                                  "rewritten; not signing" % (size, self.log_path, by_size[size].where))
        self._start_tree(edge, extension.offset, log_file)

    def _start_tree(self, edge: RightEdge, offset: int, log_file: Optional[LogFile] = None) -> None:
        self._edge, self._offset = edge, offset
        if log_file is None:
            with open_regular(self.log_path, "log") as handle:
                log_file = self._identify(handle)
        self._log_file = log_file

    # -- the log ---------------------------------------------------------------------
    def _identify(self, handle: Any) -> LogFile:
        status = os.fstat(handle.fileno())
        return status.st_dev, status.st_ino

    def _log_replaced(self) -> bool:
        try:
            status = os.stat(self.log_path)
        except OSError:
            return False  # reading it says why
        return (status.st_dev, status.st_ino) != self._log_file

    def _read_new_lines(self, sizes: Sequence[int]) -> Extension:
        with open_regular(self.log_path, "log") as handle:
            if self._identify(handle) != self._log_file:
                raise NotaryError("%s was replaced by another file while it was being read; not signing"
                                  % self.log_path)
            end = os.fstat(handle.fileno()).st_size
            if end < self._offset:
                raise NotaryError("%s is now %d bytes long, shorter than the %d bytes already notarised: the log "
                                  "was cut; not signing" % (self.log_path, end, self._offset))
            if self._offset:
                handle.seek(self._offset - 1)
                if handle.read(1) != b"\n":
                    raise NotaryError("%s no longer has a line feed where the notarised lines end (byte %d): the "
                                      "log was rewritten; not signing" % (self.log_path, self._offset))
            extension = extend_tree(self._edge, handle, self._offset, end, sizes)
        self._offset = extension.offset
        return extension

    def _check(self, pending: Sequence[SignedHead], extension: Extension) -> None:
        """The checkpoints read that the tree had still to reach must be
        prefixes of it now."""
        for signed in sorted(pending, key=lambda signed: signed.head.size):
            size = signed.head.size
            if size > self._edge.size:
                raise NotaryError("%s has %d complete lines; %s signed %d: the log was cut; not signing"
                                  % (self.log_path, self._edge.size, signed.where, size))
            if extension.roots.get(size) != signed.head.root:
                raise NotaryError("the first %d lines of %s do not hash to the root %s signed: the log was "
                                  "rewritten, or the key signed two histories; not signing"
                                  % (size, self.log_path, signed.where))
            self._remember(signed.head)
        if pending:
            largest = max(pending, key=lambda signed: signed.head.size)
            if self._head is None or largest.head.size > self._head.head.size:
                self._adopt(largest, read=True)

    # -- the state ---------------------------------------------------------------
    def _save_state(self) -> None:
        head = self._head
        if head is None or head.head.size != self._edge.size:
            return
        if self._saved == (head, self._reader.position):
            return
        state = NotaryState(head, self._edge.copy(), self._offset, self._reader.position, self._reader.sha256,
                            self._head_read)
        try:
            save_state(self.state_path, self._key, state)
        except OSError as error:
            self._notice("the notary's state %s could not be written (%s): the next start checks the log against "
                         "every checkpoint" % (self.state_path, error.strerror or error))
            return
        self._saved = (head, self._reader.position)

    def _notice(self, text: str) -> None:
        self.notices.append(text)
        warn_notary(text, self.log_path)

    # -- in the background -------------------------------------------------------
    def start(self) -> "Notary":
        """Notarise every ``interval`` seconds in a daemon thread."""
        if self._thread is not None:
            raise NotaryError("the notary is already running")
        self._stop.clear()
        self._thread = threading.Thread(target=self._run, name="vorm-zel-notary", daemon=True)
        self._thread.start()
        return self

    def follow(self, stop: threading.Event, on_checkpoint: Optional[Callable[[TreeHead], Any]] = None) -> None:
        """Notarise every ``interval`` seconds until ``stop`` is set. A failed
        attempt is reported (``on_error``) and tried again after a pause that
        doubles with each failure in a row, up to a minute (or the interval,
        when longer)."""
        delay = self.interval
        while not stop.wait(delay):
            try:
                head = self.notarize()
            except Exception as error:
                self._failed_in_a_row += 1
                delay = backoff(self.interval, self._failed_in_a_row)
                self._report(NotaryFailure(self.log_path, _text(error), self._failed_in_a_row, True, delay))
                continue
            self._failed_in_a_row = 0
            delay = self.interval
            if head is not None and on_checkpoint is not None:
                on_checkpoint(head)

    def _run(self) -> None:
        try:
            self.follow(self._stop)
        except BaseException as error:  # reported: the thread must not end unheard
            self._report(NotaryFailure(self.log_path, "the notary thread stopped: %s" % _text(error),
                                       self._failed_in_a_row + 1, False))

    def _report(self, failure: NotaryFailure) -> None:
        self.failures.append(failure)
        if self._on_error is None:
            warn_failure(failure)
            return
        try:
            self._on_error(failure)
        except Exception as error:  # the callback's own fault must not stop the notary either
            warn_notary("%s (and on_error raised %s: %s)" % (failure.describe(), type(error).__name__, error),
                        self.log_path)

    def stop(self) -> Optional[TreeHead]:
        """Stop the thread and sign a last checkpoint (returned, or None when
        nothing was added). Raises NotaryError when that last one fails; the
        thread's failures were reported to ``on_error`` as they happened, and
        the last ones are kept in ``failures``."""
        thread, self._thread = self._thread, None
        if thread is not None:
            self._stop.set()
            thread.join()
        try:
            return self.notarize()
        except Exception as error:
            self._failed_in_a_row += 1
            failure = NotaryFailure(self.log_path, _text(error), self._failed_in_a_row, False)
            self.failures.append(failure)
            raise NotaryError("the last checkpoint of %s could not be signed: %s" % (self.log_path, _text(error)),
                              [failure]) from error

    def __enter__(self) -> "Notary":
        return self.start()

    def __exit__(self, *exc_info: Any) -> None:
        self.stop()
