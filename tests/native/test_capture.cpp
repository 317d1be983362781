// The capture pipeline end to end, from plain native inputs: the shared known
// answers for the seal and chain (seal.json) and for scoring (scoring.json),
// the engine state each capture advances and the exact line it appends.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/hex.h"
#include "engine/capture.h"
#include "engine/seal.h"
#include "engine/zel_engine.h"
#include "json/log_line.h"
#include "json/records.h"
#include "file_size_limit.h"
#include "scratch_directory.h"
#include "vectors.h"

namespace vorm_zel {
namespace {

using testing::FileSizeLimit;
using testing::hex_bytes;
using testing::load_vectors;
using testing::parse_hex_double;
using testing::read_file;
using testing::ScratchDirectory;

// Decodes a hex seed. A wrong length fails the test, and at most kSeedBytes are copied, so an
// overlong input cannot run past the seed.
SecretSeed seed_from_hex(const std::string& hex) {
    const std::string raw = hex_bytes(hex);
    SecretSeed seed;
    EXPECT_EQ(raw.size(), kSeedBytes);
    std::copy_n(raw.begin(), std::min(raw.size(), kSeedBytes), seed.bytes().begin());
    return seed;
}

// Builds an engine directly rather than through open_engine, so no log is touched and no key file
// is read. The fixed seed makes signatures reproducible; the trailing {} is the line buffer, and
// log_unterminated keeps its default of false.
ZELEngine engine_with_seed(const std::string& wal_path, const std::string& seed_hex) {
    return ZELEngine{ScoringState{}, wal_path, SigningKey(seed_from_hex(seed_hex)),
                     genesis_root(), {}};
}

// Each line gets its line feed back, so every element compares directly with a log_line result; a
// final fragment without a line feed would gain one too.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line + "\n");
    }
    return lines;
}

// Turns a record's hex hash back into the raw digest that a chain step takes.
Digest digest_of(const SealedRecord& record) {
    const std::string raw = hex_bytes(record.hash);
    Digest digest{};
    EXPECT_EQ(raw.size(), digest.size());
    std::copy_n(raw.begin(), std::min(raw.size(), digest.size()), digest.begin());
    return digest;
}

// Comparing bit patterns makes the known answers match exactly rather than within a tolerance, and
// also tells a negative zero apart from zero.
std::uint64_t bits(double x) {
    return std::bit_cast<std::uint64_t>(x);
}

// One review chain is shared by every capture; its JSON form is checked member by member in the
// first test.
const HumanDeltaChain kReview{"chain-7", "decision-7", true, "supervisor"};

