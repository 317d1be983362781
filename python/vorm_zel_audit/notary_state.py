"""What a notary keeps between runs (``LOG.checkpoints.state``).

One JSON object: the largest signed checkpoint the notary knows, as its
whole signed note (so its size and root are proven by the log key's
signature, not by the state's word); the right edge of the tree at that
size, which must fold to that root; the byte offset where those lines end;
and how many bytes of the sidecar were read and found consistent with it,
with their SHA-256.

Anyone who can write the directory can write this file, so nothing in it is
taken on its word. The note is used when its signature verifies, whatever
else the file says: it is evidence of what the key signed, and the notary
restores it to the sidecar when it is missing there. The rest is used only
when its MAC verifies, an HMAC-SHA256 under a key derived from the log's
own seed (which whoever edits the file does not have): only the notary
itself can have said that those sidecar bytes were checked, and a state
from another log (another key) does not verify. Even then the edge must
fold to the note's root, and the offset is checked against the log before
it is used. A state that fails any of this is ignored: the notary checks
the log against every checkpoint instead.
"""
from __future__ import annotations

import base64
import binascii
import hashlib
import hmac
import json
from dataclasses import dataclass
from typing import Any, Dict, Optional

from cryptography.hazmat.primitives import serialization

from . import bounded_json
from .atomic_file import write_atomically
from .merkle import RightEdge
from .regular_file import read_regular_file
from .sidecar_reader import SignedHead, verify_note
from .signing_key import SigningKey

FORMAT = "vorm-zel-notary-state/2"
# A note with a few witness cosignatures, and an edge of at most 63 hashes.
MAX_STATE_BYTES = 1 << 18
_MAC_LABEL = b"vorm-zel notary state MAC key\n"


@dataclass(frozen=True)
class NotaryState:
    """A state whose MAC verified and whose edge folds to its note's root."""

    head: SignedHead
    edge: RightEdge
    offset: int
    sidecar_length: int
    sidecar_sha256: str
    head_read: bool  # whether those sidecar bytes hold the note


@dataclass(frozen=True)
class LoadedState:
    note: Optional[SignedHead] = None  # the state's note, when its signature verifies
    state: Optional[NotaryState] = None  # all of it, when everything verifies


def _mac_key(key: SigningKey) -> bytes:
    # The seed itself keys Ed25519 (through SHA-512); the MAC gets a key of
    # its own, derived with HMAC-SHA256 under a fixed label (an HKDF-Expand
    # of one block), so neither use can say anything about the other.
    seed = key.private_key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                         serialization.NoEncryption())
    return hmac.new(seed, _MAC_LABEL, hashlib.sha256).digest()


def _canonical(body: Dict[str, Any]) -> bytes:
    return json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode("ascii")


def _mac(key: SigningKey, body: Dict[str, Any]) -> str:
    return hmac.new(_mac_key(key), _canonical(body), hashlib.sha256).hexdigest()


def save_state(path: str, key: SigningKey, state: NotaryState) -> None:
    """Replace the state file whole (OSError when it cannot be written)."""
    body: Dict[str, Any] = {
        "format": FORMAT, "origin": state.head.head.origin, "note": state.head.note.decode("utf-8"),
        "edge": [base64.b64encode(value).decode("ascii") for value in state.edge.hashes],
        "offset": state.offset, "sidecar_length": state.sidecar_length, "sidecar_sha256": state.sidecar_sha256,
        "note_in_sidecar_bytes": state.head_read}
    body["mac"] = _mac(key, body)
    # No fsync: the sidecar holds the same note, and a state lost in a crash
    # only makes the next start check the log against every checkpoint.
    write_atomically(path, _canonical(body) + b"\n", durable=False)


def _count(value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise ValueError("not a count")
    return value


def load_state(path: str, key: SigningKey, origin: str) -> LoadedState:
    """The state at ``path``, as far as it verifies (see the module's text).
    Never raises for what the file holds; a file that is missing, unreadable
    or not a regular file is no state."""
    public_key = key.public_key
    try:
        data = bounded_json.loads(read_regular_file(path, MAX_STATE_BYTES, "state file").decode("utf-8"), 4)
    except (OSError, ValueError):
        return LoadedState()
    if not isinstance(data, dict) or not isinstance(data.get("note"), str):
        return LoadedState()
    note = verify_note(data["note"].encode("utf-8"), public_key, origin, "the checkpoint kept in %s" % path)
    if note is None:
        return LoadedState()
    given = data.pop("mac", None)
    if (data.get("format") != FORMAT or data.get("origin") != origin or not isinstance(given, str)
            or not hmac.compare_digest(given, _mac(key, data))):
        return LoadedState(note)
    try:
        hashes = data["edge"]
        if not isinstance(hashes, list) or not all(isinstance(value, str) for value in hashes):
            raise ValueError("not a list of hashes")
        edge = RightEdge(note.head.size, [base64.b64decode(value, validate=True) for value in hashes])
        offset, length, digest = _count(data["offset"]), _count(data["sidecar_length"]), data["sidecar_sha256"]
        head_read = data["note_in_sidecar_bytes"]
        if not isinstance(digest, str) or len(digest) != 64 or not isinstance(head_read, bool):
            raise ValueError("not a SHA-256, or not a truth value")
    except (KeyError, ValueError, binascii.Error):
        return LoadedState(note)
    if not edge.is_well_formed() or edge.root() != note.head.root or offset < edge.size:
        return LoadedState(note)
    return LoadedState(note, NotaryState(note, edge, offset, length, digest, head_read))
