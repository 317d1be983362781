"""The five JSON text members of a record, judged by what capture writes there.

- ``ctx_json`` and ``reasoning_trace_json`` hold what the host's
  ``json.dumps`` returned: JSON that Python's json reads back whole. Every
  n_ document of JSONTestSuite placed there is a malformed_line, except the
  three that json.dumps itself writes (NaN, Infinity, -Infinity); every y_
  document passes; an i_ document passes where Python's json reads it
  (numbers of any size, escapes of lone surrogates, 500 nested arrays) and
  fails where it does not (a byte-order mark; bytes that are not UTF-8 make
  the whole line fail).
- ``ppp_json``, ``human_delta_chain_json`` and ``core_insight_json`` are the
  module's own: only the writer's exact text passes, so no corpus document
  does, and every other spelling of an honest text fails.
- Both roads of parse_record, and both readers of the host texts (orjson,
  and the standard library alone), judge every document alike.
"""
import json
import math
import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from audit_logs import assert_same_judgement, edit, kinds, outcome, public_key_of, read_lines, seal
from conftest import load_vectors
from vorm_zel_audit import failures, host_json, record, verify_log
from vorm_zel_audit.host_json import HOST_DEPTH
from vorm_zel_audit.record import MalformedRecord, parse_record

HOST = ("ctx_json", "reasoning_trace_json")
MODULE = ("ppp_json", "human_delta_chain_json", "core_insight_json")

# The n_ documents that json.dumps writes: its forms of non-finite floats.
WRITTEN_BY_DUMPS = {"n_number_NaN", "n_number_infinity", "n_number_minus_infinity"}
# The i_ documents Python's json reads (so an honest host text may hold them).
I_READ_BY_JSON = {
    "i_number_double_huge_neg_exp", "i_number_huge_exp", "i_number_neg_int_huge_exp",
    "i_number_pos_double_huge_exp", "i_number_real_neg_overflow", "i_number_real_pos_overflow",
    "i_number_real_underflow", "i_number_too_big_neg_int", "i_number_too_big_pos_int",
    "i_number_very_big_negative_int", "i_object_key_lone_2nd_surrogate", "i_string_1st_surrogate_but_2nd_missing",
    "i_string_1st_valid_surrogate_2nd_invalid", "i_string_incomplete_surrogate_and_escape_valid",
    "i_string_incomplete_surrogate_pair", "i_string_incomplete_surrogates_escape_valid",
    "i_string_invalid_lonely_surrogate", "i_string_invalid_surrogate", "i_string_inverted_surrogates_U+1D11E",
    "i_string_lone_second_surrogate", "i_structure_500_nested_arrays"}


def _documents():
    documents = {}
    for entry in load_vectors("json_test_suite.json")["documents"]:
        if "text" in entry:
            data = entry["text"].encode("utf-8")
        elif "hex" in entry:
            data = bytes.fromhex(entry["hex"])
        else:
            data = (entry["repeat"] * entry["times"] + entry.get("then", "")).encode("utf-8")
        documents[entry["name"]] = data
    return documents


DOCUMENTS = _documents()


def test_the_corpus_is_whole():
    counts = {prefix: sum(1 for name in DOCUMENTS if name.startswith(prefix)) for prefix in ("n_", "y_", "i_")}
    assert counts == {"n_": 193, "y_": 95, "i_": 35}
    assert WRITTEN_BY_DUMPS | I_READ_BY_JSON <= set(DOCUMENTS)


def writer_string(data):
    """``data`` as the module writer writes a string's bytes: a quote, the
    bytes with the JSON escapes applied (nothing else changed), a quote."""
    short = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f", 0x0D: b"\\r"}
    out = bytearray(b'"')
    for byte in data:
        out += short.get(byte, b"\\u%04x" % byte if byte < 0x20 else bytes([byte]))
    return bytes(out + b'"')


def place(line, member, data):
    """The line with the member's value replaced by the text ``data`` (any
    bytes, as the writer would write them)."""
    marked = edit(line, **{member: "\x00marker"})
    return marked.replace(b'"\\u0000marker"', writer_string(data), 1)