class Pipeline : public ::testing::Test {
protected:
    // libsodium is initialised once for the suite, before any key signs and before the verify call
    // runs.
    static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

// Every seal.json case sealed through the pipeline by one engine with the
// file's seed: the digest, signature and root of each record, the root the
// engine holds afterwards, and the log line, member by member.
TEST_F(Pipeline, SealsTheKnownAnswersAndLogsThem) {
    const nlohmann::json vectors = load_vectors("seal.json");
    const ScratchDirectory dir;
    const std::string wal_path = dir.file("audit.wal");
    ZELEngine engine = engine_with_seed(wal_path, vectors.at("seed").get<std::string>());
    // The file's seed must yield its public key, and the engine must start from the file's genesis
    // root; otherwise every later comparison would fail for an unrelated reason.
    ASSERT_EQ(to_hex(engine.signing_key.public_key()), vectors.at("public_key"));
    ASSERT_EQ(to_hex(engine.chain_root), vectors.at("genesis_root"));

    std::vector<SealedRecord> records;
    for (const nlohmann::json& c : vectors.at("cases")) {
        SCOPED_TRACE("case " + std::to_string(records.size()));
        const PPPTriplet ppp{c.at("provenance"), c.at("place"), c.at("purpose")};
        // The scores come from the file as hex doubles and go straight into seal_decision,
        // bypassing scoring. The insight is empty, so the record carries none.
        const Assessment assessment{parse_hex_double(c.at("coherence")),
                                    parse_hex_double(c.at("reputation")), std::nullopt};
        // Cases chain in file order: each case's previous_root is the root the case before it
        // left.
        ASSERT_EQ(to_hex(engine.chain_root), c.at("previous_root"));
        // ctx_json differs per case so that each line can be matched to its case. The output ends
        // in a line feed, which must stay inside its line, since the line count is checked below.
        Result<Captured> captured = seal_decision(
            engine,
            Decision{"{\"case\": " + std::to_string(records.size()) + "}", c.at("prompt"), "null",
                     "out\n", ppp, kReview, true},
            assessment);
        ASSERT_TRUE(captured.has_value());
        EXPECT_EQ(captured->log_error, 0);
        const SealedRecord& record = captured->record;
        EXPECT_EQ(record.hash, c.at("hash"));
        EXPECT_EQ(to_hex(record.signature), c.at("signature"));
        EXPECT_EQ(record.merkle_root, c.at("merkle_root"));
        EXPECT_EQ(to_hex(engine.chain_root), c.at("merkle_root"));
        EXPECT_EQ(bits(record.coherence_score), bits(assessment.coherence_score));
        EXPECT_EQ(bits(record.reputation_scalar), bits(assessment.reputation_scalar));
        EXPECT_EQ(record.prompt, c.at("prompt"));
        EXPECT_FALSE(record.core_insight_json.has_value());
        // Sealing alone leaves the scores where they were.
        EXPECT_EQ(engine.scoring.history_size(), 0u);
        records.push_back(std::move(captured->record));
    }

    // Reading the file back checks that exactly one line was appended per case.
    const std::vector<std::string> lines = lines_of(read_file(wal_path));
    ASSERT_EQ(lines.size(), records.size());
    const nlohmann::json& cases = vectors.at("cases");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        // The file holds exactly what log_line builds for the record; the parses below then check
        // member order and values without relying on log_line.
        EXPECT_EQ(lines[i], log_line(records[i]));
        // ordered_json keeps members in the order they were written, which the members list below
        // compares against.
        const auto line = nlohmann::ordered_json::parse(lines[i]);
        std::vector<std::string> members;
        for (const auto& member : line.items()) {
            members.push_back(member.key());
        }
        EXPECT_EQ(members, (std::vector<std::string>{
                               "id", "timestamp", "monotonic_nanos", "hash", "signature",
                               "merkle_root", "coherence_score", "reputation_scalar", "ppp_json",
                               "ctx_json", "prompt", "reasoning_trace_json", "output",
                               "human_delta_chain_json", "core_insight_json"}));
        EXPECT_EQ(line.at("id"), records[i].id);
        EXPECT_EQ(line.at("hash"), cases[i].at("hash"));
        EXPECT_EQ(line.at("merkle_root"), cases[i].at("merkle_root"));
        // The signature is logged as a JSON array of byte values; it is rebuilt here into raw
        // bytes to compare with the decoded hex answer.
        std::string signature;
        for (const auto& byte : line.at("signature")) {
            signature.push_back(static_cast<char>(byte.get<int>()));
        }
        EXPECT_EQ(signature, hex_bytes(cases[i].at("signature")));
        EXPECT_EQ(bits(line.at("coherence_score").get<double>()),
                  bits(parse_hex_double(cases[i].at("coherence"))));
        EXPECT_EQ(line.at("prompt"), cases[i].at("prompt"));
        EXPECT_EQ(line.at("ctx_json"), "{\"case\": " + std::to_string(i) + "}");
        EXPECT_EQ(line.at("reasoning_trace_json"), "null");
        EXPECT_EQ(line.at("output"), "out\n");
        // ppp_json and human_delta_chain_json are strings holding JSON, so each is parsed a second
        // time. The triplet uses ordered_json, so its order counts; the review uses plain json,
        // where member order does not.
        const auto ppp = nlohmann::ordered_json::parse(line.at("ppp_json").get<std::string>());
        EXPECT_EQ(ppp, (nlohmann::ordered_json{{"provenance", cases[i].at("provenance")},
                                               {"place", cases[i].at("place")},
                                               {"purpose", cases[i].at("purpose")}}));
        const auto review =
            nlohmann::json::parse(line.at("human_delta_chain_json").get<std::string>());
        EXPECT_EQ(review, (nlohmann::json{{"chain_id", "chain-7"},
                                          {"agent_decision_ref", "decision-7"},
                                          {"resolved", true},
                                          {"terminal_node", "supervisor"}}));
        // core_insight_json is present as null rather than left out.
        EXPECT_TRUE(line.at("core_insight_json").is_null());
    }
}

