"""What a notarised pass may claim: the key's standing (a key found beside
the log proves only self-consistency, checkpoints checked with it too), the
copies of checkpoints an auditor kept (read whatever a ticket system did to
them, and never silently ignored) and several sources checked together.

The log's writer here holds LOG.key, as the party that runs the agent does:
it can rewrite lines and sign new checkpoints with the real key. Only a copy
kept away from the log stops that."""
import json
import os
import shutil

import pytest

from audit_logs import edit, public_key_of, read_lines, seal, write_lines
from vorm_zel_audit import cli, failures, proven, verify_log
from vorm_zel_audit.fleet import verify_logs
from vorm_zel_audit.notary import Notary
from vorm_zel_audit.sidecar import parse_kept_copy, read_sidecar

BESIDE = "derived from audit.wal.key, the key file beside the log"


@pytest.fixture(scope="module")
def history(tmp_path_factory):
    """30 lines notarised at 10, 20 and 30 lines; the checkpoints file as an
    auditor copied it when the log had 20."""
    log = tmp_path_factory.mktemp("history") / "audit.wal"
    seal(log, 10)
    notary = Notary(str(log))
    notary.notarize()
    seal(log, 10, start=10)
    notary.notarize()
    kept = open(str(log) + ".checkpoints", "rb").read()
    seal(log, 10, start=20)
    notary.notarize()
    return log, kept


class Case:
    def __init__(self, path, copy):
        self.path, self.copy = path, copy
        self.key = public_key_of(path)
        self.sidecar = str(path) + ".checkpoints"

    def verify(self, **options):
        return verify_log(str(self.path), self.key, jobs=1, **options)

    def rewrite_and_resign(self, index=4):
        """What the key's holder can do: change a line no signature covers
        and sign new checkpoints over the changed log with the real key."""
        lines = read_lines(self.path)
        lines[index] = edit(lines[index], output="Decision: nothing happened")
        write_lines(self.path, lines)
        self.resign()

    def resign(self):
        for suffix in ("", ".state"):
            if os.path.exists(self.sidecar + suffix):
                os.unlink(self.sidecar + suffix)
        Notary(str(self.path)).notarize()


@pytest.fixture
def case(history, tmp_path):
    log, kept = history
    (tmp_path / "logs").mkdir()
    path = tmp_path / "logs" / "audit.wal"
    for suffix in ("", ".key", ".checkpoints", ".checkpoints.state"):
        shutil.copy(str(log) + suffix, str(path) + suffix)
    (tmp_path / "safe").mkdir()
    copy = tmp_path / "safe" / "kept.checkpoints"
    copy.write_bytes(kept)
    return Case(path, copy)


def run(capsys, *argv):
    code = cli.main([str(arg) for arg in argv])
    out = capsys.readouterr()
    return code, out.out, out.err


def kinds(report):
    return sorted({failure.kind for failure in report.failures})


# -- the key's standing -----------------------------------------------------------

def test_checkpoints_checked_with_an_unpinned_key_prove_nothing_beyond_self_consistency(case):
    report = case.verify(key_pinned=False, key_source=BESIDE)
    assert report.passed  # nothing in it is wrong; it only proves less
    result = report.notarized
    assert result.consistent and not result.proven and not result.key_pinned
    assert (result.lines_matching, result.lines_covered, result.lines_after) == (30, 0, 30)
    assert result.statement.startswith("self-consistency only: the checkpoints were checked with the key "
                                       + BESIDE + " (not pinned); with it, lines 1 to 30 match checkpoint 3")
    assert "nothing is notarised" in result.statement and "the pinned key" not in result.statement
    statement = report.proven
    assert statement.lines_notarized == 0 and statement.complete_and_in_order is False
    assert "every byte of lines" not in statement.statement
    assert statement.not_proven[:2] == [
        "that the key is the engine's: it was not pinned (self-consistency only)",
        proven.SELF_CONSISTENT_CHECKPOINTS % 30]
    data = json.loads(report.to_json())
    assert data["notarized"]["proven"] is False and data["notarized"]["key_pinned"] is False
    assert data["notarized"]["lines_covered"] == 0 and data["proven"]["complete_and_in_order"] is False
    assert "notarised: self-consistency only" in report.format_text()


@pytest.mark.parametrize("key_arguments", [[], ["--key-file", "{log}.key"], ["--key-file", "{logs}/copy.key"]],
                         ids=["LOG.key", "--key-file LOG.key", "--key-file in the log's directory"])