@pytest.fixture(scope="module")
def line(tmp_path_factory):
    path = tmp_path_factory.mktemp("members") / "audit.wal"
    seal(path, 2)
    return read_lines(path)[1]


def test_place_changes_only_the_member(line):
    assert place(line, "ctx_json", json.loads(line)["ctx_json"].encode("utf-8")) == line
    assert json.loads(place(line, "output", b'a"\\\n\x01\x7f\xc3\xa9'))["output"] == 'a"\\\n\x01\x7f\u00e9'


def expected(name, member):
    """Whether a record holding the document in the member is well-formed."""
    if member in MODULE:
        return False
    return name.startswith("y_") or name in WRITTEN_BY_DUMPS or name in I_READ_BY_JSON


@pytest.mark.parametrize("member", HOST + MODULE)
def test_each_corpus_document_in_each_member(line, member):
    wrong = []
    for name, data in DOCUMENTS.items():
        piece = place(line, member, data)
        verdict = outcome(parse_record, piece)
        assert verdict == outcome(record._parse_strictly, piece), name
        if (verdict[0] == "record") != expected(name, member):
            wrong.append((name, verdict[:2]))
        elif verdict[0] != "record":
            assert verdict[0] == "malformed", (name, verdict)
            # The sentence names the member, unless the line as a whole is
            # not UTF-8 and no member could be read.
            assert member in verdict[1] or verdict[1].startswith("not UTF-8"), (name, verdict)
    assert wrong == []


def test_a_host_text_nested_past_the_limit_is_malformed(line):
    assert parse_record(place(line, "ctx_json", b"[" * HOST_DEPTH + b"]" * HOST_DEPTH))
    with pytest.raises(MalformedRecord, match=r"ctx_json is nested %d levels deep; at most %d"
                       % (HOST_DEPTH + 1, HOST_DEPTH)):
        parse_record(place(line, "ctx_json", b"[" * (HOST_DEPTH + 1) + b"]" * (HOST_DEPTH + 1)))


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_both_readers_of_a_host_text_agree(line, name, monkeypatch):
    """orjson reads first and json only what orjson refuses: the verdict is
    the one json alone gives."""
    piece = place(line, "reasoning_trace_json", DOCUMENTS[name])
    with_orjson = outcome(parse_record, piece)
    monkeypatch.setattr(host_json, "_orjson", None)
    monkeypatch.setattr(record, "_orjson", None)
    assert outcome(parse_record, piece) == with_orjson


@pytest.mark.slow
def test_both_readers_agree_on_made_up_texts():
    """Texts made of JSON's pieces and of near misses: wherever orjson reads
    one, json reads it too, so orjson's yes stands for json's."""
    pieces = st.sampled_from(["[", "]", "{", "}", ",", ":", '"', "\\", "\\u", "d800", "dc00", "0", "-", "1",
                              "e", "E", "+", ".", "5", "9" * 30, "true", "null", "NaN", "Infinity", " ", "\t",
                              "\n", "\x00", "\x1f", "\u00e9", "\ufeff", "'", "a", '"k":'])

    @settings(max_examples=4000, deadline=None, suppress_health_check=list(HealthCheck))
    @given(st.lists(pieces, max_size=12).map("".join))
    def check(text):
        verdicts = []
        for reader in (host_json._orjson, None):
            saved, host_json._orjson = host_json._orjson, reader
            try:
                host_json.check_host_text("ctx_json", text)
                verdicts.append(None)
            except MalformedRecord as error:
                verdicts.append(str(error))
            finally:
                host_json._orjson = saved
        assert verdicts[0] == verdicts[1], text

    check()


# -- what honest hosts write ---------------------------------------------------

class Keyed(dict):
    pass


def _nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