// scoring.json through the whole pipeline (scoring included) as far as its
// lengths can be built as text: the scores and insight of every record, the
// engine's reputation and history, and a seal and chain step over exactly
// the record's own fields.
TEST_F(Pipeline, ScoresTheKnownAnswersAndSealsWhatItScored) {
    // Lengths above 1 MiB are not built as text; the replay stops at the first one.
    constexpr std::uint64_t kLongestText = 1 << 20;
    const nlohmann::json vectors = load_vectors("scoring.json");
    // An in-memory engine writes no file, so log_error is expected to stay 0 on every capture.
    ZELEngine engine = engine_with_seed(std::string(kInMemoryPath), std::string(64, 'a'));
    const PPPTriplet ppp{"triage-agent/v3", "eu-west-1", "resolve ticket"};

    std::size_t replayed = 0;
    std::size_t insights = 0;
    for (const nlohmann::json& c : vectors.at("captures")) {
        const auto length = c.at("length").get<std::uint64_t>();
        if (length > kLongestText) {
            break;  // every later answer depends on this capture's history
        }
        SCOPED_TRACE("capture " + std::to_string(replayed));
        // The length is split between prompt and output: only the sum counts.
        const std::string prompt(length / 3, 'p');
        const std::string output(length - length / 3, 'o');
        // The previous root is kept so the chain step can be recomputed independently below.
        const Digest previous_root = engine.chain_root;
        Result<Captured> captured =
            capture(engine, Decision{"{}", prompt, "[]", output, ppp, kReview,
                                     c.at("auto_insight").get<bool>()});
        ASSERT_TRUE(captured.has_value());
        const SealedRecord& record = captured->record;
        ++replayed;

        EXPECT_EQ(bits(record.coherence_score), bits(parse_hex_double(c.at("coherence"))));
        EXPECT_EQ(bits(record.reputation_scalar), bits(parse_hex_double(c.at("reputation"))));
        EXPECT_EQ(bits(engine.scoring.reputation()), bits(record.reputation_scalar));
        // History grows by one entry per capture until kHistoryLimit, then stays at that size.
        EXPECT_EQ(engine.scoring.history_size(), std::min<std::size_t>(replayed, kHistoryLimit));
        if (c.at("core_insight_json").is_null()) {
            EXPECT_FALSE(record.core_insight_json.has_value());
        } else {
            ++insights;
            EXPECT_EQ(record.core_insight_json, c.at("core_insight_json").get<std::string>());
        }

        // Recomputes the seal from the record's own scores and prompt: BLAKE3 over the seal text,
        // then Ed25519 verification of that digest against the engine's public key.
        const std::string text = seal_text({ppp.provenance, ppp.place, ppp.purpose, prompt,
                                            record.coherence_score, record.reputation_scalar});
        const Digest digest = blake3_digest(
            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        EXPECT_EQ(record.hash, to_hex(digest));
        EXPECT_EQ(crypto_sign_ed25519_verify_detached(record.signature.data(), digest.data(),
                                                      digest.size(),
                                                      engine.signing_key.public_key().data()),
                  0);
        // One chain step from the previous root must give both the record's root and the engine's.
        Digest root = previous_root;
        advance_chain_root(root, digest);
        EXPECT_EQ(record.merkle_root, to_hex(root));
        EXPECT_EQ(engine.chain_root, root);
        EXPECT_EQ(record.prompt, prompt);
        EXPECT_EQ(record.output, output);
        EXPECT_EQ(captured->log_error, 0);
    }
    // These guard against the replay stopping too early: at least three captures and at least one
    // insight must have been checked.
    EXPECT_GE(replayed, 3u);
    EXPECT_GT(insights, 0u);
}

TEST_F(Pipeline, RecordCarriesItsInputsAndFreshReadings) {
    ZELEngine engine = engine_with_seed(std::string(kInMemoryPath), std::string(64, 'b'));
    const PPPTriplet ppp{"p\"", "q", "r"};
    Result<Captured> first = capture(engine, Decision{"{\"k\": 1}", "hello", "[1, 2]", "world",
                                                      ppp, kReview, true});
    Result<Captured> second =
        capture(engine, Decision{"{}", "hello", "null", "world", ppp, kReview, false});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    const SealedRecord& record = first->record;
    // An id is the zel_ prefix on a version-4 UUID in lower-case hex. A timestamp is UTC with no
    // fraction, or with 3, 6 or 9 fractional digits.
    const std::regex id("zel_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const std::regex timestamp(
        R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");
    EXPECT_TRUE(std::regex_match(record.id, id)) << record.id;
    EXPECT_TRUE(std::regex_match(record.timestamp, timestamp)) << record.timestamp;
    // Two captures with the same prompt and output still get distinct ids.
    EXPECT_NE(record.id, second->record.id);
    EXPECT_EQ(record.ctx_json, "{\"k\": 1}");
    EXPECT_EQ(record.reasoning_trace_json, "[1, 2]");
    EXPECT_EQ(record.ppp_json, to_json(ppp));
    EXPECT_EQ(record.human_delta_chain_json, to_json(kReview));
    // The first capture of an engine always clears the insight gate; the
    // second was told not to make one.
    EXPECT_TRUE(record.core_insight_json.has_value());
    EXPECT_FALSE(second->record.core_insight_json.has_value());
}

// A log that cannot be written costs the line, not the record: the error is
// reported, the engine has advanced, and the next line that can be written
// chains on from the lost one.
TEST_F(Pipeline, LostLineIsReportedAndTheChainGoesOn) {
    const ScratchDirectory dir;
    // The logs directory does not exist yet, so the first append's open fails with ENOENT.
    const std::string wal_path = dir.file("logs/audit.wal");
    ZELEngine engine = engine_with_seed(wal_path, std::string(64, 'c'));
    const PPPTriplet ppp{"p", "q", "r"};

    Result<Captured> lost =
        capture(engine, Decision{"{}", "lost", "null", "", ppp, kReview, true});
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(lost->log_error, ENOENT);
    // The lost line still counts as a capture: scoring and the chain advanced as they would for
    // any other.
    EXPECT_EQ(engine.scoring.history_size(), 1u);
    EXPECT_EQ(to_hex(engine.chain_root), lost->record.merkle_root);

    // Once the directory exists, the next append's open creates the file.
    ASSERT_EQ(::mkdir(dir.file("logs").c_str(), 0700), 0);
    Result<Captured> kept =
        capture(engine, Decision{"{}", "kept", "null", "", ppp, kReview, true});
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->log_error, 0);
    // Both roots are derived from genesis. advance_chain_root updates root in place, so the second
    // call chains on from the root the first call left.
    Digest root = genesis_root();
    EXPECT_EQ(to_hex(advance_chain_root(root, digest_of(lost->record))), lost->record.merkle_root);
    EXPECT_EQ(to_hex(advance_chain_root(root, digest_of(kept->record))), kept->record.merkle_root);
    // Only the kept line is in the file; nothing of the lost one was written.
    EXPECT_EQ(read_file(wal_path), log_line(kept->record));
}

// A line cut short by a full file keeps its record and leaves no fragment
// for the next line to join: the engine remembers the line feed it owes and
// writes it before the next line it can write.
TEST_F(Pipeline, LineCutShortLeavesNoFragmentForTheNextLine) {
    const ScratchDirectory dir;
    const std::string wal_path = dir.file("audit.wal");
    ZELEngine engine = engine_with_seed(wal_path, std::string(64, 'e'));
    const PPPTriplet ppp{"p", "q", "r"};

    Result<Captured> first =
        capture(engine, Decision{"{}", "first", "null", "", ppp, kReview, true});
    ASSERT_TRUE(first.has_value());
    const std::string first_line = log_line(first->record);
    // The limit holds only inside this lambda, at 100 bytes past the first line. The second line's
    // write therefore stops after its first 100 bytes, and the line feed that would end the
    // fragment is refused at the same limit.
    Result<Captured> cut = [&] {
        const FileSizeLimit limit(first_line.size() + 100);
        return capture(engine, Decision{"{}", "cut", "null", "", ppp, kReview, true});
    }();
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->log_error, EFBIG);
    // With no growth on refusal, that line feed is never written, so the engine records that it
    // owes it.
    EXPECT_TRUE(engine.log_unterminated);
    EXPECT_EQ(to_hex(engine.chain_root), cut->record.merkle_root);

    // With the limit restored, this append first writes the owed line feed, then its own line, and
    // clears the flag.
    Result<Captured> next =
        capture(engine, Decision{"{}", "next", "null", "", ppp, kReview, true});
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->log_error, 0);
    EXPECT_FALSE(engine.log_unterminated);
    // The file holds the first line, the 100-byte fragment, the line feed that ends it, and then
    // the next line.
    EXPECT_EQ(read_file(wal_path), first_line + log_line(cut->record).substr(0, 100) + "\n" +
                                       log_line(next->record));
    // The next record chains on from the one cut short.
    const std::string cut_root = hex_bytes(cut->record.merkle_root);
    Digest root{};
    ASSERT_EQ(cut_root.size(), root.size());
    std::copy_n(cut_root.begin(), root.size(), root.begin());
    EXPECT_EQ(to_hex(advance_chain_root(root, digest_of(next->record))), next->record.merkle_root);
}

