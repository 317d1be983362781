"""What a notary that starts again may sign, after someone who can write the
log's directory (but has no key) changed the log, its checkpoints file or the
notary's state between runs: only a tree that extends every checkpoint the
key signed that it can read, never one larger than the log's complete lines.
Each attack either leaves the notary signing the true tree of the log, or
makes it refuse (NotaryError) while every signed checkpoint still matches the
lines the agent wrote."""
import base64
import json
import os
import shutil
import warnings

import pytest

from audit_logs import edit, public_key_of, read_lines, seal, write_lines
from vorm_zel_audit import ProofError, build_inclusion_proof, failures, verify_log
from vorm_zel_audit.merkle import root_of
from vorm_zel_audit.notarized import scan_checkpoints
from vorm_zel_audit.notary import Notary, NotaryError
from vorm_zel_audit.notary_failure import NotaryWarning
from vorm_zel_audit.sidecar import parse_sidecar, read_sidecar


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """35 sealed lines, notarised at 10, 20 and 30 lines (three entries, and
    the state written after the third; a copy of the state written after
    the second is kept as ``.state-at-20``); lines 31 to 35 not yet."""
    path = tmp_path_factory.mktemp("resume") / "audit.wal"
    engine = seal(path, 10)
    notary = Notary(str(path))
    notary.notarize()
    seal(path, 10, start=10, engine=engine)
    notary.notarize()
    shutil.copy(str(path) + ".checkpoints.state", str(path) + ".state-at-20")
    seal(path, 10, start=20, engine=engine)
    notary.notarize()
    seal(path, 5, start=30, engine=engine)
    return path


def notes_in(data, public_key):
    """(size, root, note) of each checkpoint the key signed in sidecar bytes,
    read as they are and with CRLF line ends as line feeds."""
    found = {}
    for variant in (data, data.replace(b"\r\n", b"\n")):
        for checkpoint in scan_checkpoints(parse_sidecar(variant), public_key).valid:
            found.setdefault((checkpoint.entry.offset, checkpoint.head.size), (
                checkpoint.head.size, checkpoint.head.root, checkpoint.entry.data))
    return sorted(found.values())


class Log:
    def __init__(self, path):
        self.path = path
        self.sidecar = str(path) + ".checkpoints"
        self.state = self.sidecar + ".state"
        self.key = public_key_of(path)
        self.lines = read_lines(path)  # as the agent wrote them

    def entries(self):
        return [entry.data for entry in read_sidecar(self.sidecar).entries]

    def write_entries(self, entries, line_end=b"\n"):
        with open(self.sidecar, "wb") as handle:
            handle.write(b"".join(entry + b"\n" for entry in entries).replace(b"\n", line_end))

    def notes(self):
        with open(self.sidecar, "rb") as handle:
            return notes_in(handle.read(), bytes.fromhex(self.key))

    def heads(self):
        """(size, root) of every checkpoint in the sidecar the key signed."""
        return [(size, root) for size, root, _ in self.notes()]

    def edit_line(self, number, output):
        lines = read_lines(self.path)
        lines[number - 1] = edit(lines[number - 1], output=output)
        write_lines(self.path, lines)

    def state_data(self):
        with open(self.state) as handle:
            return json.load(handle)

    def write_state(self, data):
        with open(self.state, "w") as handle:
            json.dump(data, handle)


@pytest.fixture
def log(pristine, tmp_path):
    path = tmp_path / "audit.wal"
    for suffix in ("", ".key", ".checkpoints", ".checkpoints.state", ".state-at-20"):
        shutil.copy(str(pristine) + suffix, str(path) + suffix)
    return Log(path)


# -- attacks that rewrite a notarised line -------------------------------------------

def reorder(log):
    """An older checkpoint last, the newer one in the middle."""
    first, second, third = log.entries()
    log.write_entries([first, third, second])


def reorder_and_drop_the_state(log):
    reorder(log)
    os.unlink(log.state)


def drop_the_last_entry(log):
    log.write_entries(log.entries()[:-1])


def drop_the_last_entry_and_move_the_offset_back(log):
    drop_the_last_entry(log)
    data = log.state_data()
    data["offset"] = 0
    log.write_state(data)


def drop_the_last_entry_and_replace_the_edge(log):
    drop_the_last_entry(log)
    data = log.state_data()
    data["edge"] = [base64.b64encode(bytes(32)).decode()] * len(data["edge"])
    log.write_state(data)


def drop_every_entry(log):
    log.write_entries([])


def delete_the_sidecar(log):
    os.unlink(log.sidecar)


def tear_the_last_entry(log):
    with open(log.sidecar, "rb") as handle:
        data = handle.read()
    with open(log.sidecar, "wb") as handle:
        handle.write(data[:-40])