HONEST_VALUES = {
    "not finite floats": [math.nan, math.inf, -math.inf, {"x": math.nan}],
    "a lone surrogate": "\ud800 and \udfff",
    "an integer beyond a double": 10 ** 400,
    "keys written twice": {1: "a", "1": "b", True: "c", "true": "d"},
    "non-ASCII and controls": "caf\u00e9 \u2028 \x00\x1f\x7f \U0001f600",
    "nested 400 deep": _nested(400),
    "floats of every size": [5e-324, 1e-7, 1e16, 1.7976931348623157e308, -0.0],
    "a dict subclass": Keyed(a=1),
}


def test_what_json_dumps_writes_verifies(tmp_path):
    """Records whose ctx and reasoning trace hold what honest hosts pass:
    json.dumps writes texts that are not RFC 8259 JSON, or that do not
    survive a round trip, and the log still verifies."""
    import vorm_zel

    path = tmp_path / "audit.wal"
    engine = vorm_zel.ZELEngine(str(path))
    triplet = vorm_zel.PPPTriplet("p", "q", "r")
    review = vorm_zel.HumanDeltaChain('d "1"\n\x01', True, "t\\é\u2028", "chain\x7f/")
    for name, value in sorted(HONEST_VALUES.items()):
        engine.capture(value, name, {"trace": value}, "o" * len(name) * 50, triplet, review)
    engine.capture(None, "no insight", None, "", triplet, review, auto_insight=False)
    report = verify_log(str(path), engine.public_key_hex(), jobs=1)
    assert report.passed, report.failures
    assert report.records_checked == len(HONEST_VALUES) + 1
    texts = [json.loads(line)["ctx_json"] for line in read_lines(path)]
    assert "NaN" in texts[sorted(HONEST_VALUES).index("not finite floats")]


# -- the module's own texts ------------------------------------------------------

def _swap_member(text, old, new):
    assert old in text, (old, text)
    return text.replace(old, new, 1)


REVIEW_RESPELLINGS = {
    "space after a colon": lambda t: _swap_member(t, '"resolved":', '"resolved": '),
    "space after the object": lambda t: t + " ",
    "escaped plain letter": lambda t: _swap_member(t, '"agent_decision_ref":"t', '"agent_decision_ref":"\\u0074'),
    "escaped slash": lambda t: _swap_member(t, '"terminal_node":"', '"terminal_node":"\\/'),
    "resolved as 1": lambda t: t.replace('"resolved":true', '"resolved":1').replace('"resolved":false',
                                                                                       '"resolved":0'),
    "members reordered": lambda t: json.dumps(dict(reversed(list(json.loads(t).items()))), separators=(",", ":")),
    "a member twice": lambda t: t[:-1] + ',"terminal_node":"x"}',
    "a member too many": lambda t: t[:-1] + ',"note":"x"}',
    "a member missing": lambda t: json.dumps({k: v for k, v in json.loads(t).items() if k != "terminal_node"},
                                             separators=(",", ":")),
    "chain_id null": lambda t: json.dumps(dict(json.loads(t), chain_id=None), separators=(",", ":")),
    "nested": lambda t: json.dumps(dict(json.loads(t), chain_id=["x"]), separators=(",", ":")),
    "an array": lambda t: json.dumps(list(json.loads(t).values()), separators=(",", ":")),
    "huge exponent for a flag": lambda t: t.replace('"resolved":true', '"resolved":1e999').replace(
        '"resolved":false', '"resolved":1e999'),
    "not JSON": lambda t: t[:-1],
}

ESCAPES_RESPELLED = {
    "\\n as \\u000a": ("\\n", "\\u000a"),
    "\\u001f upper-case": ("\\u001f", "\\u001F"),
    "DEL escaped": ("\x7f", "\\u007f"),
    "non-ASCII escaped": ("\u00e9", "\\u00e9"),
    "U+2028 escaped": ("\u2028", "\\u2028"),
}


@pytest.fixture(scope="module")
def odd_line(tmp_path_factory):
    """A record whose texts need every kind of escape."""
    import vorm_zel

    path = tmp_path_factory.mktemp("odd") / "audit.wal"
    engine = vorm_zel.ZELEngine(str(path))
    values = 'q"b\\s\n\x1f\x7f\u00e9\u2028/'
    engine.capture({}, "x", [], "y", vorm_zel.PPPTriplet(values, "b", "c"),
                   vorm_zel.HumanDeltaChain(values, False, values, values))
    return read_lines(path)[0]


