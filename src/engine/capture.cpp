/*
 * Turns one decision into a sealed record. Scoring comes first, then a signed digest over the
 * provenance triplet, the prompt and both scores, then one chain-root step and the record's
 * fields, and, for a file-backed engine, one appended log line. capture scores and seals;
 * seal_decision takes its assessment from the caller and leaves the scoring state untouched. A log
 * line that cannot be written is reported in log_error rather than as a failed result, and by then
 * the chain root has already advanced.
 */
#include "engine/capture.h"

#include "common/hex.h"
#include "common/uuid_text.h"
#include "engine/clock.h"
#include "engine/log_writer.h"
#include "engine/seal.h"
#include "json/core_insight.h"
#include "json/log_line.h"
#include "json/records.h"

namespace vorm_zel {

Result<Captured> capture(ZELEngine& engine, Decision decision) {
    // Only the byte lengths of prompt and output count.
    Assessment assessment = engine.scoring.assess(
        decision.prompt.size() + decision.output.size(), decision.auto_insight);
    return seal_decision(engine, std::move(decision), std::move(assessment));
}

Result<Captured> seal_decision(ZELEngine& engine, Decision decision, Assessment assessment) {
    const PPPTriplet& ppp = decision.ppp_triplet;
    VZ_TRY_ASSIGN(const Seal seal,
                  seal_payload({ppp.provenance, ppp.place, ppp.purpose, decision.prompt,
                                assessment.coherence_score, assessment.reputation_scalar},
                               engine.signing_key));
    // The root advances here, before the id or timestamp steps below. If either of those returns
    // an error, the engine is already chained past this seal.
    advance_chain_root(engine.chain_root, seal.digest);

    Captured captured;
    SealedRecord& record = captured.record;
    record.monotonic_nanos = monotonic_gap_nanos();
    VZ_TRY_ASSIGN(record.id, random_uuid_text("zel_"));
    VZ_TRY_ASSIGN(record.timestamp, rfc3339_now());
    record.hash = to_hex(seal.digest);
    record.signature = seal.signature;
    record.merkle_root = to_hex(engine.chain_root);
    record.coherence_score = assessment.coherence_score;
    record.reputation_scalar = assessment.reputation_scalar;
    record.ppp_json = to_json(ppp);
    record.ctx_json = std::move(decision.ctx_json);
    record.prompt = std::move(decision.prompt);
    record.reasoning_trace_json = std::move(decision.reasoning_trace_json);
    record.output = std::move(decision.output);
    record.human_delta_chain_json = to_json(decision.human_delta_chain);
    if (assessment.core_insight) {
        record.core_insight_json = to_json(*assessment.core_insight);
    }

    if (engine.keeps_log()) {
        write_log_line(engine.line_buffer, record);
        captured.log_error = append_log_line(engine.wal_path, engine.line_buffer.view(),
                                             engine.log_unterminated);
        // A buffer grown past kKeptLineBufferBytes (1 MiB) is released once its line is written,
        // so one huge line does not keep that memory for the engine's life. Smaller buffers are
        // reused by the next capture.
        if (engine.line_buffer.capacity() > kKeptLineBufferBytes) {
            engine.line_buffer.release();
        }
    }
    return captured;
}

}  // namespace vorm_zel