def test_the_command_line_never_calls_a_key_from_the_logs_directory_pinned(case, capsys, key_arguments):
    shutil.copy(str(case.path) + ".key", str(case.path.parent / "copy.key"))
    arguments = [a.format(log=case.path, logs=case.path.parent) for a in key_arguments]
    code, out, _ = run(capsys, "verify", case.path, *arguments, "--json")
    data = json.loads(out)
    assert code == 0 and data["key_pinned"] is False
    assert data["notarized"]["proven"] is False and data["notarized"]["statement"].startswith("self-consistency")
    assert data["proven"]["lines_notarized"] == 0 and data["proven"]["complete_and_in_order"] is False
    # Required, nothing notarised is a failure: no line is notarised without a pinned key.
    code, out, _ = run(capsys, "verify", case.path, *arguments, "--json", "--require-notarized")
    data = json.loads(out)
    assert code == 1 and [f["kind"] for f in data["failures"]] == [failures.NOT_NOTARIZED]
    assert "was not pinned" in data["failures"][0]["detail"]


def test_with_the_key_pinned_the_same_log_is_notarised(case, capsys):
    code, out, _ = run(capsys, "verify", case.path, "--public-key", case.key, "--json", "--require-notarized")
    data = json.loads(out)
    assert code == 0 and data["notarized"]["proven"] is True and data["notarized"]["lines_covered"] == 30
    assert data["notarized"]["statement"].startswith("lines 1 to 30 are byte for byte those the pinned key signed")


def test_the_statement_never_counts_lines_notarised_without_a_pinned_key():
    statement = proven.state(10, 10, 0, 0, 0, "found beside the log", False, notarized_lines=10, lines=10)
    assert statement.lines_notarized == 0 and statement.complete_and_in_order is False
    assert proven.SELF_CONSISTENT_CHECKPOINTS % 10 in statement.not_proven


def test_the_html_verdict_carries_the_keys_standing(case):
    pytest.importorskip("plotly")
    from vorm_zel_audit.report_page import _verdict

    unpinned = _verdict(case.verify(key_pinned=False, key_source=BESIDE))
    assert "<b>Checkpoints, self-consistency only (the key was not pinned)</b>: self-consistency only" in unpinned
    assert "<b>Notarised</b>" not in unpinned
    pinned = _verdict(case.verify(checkpoints=str(case.copy)))
    assert "<b>Notarised</b>: lines 1 to 30" in pinned
    assert "checkpoints read from %s: 2 entries, 2 valid" % case.copy in pinned


# -- the sidecar is not enough against the key's holder ---------------------------

def test_the_keys_holder_can_re_sign_a_rewritten_log_and_only_a_kept_copy_shows_it(case):
    case.rewrite_and_resign()
    alone = case.verify()
    assert alone.passed and alone.notarized.proven  # what the key signed ...
    assert alone.proven.not_proven[0].startswith("that the key's holder did not rewrite lines 1 to 30 and sign new "
                                                 "checkpoints")  # ... not when
    assert "whoever holds the key could have rewritten the lines and signed again" in alone.notarized.statement
    with_copy = case.verify(checkpoints=str(case.copy))
    assert not with_copy.passed and not with_copy.notarized.proven
    inconsistent = with_copy.failures_of(failures.INCONSISTENT_CHECKPOINTS)
    assert inconsistent and all(str(case.copy) in failure.detail and case.sidecar in failure.detail
                                for failure in inconsistent)
    copy_only = case.verify(checkpoints=str(case.copy), sidecar=False)
    assert [(f.kind, f.line) for f in copy_only.failures] == [(failures.REWRITTEN, 1)]
    assert str(case.copy) in copy_only.failures[0].detail


def test_a_cut_the_holder_re_signed_is_caught_by_the_copy_and_named_by_it(case):
    write_lines(case.path, read_lines(case.path)[:15])
    case.resign()
    report = case.verify(checkpoints=str(case.copy))
    assert [(f.kind, f.line) for f in report.failures] == [(failures.TRUNCATED, 16)]
    assert "of %s" % case.copy in report.failures[0].detail


def test_lines_a_kept_copy_covers_are_said_apart_from_the_others(case):
    report = case.verify(checkpoints=str(case.copy))
    assert report.passed and report.notarized.lines_in_kept_copies == 20
    assert report.proven.lines_in_kept_copies == 20 and report.proven.lines_notarized == 30
    assert report.proven.not_proven[0].startswith("that the key's holder did not rewrite lines 21 to 30")
    assert "Lines 1 to 20 are also covered by a checkpoint of a copy kept away from the log" in \
        report.notarized.statement
    # A "copy" in the log's own directory is no copy kept away from it.
    beside = case.path.parent / "copy.checkpoints"
    shutil.copy(str(case.copy), str(beside))
    report = case.verify(checkpoints=str(beside))
    assert report.passed and report.notarized.lines_in_kept_copies == 0
    assert report.notarized.sources[0].beside_log is True