def test_the_writers_texts_with_escapes_pass(odd_line):
    parsed = parse_record(odd_line)
    assert parsed.provenance == 'q"b\\s\n\x1f\x7f\u00e9\u2028/'
    assert_same_judgement(odd_line)


@pytest.mark.parametrize("name", sorted(REVIEW_RESPELLINGS))
def test_a_respelled_review_is_malformed(line, name):
    text = json.loads(line)["human_delta_chain_json"]
    changed = REVIEW_RESPELLINGS[name](text)
    assert changed != text
    piece = edit(line, human_delta_chain_json=changed)
    assert_same_judgement(piece)
    with pytest.raises(MalformedRecord, match="human_delta_chain_json"):
        parse_record(piece)


@pytest.mark.parametrize("member", ["ppp_json", "human_delta_chain_json"])
@pytest.mark.parametrize("name", sorted(ESCAPES_RESPELLED))
def test_an_escape_written_otherwise_is_malformed(odd_line, member, name):
    char, respelled = ESCAPES_RESPELLED[name]
    text = json.loads(odd_line)[member]
    piece = edit(odd_line, **{member: _swap_member(text, char, respelled)})
    assert_same_judgement(piece)
    with pytest.raises(MalformedRecord, match=member):
        parse_record(piece)


def _first_lane(replacement):
    return lambda text: re.sub(r'"vector":\[-?[0-9]+', '"vector":[' + replacement, text, count=1)


def _swapping(old, new):
    return lambda text: _swap_member(text, old, new)


INSIGHT_RESPELLINGS = {
    "confidence 1.0 as 1": _swapping('"confidence":1.0', '"confidence":1'),
    "confidence with a trailing zero": _swapping('"confidence":1.0,', '"confidence":1.00,'),
    "confidence as an exponent": _swapping('"confidence":1.0,', '"confidence":1e0,'),
    "inner confidence otherwise": _swapping('1.0,"delta_norm"', '1.00,"delta_norm"'),
    "delta_norm otherwise": _swapping('"delta_norm":0.18', '"delta_norm":0.180'),
    "delta_norm a huge exponent": _swapping('"delta_norm":0.18', '"delta_norm":18e9999999'),
    "a lane too many": _swapping('"vector":[', '"vector":[0,'),
    "a lane too few": lambda text: re.sub(r'"vector":\[-?[0-9]+,', '"vector":[', text, count=1),
    "a lane of 128": _first_lane("128"),
    "a lane of -129": _first_lane("-129"),
    "a lane of -0": _first_lane("-0"),
    "a lane with a leading zero": _first_lane("01"),
    "a lane as a float": _first_lane("1.0"),
    "space after a comma": _swapping('"vector":[', '"vector":[ '),
    "another lesson": _swapping("historical pattern.", "historical pattern!"),
    "delta null": lambda text: ('{"lesson":"Decision aligns well with historical pattern.","confidence":1.0,'
                                '"delta":null}'),
    "a member too many": _swapping('"delta_norm":0.18}', '"delta_norm":0.18,"x":1}'),
    "trailing space": lambda text: text + " ",
}


@pytest.fixture(scope="module")
def insight_line(tmp_path_factory):
    """A record whose insight has a coherence of exactly 1 and lanes of both signs."""
    import vorm_zel

    path = tmp_path_factory.mktemp("insight") / "audit.wal"
    engine = vorm_zel.ZELEngine(str(path))
    triplet, review = vorm_zel.PPPTriplet("a", "b", "c"), vorm_zel.HumanDeltaChain("d", True, "t")
    for length in (10, 10, 12, 11, 40, 41):
        engine.capture(None, "p" * length, None, "", triplet, review)
    lines = read_lines(path)
    with_lanes = [line for line in lines if json.loads(line)["core_insight_json"]
                  and "-" in json.loads(line)["core_insight_json"]]
    assert with_lanes, "no insight with a negative lane"
    return lines[0], with_lanes[0]


