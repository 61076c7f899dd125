// The sleep cycle: run_sleep re-reads the whole memory store, groups each
// agent's episodes into clusters of similar experiences by their embeddings,
// and for every cluster that is large enough and not yet summarised asks the
// analysis model for one declarative sentence. Each accepted sentence
// becomes a ThreadSummary record whose embedding is the cluster's
// arousal-weighted centroid and whose self-state moves the state of the
// cluster's first episode toward the cluster's mood.
//
// Episodes are never changed. A cluster is not summarised twice because its
// centroid is compared with the embeddings of the thread summaries that
// already exist ("known vectors").
//
// Visiting order, so that runs repeat: agents by ascending id; an agent's
// episodes by occurred_at, then id; clusters by their numbers (the order in
// which their opening episodes come).
//
// Runs on the auto-scheduler thread only. Each new record is handed to the
// memory writer and indexed under the writer handle's mutex (the
// MemoryIndex mutex taken inside it), so that the writer's acknowledgement
// always finds the record indexed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auto_scheduler/training_clock.h"
#include "config/settings.h"
#include "json_parser/json_value.h"
#include "memory/core_v3.h"

namespace larkspire {

// Episodes whose cosine with a cluster's opening episode is at least this
// join the cluster.
inline constexpr float CLUSTER_JOIN_COSINE = 0.82f;
// A centroid this similar to a known vector is already summarised.
inline constexpr float KNOWN_CENTROID_COSINE = 0.93f;
// A sentence whose embedding is this similar to a known vector says nothing new.
inline constexpr float KNOWN_SENTENCE_COSINE = 0.72f;
// Below this coherence a summary carries the key "unstable".
inline constexpr float UNSTABLE_COHERENCE = 0.15f;
// Arousal above this lets a cluster of two members be summarised.
inline constexpr uint8_t HIGH_AROUSAL = 150;
// Characters of each member's text in the prompt.
inline constexpr size_t FRAGMENT_CHARACTERS = 200;
// A cleaned answer longer than this (in bytes) is not used.
inline constexpr size_t MAX_SENTENCE_BYTES = 300;

// How long a run waits for the memory writer to store the records already
// handed to it (the episodes the consolidation of the same cycle just made),
// so that it clusters them too.
inline constexpr std::chrono::seconds PENDING_WRITES_WAIT{10};

// Reads ./data/main.db and makes the thread summaries due. First waits, up
// to PENDING_WRITES_WAIT, until every record in the MemoryIndex has its
// location (the writer acknowledged it). Nothing happens when the file is
// missing, cannot be opened or is empty; a read error, a failed model
// request and a record no writer accepts are counted with
// report_startup_error. Always returns.
void run_sleep(const LlmEndpointSettings& endpoint, const UnixClock& clock = wall_clock());

// The parts of one cluster's summary, for the members in member order.

// The agent's four self-state values.
struct SelfState {
  float mood = 0.5f;
  float reactivity = 0.5f;
  float agency = 0.5f;
  float integration = 0.5f;
};
// `first` moved toward the cluster's mood at a rate that grows with its
// highest arousal `max_arousal`; each value clamped to 0..1.
SelfState moved_self_state(const SelfState& first, uint8_t max_arousal, int8_t mean_valence);

// The members' valence sum over n in 32-bit floats, clamped to -127..127,
// truncated toward zero.
int8_t mean_valence(std::span<const MemoryRecord* const> members);

struct ClusterShape {
  std::vector<float> centroid;  // unit length unless it is (nearly) zero
  float coherence = 0.0f;       // 0..1
};
// Arousal-weighted mean of the members' embeddings (weights arousal / 255,
// at least 0.1), scaled to unit length, over the first member's length. The
// coherence is the length of the weighted sum of the members' unit-length
// embeddings over the sum of the weights: 1 when they all point the same
// way, whatever the scale of the model's output. Nothing when the weights
// sum to less than 1e-9.
std::optional<ClusterShape> cluster_shape(std::span<const MemoryRecord* const> members);

// (min(n / 10, 0.5) + 0.5) x (0.3 x coherence + 0.7), clamped to 0..1.
float cluster_weight(size_t n, float coherence);

// "Fragment k:\n" and the first 200 characters of member k's text, joined
// by two line feeds.
std::string cluster_fragments(std::span<const MemoryRecord* const> members);

// CONSOLIDATION_TEXT_A, n, CONSOLIDATION_TEXT_B, the fragments,
// CONSOLIDATION_TEXT_C.
std::string consolidation_prompt(size_t n, std::string_view fragments);

// The one sentence of a consolidation answer: the trimmed "summary" member
// of a non-empty object, at most 300 bytes, with surrounding double and then
// single quotes removed, the sentence taken out of an object text that
// holds a "summary" member, and a leading "Summary:", "Answer:", "Result:"
// or "Output:" removed. Nothing when no non-empty sentence remains.
std::optional<std::string> clean_consolidation_answer(const JsonValue& answer);

// sentence, " | Thread '", the label ("Проект X" for cluster number 1,
// "Общий опыт" otherwise), "' | Episodes integrated: ", n.
std::string thread_summary_text(std::string_view sentence, uint64_t cluster_number, size_t n);

// The first candidate for a thread summary's id: (n x 0x9E3779B9) XOR now
// XOR the cluster number, with wrap-around.
uint64_t thread_summary_id_candidate(size_t n, uint64_t now, uint64_t cluster_number);

}  // namespace larkspire