# -- several sources ----------------------------------------------------------------

def test_the_readme_example_passes_an_honest_log_that_grew_after_the_copy(case, capsys):
    code, out, _ = run(capsys, "verify", case.path, "--public-key", case.key, "--checkpoints", case.copy,
                       "--require-notarized", "--json")
    data = json.loads(out)
    assert code == 0, data["failures"]
    notarized = data["notarized"]
    assert notarized["proven"] and notarized["lines_covered"] == 30 and notarized["latest_tree_size"] == 30
    assert [(s["path"], s["given"], s["found"], s["entries"], s["valid"]) for s in notarized["sources"]] == [
        (str(case.copy), True, True, 2, 2), (case.sidecar, False, True, 3, 3)]
    assert notarized["latest_source"] == case.sidecar and notarized["checkpoints_path"] == str(case.copy)
    for path in (str(case.copy), case.sidecar):
        assert path in notarized["statement"]
    # The copy alone does not cover the growth.
    code, out, _ = run(capsys, "verify", case.path, "--public-key", case.key, "--checkpoints", case.copy,
                       "--no-sidecar", "--require-notarized", "--json")
    data = json.loads(out)
    assert code == 1 and [(f["kind"], f["line"]) for f in data["failures"]] == [(failures.NOT_NOTARIZED, 21)]
    assert [s["path"] for s in data["notarized"]["sources"]] == [str(case.copy)]


def test_several_copies_are_each_checked_and_a_repeated_file_counts_once(case, capsys):
    older = case.copy.parent / "older.checkpoints"
    older.write_bytes(read_sidecar(str(case.copy)).entries[0].data)
    code, out, _ = run(capsys, "verify", case.path, "--public-key", case.key, "--checkpoints", older,
                       "--checkpoints", case.copy, "--checkpoints", case.copy, "--checkpoints", case.sidecar,
                       "--json")
    data = json.loads(out)
    assert code == 0
    assert [(s["path"], s["valid"]) for s in data["notarized"]["sources"]] == [
        (str(older), 1), (str(case.copy), 2), (case.sidecar, 3)]
    assert data["notarized"]["valid_checkpoints"] == 6


def test_a_fork_between_a_copy_and_the_sidecar_names_both(case):
    lines = read_lines(case.path)
    case.rewrite_and_resign(index=25)  # after the copy's last checkpoint, before the sidecar's
    forked = case.copy.parent / "forked.checkpoints"
    shutil.copy(case.sidecar, str(forked))
    write_lines(case.path, lines)
    case.resign()
    report = case.verify(checkpoints=str(forked))
    assert failures.INCONSISTENT_CHECKPOINTS in kinds(report)
    detail = report.failures_of(failures.INCONSISTENT_CHECKPOINTS)[0].detail
    assert str(forked) in detail and case.sidecar in detail and "different roots" in detail


@pytest.mark.parametrize("checkpoints, sidecar", [(False, True), (None, False), ([], False)])
def test_requiring_notarisation_with_no_checkpoints_checked_fails(case, checkpoints, sidecar):
    report = case.verify(checkpoints=checkpoints, sidecar=sidecar, require_notarized=True)
    assert not report.passed and kinds(report) == [failures.NOT_NOTARIZED]
    assert report.proven.lines_notarized == 0
    assert case.verify(checkpoints=checkpoints, sidecar=sidecar).notarized is None


def test_the_fleet_passes_copies_and_the_sidecar_choice_through(case):
    report = verify_logs([str(case.path)], case.key, checkpoints=[str(case.copy)], jobs=1).results[0].report
    assert report.passed and [s.path for s in report.notarized.sources] == [str(case.copy), case.sidecar]
    alone = verify_logs([str(case.path)], case.key, checkpoints=[str(case.copy)], sidecar=False,
                        require_notarized=True, jobs=1).results[0].report
    assert [(f.kind, f.line) for f in alone.failures] == [(failures.NOT_NOTARIZED, 21)]


# -- a kept copy, as it comes back from a ticket system -----------------------------

def last_note(data):
    return parse_kept_copy(data).entries[-1].data