def test_the_writers_insights_pass(insight_line):
    for piece in insight_line:
        assert parse_record(piece).coherence >= 0.92
        assert_same_judgement(piece)


@pytest.fixture(scope="module")
def whole_line(insight_line):
    """A real record with its coherence (and so its insight's confidences)
    set to exactly 1, as capture writes a coherence of 1."""
    line = insight_line[1]
    members = json.loads(line)
    confidence = '"confidence":%r' % members["coherence_score"]
    text = members["core_insight_json"]
    assert text.count(confidence) == 2
    return edit(line, coherence_score=1.0, core_insight_json=text.replace(confidence, '"confidence":1.0'))


def test_an_insight_of_coherence_1_passes(whole_line):
    assert parse_record(whole_line).coherence == 1.0
    assert '"confidence":1.0,' in json.loads(whole_line)["core_insight_json"]


@pytest.mark.parametrize("name", sorted(INSIGHT_RESPELLINGS))
def test_a_respelled_insight_is_malformed(whole_line, name):
    line = whole_line
    text = json.loads(line)["core_insight_json"]
    changed = INSIGHT_RESPELLINGS[name](text)
    assert changed != text
    piece = edit(line, core_insight_json=changed)
    assert_same_judgement(piece)
    with pytest.raises(MalformedRecord, match="core_insight_json"):
        parse_record(piece)


def test_an_insight_changed_within_the_writers_form_is_not_seen(tmp_path):
    """What no check can see: an insight's lanes are sealed by nothing, and
    any 64 of them are a form capture writes; an insight may also be taken
    out (capture writes none when told not to)."""
    path = tmp_path / "audit.wal"
    seal(path, 3)
    key = public_key_of(path)
    lines = read_lines(path)
    text = json.loads(lines[1])["core_insight_json"]
    other = re.sub(r'"vector":\[[^]]*\]', '"vector":[' + ",".join(["127", "-128"] * 32) + "]", text)
    assert other != text
    lines[1] = edit(lines[1], core_insight_json=other)
    lines[2] = edit(lines[2], core_insight_json=None)
    path.write_bytes(b"".join(piece + b"\n" for piece in lines))
    report = verify_log(str(path), key, jobs=1)
    assert report.passed and report.records_checked == 3
    assert "core_insight_json" in report.to_dict()["not_covered_fields"]


def test_an_insight_is_tied_to_its_records_coherence(insight_line):
    line = insight_line[1]
    members = json.loads(line)
    coherence = members["coherence_score"]
    # The same insight on a record of another coherence: not what capture wrote.
    for other, reason in [(0.95, "confidence is not the record's coherence_score"),
                          (0.9199999999999999, "below 0.92")]:
        piece = edit(line, coherence_score=other)
        assert other != coherence
        assert_same_judgement(piece)
        with pytest.raises(MalformedRecord, match=reason):
            parse_record(piece)
    # Without an insight, any coherence may stand (auto_insight=False).
    assert parse_record(edit(line, core_insight_json=None, coherence_score=0.5)).coherence == 0.5


def test_a_respelled_member_fails_verification_at_its_line(tmp_path):
    path = tmp_path / "audit.wal"
    seal(path, 4)
    key = public_key_of(path)
    lines = read_lines(path)
    lines[1] = edit(lines[1], ctx_json="[1,]")
    lines[2] = edit(lines[2], core_insight_json=json.loads(lines[2])["core_insight_json"].replace(
        '"delta_norm":0.18', '"delta_norm":18e-2'))
    path.write_bytes(b"".join(piece + b"\n" for piece in lines))
    report = verify_log(str(path), key, jobs=1)
    assert kinds(report) == [(failures.MALFORMED_LINE, 2), (failures.MALFORMED_LINE, 3),
                             (failures.CHAIN_BREAK, 4)]
    assert "ctx_json is not a JSON text" in report.failures[0].detail
    assert "core_insight_json is not the insight capture writes" in report.failures[1].detail