def crlf_and_drop_the_state(log):
    log.write_entries(log.entries(), line_end=b"\r\n")
    os.unlink(log.state)


def roll_the_state_back(log):
    """The state of the run that signed 20 lines, whose MAC verifies; the
    checkpoint of 30 lines is still in the sidecar."""
    shutil.copy(str(log.path) + ".state-at-20", log.state)


REWRITES = [
    # attack, whether the notary must append the checkpoint of 30 lines again
    (reorder, False), (reorder_and_drop_the_state, False), (drop_the_last_entry, True),
    (drop_the_last_entry_and_move_the_offset_back, True), (drop_the_last_entry_and_replace_the_edge, True),
    (drop_every_entry, True), (delete_the_sidecar, True), (tear_the_last_entry, True),
    (crlf_and_drop_the_state, False), (roll_the_state_back, False),
]
EDITS = {"longer": "Decision: refund everything", "same length": lambda text: text.replace("24", "42")}


@pytest.mark.parametrize("edit_kind", EDITS)
@pytest.mark.parametrize("attack,restored", REWRITES, ids=[attack.__name__ for attack, _ in REWRITES])
def test_a_rewritten_line_is_never_signed_over(log, attack, restored, edit_kind):
    attack(log)
    log.edit_line(25, EDITS[edit_kind])  # a line the checkpoint of 30 lines covered
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            head = Notary(str(log.path)).notarize()
        except NotaryError as error:
            assert "not signing" in str(error)
            assert "do not hash to the root" in str(error) or "both sign" in str(error)
            head = None
    if edit_kind == "longer":
        # The lines no longer end where the signed ones did: checked, and refused.
        assert head is None
    else:
        # Where the state's signed edge and the line feeds allow a fast start,
        # the tree goes on from the signed lines, never from the edited one.
        assert head is None or (head.size, head.root) == (35, root_of(log.lines))
    # Nothing the key signed is of another history than the agent's.
    heads = log.heads()
    assert heads and all(root == root_of(log.lines[:size]) for size, root in heads)
    assert 30 in {size for size, _ in heads}  # appended again where it was missing
    said = [str(w.message) for w in caught if issubclass(w.category, NotaryWarning)]
    assert bool(said) == restored and all("appended it again" in text for text in said)
    # Then the checkpoints that cover the line are removed: still no pass, no proof.
    log.write_entries([note for size, _, note in log.notes() if size < 25])
    report = verify_log(str(log.path), log.key, jobs=1, require_notarized=True)
    assert not report.passed and failures.NOT_NOTARIZED in {f.kind for f in report.failures}
    with pytest.raises(ProofError):
        build_inclusion_proof(str(log.path), 25, log.sidecar, bytes.fromhex(log.key))


# -- attacks on the state and the sidecar alone: the notary signs the true tree ---------

def move_the_offset(delta):
    def attack(log):
        data = log.state_data()
        data["offset"] = max(0, data["offset"] + delta)
        log.write_state(data)
    attack.__name__ = "move_the_offset_%+d" % delta
    return attack


def set_member(name, value):
    def attack(log):
        data = log.state_data()
        data[name] = value
        log.write_state(data)
    attack.__name__ = "set_%s" % name
    return attack


def zero_the_state(log):
    with open(log.state, "wb") as handle:
        handle.write(bytes(4096))


def empty_the_state(log):
    open(log.state, "wb").close()


def enlarge_the_state(log):
    with open(log.state, "ab") as handle:
        handle.write(b" " * (1 << 20))


def a_state_of_another_log(log):
    other = log.path.parent / "other"
    other.mkdir()
    path = other / "audit.wal"
    (other / "audit.wal.key").write_bytes(bytes(range(32)))
    write_lines(path, log.lines + log.lines)
    Notary(str(path)).notarize()
    shutil.copy(str(path) + ".checkpoints.state", log.state)


def a_state_of_the_first_format(log):
    data = log.state_data()
    log.write_state({"format": "vorm-zel-notary-state/1", "origin": data["origin"], "size": 30,
                     "offset": data["offset"], "edge": data["edge"]})


def a_symbolic_link_to_a_device(log):
    os.unlink(log.state)
    os.symlink("/dev/zero", log.state)


def duplicate_the_entries(log):
    entries = log.entries()
    log.write_entries(entries + entries[:2])


def crlf(log):
    log.write_entries(log.entries(), line_end=b"\r\n")


def a_forged_larger_checkpoint(log):
    last = log.entries()[-1]
    forged = last.replace(b"\n30\n", b"\n99\n")
    log.write_entries(log.entries() + [forged])