MANGLED = [
    # name, what was done to the copy, the entries left
    ("crlf", lambda data: data.replace(b"\n", b"\r\n"), 2),
    ("final line feeds trimmed", lambda data: data.rstrip(b"\n"), 2),
    ("trailing blank line lost", lambda data: data[:-1], 2),
    ("trailing blanks added", lambda data: data.replace(b"\n", b" \t\n"), 2),
    ("byte order mark", lambda data: b"\xef\xbb\xbf" + data, 2),
    ("indented as a code block", lambda data: b"".join(b"    " + line for line in data.splitlines(True)), 2),
    ("blank line inside each note lost", lambda data: data.replace(b"\n\n\xe2\x80\x94 ", b"\n\xe2\x80\x94 "), 2),
    ("ticket: bom, crlf, trimmed", lambda data: b"\xef\xbb\xbf" + data.replace(b"\n", b"\r\n").rstrip(), 2),
    ("one note pasted without its separator", lambda data: last_note(data).rstrip(b"\n"), 1),
    ("one note, crlf, trimmed", lambda data: last_note(data).replace(b"\n", b"\r\n").rstrip(), 1),
]


@pytest.mark.parametrize("mangle, entries", [row[1:] for row in MANGLED], ids=[row[0] for row in MANGLED])
def test_a_mangled_copy_still_counts_and_catches_a_rewrite(case, mangle, entries):
    case.copy.write_bytes(mangle(case.copy.read_bytes()))
    honest = case.verify(checkpoints=str(case.copy), require_notarized=True)
    assert honest.passed, honest.failures
    source = honest.notarized.sources[0]
    assert (source.found, source.valid, source.largest, source.torn_entry) == (True, entries, 20, None)
    assert honest.notarized.lines_in_kept_copies == 20
    case.rewrite_and_resign()
    rewritten = case.verify(checkpoints=str(case.copy))
    assert not rewritten.passed and failures.INCONSISTENT_CHECKPOINTS in kinds(rewritten)
    assert not rewritten.notarized.proven and rewritten.proven.lines_notarized == 0


def test_a_kept_copy_keeps_the_offsets_of_the_file_it_was_read_from(case):
    data = case.copy.read_bytes()
    strict = read_sidecar(str(case.copy)).entries
    kept = parse_kept_copy(b"\xef\xbb\xbf" + data.replace(b"\n", b"\r\n")).entries
    assert [entry.data for entry in kept] == [entry.data for entry in strict]
    second = strict[1].offset
    assert [entry.offset for entry in kept] == [0, 3 + second + data[:second].count(b"\n")]


def test_a_copy_taken_while_a_checkpoint_was_written_counts_its_whole_entries(case):
    data = case.copy.read_bytes()
    case.copy.write_bytes(data + data[:120])
    report = case.verify(checkpoints=str(case.copy))
    assert report.passed and report.notarized.sources[0].valid == 2
    assert any("not written whole" in note and str(case.copy) in note for note in report.notarized.notes)


def another_keys_note(case, tmp_path):
    """A checkpoint of a log of the same name, signed by another key."""
    other = tmp_path / "other" / "audit.wal"
    other.parent.mkdir()
    shutil.copy(str(case.path), str(other))
    (tmp_path / "other" / "audit.wal.key").write_bytes(bytes(range(1, 33)))
    Notary(str(other)).notarize()
    return open(str(other) + ".checkpoints", "rb").read()


UNUSABLE = [
    ("empty", lambda case, tmp: b"", "it holds no signed note"),
    ("blank", lambda case, tmp: b"\r\n\n \n", "it holds no signed note"),
    ("text", lambda case, tmp: b"see the attached file\n", "text without signature lines"),
    ("another key", another_keys_note, "checkpoint_signature; the first: checkpoint 1"),
    ("not a note", lambda case, tmp: b"hello\n\n\xe2\x80\x94 x AAAA\n", "malformed_checkpoint"),
    ("missing", None, "cannot read the checkpoints file"),
    ("a directory", None, "cannot read the checkpoints file"),
]


@pytest.mark.parametrize("name, content, says", UNUSABLE, ids=[row[0] for row in UNUSABLE])
def test_a_copy_given_that_yields_no_checkpoint_is_a_failure_that_says_why(case, tmp_path, name, content, says):
    if name == "missing":
        case.copy.unlink()
    elif name == "a directory":
        case.copy.unlink()
        case.copy.mkdir()
    else:
        case.copy.write_bytes(content(case, tmp_path))
    report = case.verify(checkpoints=str(case.copy))
    assert not report.passed and not report.notarized.proven
    found = [f.detail for f in report.failures_of(failures.MALFORMED_CHECKPOINT) if str(case.copy) in f.detail]
    assert found and any(says in detail for detail in found), report.failures
    # The sidecar's checkpoints still match the log, and the statement does not blame the log.
    assert report.notarized.lines_matching == 30
    assert report.notarized.statement.startswith("nothing is notarised: not every checkpoint could be read and "
                                                 "checked (")
    assert not any(str(case.copy) in note for note in report.notarized.notes)  # no "ignored" beside the failure