// The engine builds each line in the buffer the previous one left: a long
// line followed by shorter ones must leave nothing of itself behind in them,
// and a buffer grown past the kept size is released once its line is written.
TEST_F(Pipeline, LineBufferKeptBetweenCapturesLeavesNothingBehind) {
    const ScratchDirectory dir;
    const std::string wal_path = dir.file("audit.wal");
    ZELEngine engine = engine_with_seed(wal_path, std::string(64, 'd'));
    const PPPTriplet ppp{"p", "q", "r"};
    std::string expected;
    // Sizes go long, short, medium, past the kept size, then tiny. Even sizes use quotes, which
    // escaping roughly doubles in the line; odd sizes use plain x.
    const std::size_t sizes[] = {70000, 10, 3000, kKeptLineBufferBytes + 1, 5};
    for (const std::size_t size : sizes) {
        const std::string prompt(size, size % 2 == 0 ? '"' : 'x');
        Result<Captured> captured =
            capture(engine, Decision{"{}", prompt, "null", "out", ppp, kReview, true});
        ASSERT_TRUE(captured.has_value());
        ASSERT_EQ(captured->log_error, 0);
        expected += log_line(captured->record);
        // Past kKeptLineBufferBytes the buffer is released after its write, leaving a capacity of
        // 0.
        if (size > kKeptLineBufferBytes) {
            EXPECT_EQ(engine.line_buffer.capacity(), 0u) << size;
        } else {
            // Otherwise the buffer is kept, at least twice the prompt size. For example, the 70000
            // quotes escape to about 140000 bytes, and the later short lines reuse that buffer.
            EXPECT_GE(engine.line_buffer.capacity(), 2 * size) << size;
        }
    }
    // The file matching the concatenated lines shows that no bytes of an earlier, longer line
    // leaked into a later one.
    EXPECT_EQ(read_file(wal_path), expected);
}

TEST_F(Pipeline, InMemoryEngineWritesNothing) {
    const ScratchDirectory dir;
    // Working inside the scratch directory lets dir.entries show that the in-memory engine created
    // nothing there, not even a key file. The chdir back restores a working directory outside it
    // before the directory is removed.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Result<OpenedEngine> opened = open_engine(std::string(kInMemoryPath));
    ASSERT_TRUE(opened.has_value());
    EXPECT_FALSE(opened->engine.keeps_log());
    const PPPTriplet ppp{"p", "q", "r"};
    Result<Captured> captured =
        capture(opened->engine, Decision{"{}", "x", "null", "", ppp, kReview, true});
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(captured->log_error, 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    ASSERT_EQ(::chdir("/"), 0);
}

}  // namespace
}  // namespace vorm_zel