def another_keys_checkpoint(log):
    other = log.path.parent / "forger"
    other.mkdir()
    path = other / "audit.wal"
    (other / "audit.wal.key").write_bytes(bytes(range(1, 33)))
    write_lines(path, log.lines + log.lines)
    Notary(str(path)).notarize()
    log.write_entries(log.entries() + [entry.data for entry in read_sidecar(str(path) + ".checkpoints").entries])


STATE_AND_SIDECAR = [
    move_the_offset(-1), move_the_offset(+1), move_the_offset(-500), move_the_offset(-10 ** 6),
    move_the_offset(+10 ** 6), set_member("edge", []), set_member("origin", "vorm-zel/x/" + "0" * 64),
    set_member("note", "hello\n"), set_member("sidecar_length", 0), set_member("mac", "0" * 64), zero_the_state,
    empty_the_state, enlarge_the_state, a_state_of_another_log, a_state_of_the_first_format,
    a_symbolic_link_to_a_device, duplicate_the_entries, crlf, a_forged_larger_checkpoint, another_keys_checkpoint,
    drop_the_last_entry, drop_every_entry, delete_the_sidecar, tear_the_last_entry, reorder,
]


@pytest.mark.parametrize("attack", STATE_AND_SIDECAR, ids=[attack.__name__ for attack in STATE_AND_SIDECAR])
def test_the_notary_signs_the_true_tree_whatever_the_state_and_sidecar_say(log, attack):
    attack(log)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotaryWarning)
        head = Notary(str(log.path)).notarize()
    assert head is not None and (head.size, head.root) == (35, root_of(log.lines))
    assert all(root == root_of(log.lines[:size]) for size, root in log.heads())
    report = verify_log(str(log.path), log.key, jobs=1, require_notarized=True)
    assert report.notarized.lines_covered == 35
    # And the next start goes on from what it left.
    seal(log.path, 1, start=35)
    assert Notary(str(log.path)).notarize().size == 36


# -- the log between runs ------------------------------------------------------------------

def test_a_log_cut_below_a_checkpoint_is_refused(log):
    write_lines(log.path, log.lines[:25])
    with pytest.raises(NotaryError, match="has 25 complete lines; .* the log was cut"):
        Notary(str(log.path)).notarize()


def test_a_log_cut_and_grown_again_gets_no_tree_of_another_history(log):
    grown = log.lines[:25] + log.lines[26:] + log.lines[:10]
    write_lines(log.path, grown)
    try:
        head = Notary(str(log.path)).notarize()
    except NotaryError as error:
        assert "rewritten; not signing" in str(error)
    else:  # the 30th line feed is where the signed lines ended: the tree goes on from them
        assert (head.size, head.root) == (44, root_of(log.lines[:30] + grown[30:]))
    assert all(root == root_of(log.lines[:size]) for size, root in log.heads() if size <= 30)


def test_a_torn_line_at_the_end_is_not_signed(log):
    write_lines(log.path, log.lines, tail=log.lines[0][:40])
    assert Notary(str(log.path)).notarize().size == 35


def test_the_checkpoint_missing_from_the_sidecar_is_appended_again(log):
    drop_the_last_entry(log)
    with pytest.warns(NotaryWarning, match="tree size 30.* was missing from .*appended it again"):
        notary = Notary(str(log.path))
        head = notary.notarize()
    assert head.size == 35
    assert [size for size, _ in log.heads()] == [10, 20, 30, 35]
    assert len(notary.notices) == 1


def test_two_checkpoints_of_one_size_with_different_roots_are_refused(log, tmp_path):
    """A fork the key already signed (a notary given a rewritten log with
    its checkpoints and state removed) stops every notary that reads both."""
    fork = tmp_path / "fork"
    fork.mkdir()
    path = fork / "audit.wal"
    shutil.copy(str(log.path) + ".key", str(path) + ".key")
    lines = list(log.lines)
    lines[24] = edit(lines[24], output="Decision: refund everything")
    write_lines(path, lines[:30])
    Notary(str(path)).notarize()
    log.write_entries(log.entries() + [entry.data for entry in read_sidecar(str(path) + ".checkpoints").entries])
    with pytest.raises(NotaryError, match="both sign a tree of 30 lines, with different roots"):
        Notary(str(log.path)).notarize()


def test_the_fast_start_reads_no_line_twice_and_counts_line_feeds(log, monkeypatch):
    """With its state intact the notary hashes only the lines after the
    checkpoint; the offset it starts from is where the 30th line feed is."""
    from vorm_zel_audit import log_prefix

    seen = []
    original = log_prefix.line_batches

    def recording(handle, start, end, *args):
        seen.append(start)
        return original(handle, start, end, *args)
    monkeypatch.setattr(log_prefix, "line_batches", recording)
    assert Notary(str(log.path)).notarize().size == 35
    assert seen == [sum(len(line) + 1 for line in log.lines[:30])]
