/*
 * Implements the sleep cycle. run_sleep waits for pending writes and reads main.db whole into a
 * map of active records by id. It then calls sleep_agent for each agent. sleep_agent gathers the
 * agent's threaded episodes and the embeddings of its existing summaries, sorts the episodes, and
 * clusters them greedily. Each cluster goes to summarise_cluster, which gates on size, centroid
 * novelty, the model's answer and sentence novelty. All resulting summaries are submitted to the
 * memory writer only after every cluster of the agent is decided, each indexed inside its submit
 * callback. The public helpers compute the summary's numbers and texts.
 */
#include "auto_scheduler/narrative.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "api_handler/llm_requests.h"
#include "auto_scheduler/record_ids.h"
#include "auto_scheduler/training_prompts.h"
#include "auto_scheduler/training_text.h"
#include "memory/embedding_engine.h"
#include "memory/memory_index.h"
#include "memory/writer_actor.h"
#include "utils/file_io.h"
#include "utils/process_state.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

constexpr const char* MEMORY_DB_PATH = "./data/main.db";
// Serves both as the floor for squared norms and as the smallest usable sum of weights.
constexpr float MIN_SQUARED_NORM = 1e-9f;
// A member with arousal 0 still weighs 0.1, so calm episodes still shape the centroid.
constexpr float MIN_MEMBER_WEIGHT = 0.1f;
constexpr uint64_t THREAD_SUMMARY_ID_FACTOR = 0x9E3779B9;
constexpr uint64_t FIRST_THREAD_NUMBER = 1;

// The fixed values of every thread summary.
constexpr uint8_t SUMMARY_DOMINANCE = 128;
constexpr float SUMMARY_SELF_RELEVANCE = 0.9f;
constexpr float SUMMARY_FAMILIARITY = 0.8f;
constexpr float SUMMARY_RETRIEVAL_DIFFICULTY = 0.2f;
constexpr uint8_t SUMMARY_HOUR_OF_DAY = 3;
constexpr uint8_t SUMMARY_TIER = 3;

float clamp01(float x) {
  return std::clamp(x, 0.0f, 1.0f);
}

float squared_norm(std::span<const float> v) {
  float sum = 0.0f;
  for (const float x : v) sum += x * x;
  return sum;
}

float best_similarity(std::span<const float> v, const std::vector<std::vector<float>>& known) {
  // Starting at 0 means an agent with no known vectors scores 0, below every threshold; negative
  // cosines also count as 0.
  float best = 0.0f;
  for (const std::vector<float>& k : known) best = std::max(best, cosine_similarity(v, k));
  return best;
}

uint8_t max_arousal(std::span<const MemoryRecord* const> members) {
  uint8_t a = 0;
  for (const MemoryRecord* m : members) a = std::max(a, m->arousal);
  return a;
}

// The active records of main.db by id, read in file order up to the first
// record that does not parse: a later record with the same id replaces an
// earlier one, an inactive one removes it.
std::map<uint64_t, MemoryRecord> read_record_map(std::string_view bytes) {
  // Example: id 7 active, then id 7 inactive, then id 7 active again leaves id 7 present with its
  // last version; bytes after the first unparsable record are ignored.
  std::map<uint64_t, MemoryRecord> records;
  size_t pos = 0;
  while (pos < bytes.size()) {
    std::optional<ParsedRecord> parsed = parse_record(bytes, pos);
    if (!parsed) break;
    pos += parsed->length;
    if (parsed->record.active) {
      records.insert_or_assign(parsed->record.id, std::move(parsed->record));
    } else {
      records.erase(parsed->record.id);
    }
  }
  return records;
}

struct Cluster {
  uint64_t number = 0;
  std::vector<const MemoryRecord*> members;  // the opening episode first
};

// Greedy single pass: each episode not yet placed opens the next cluster,
// which takes every later unplaced episode close enough to the opener.
std::vector<Cluster> cluster_episodes(const std::vector<const MemoryRecord*>& episodes) {
  std::vector<Cluster> clusters;
  std::vector<bool> placed(episodes.size(), false);
  uint64_t counter = 0;
  for (size_t i = 0; i < episodes.size(); ++i) {
    if (placed[i]) continue;
    placed[i] = true;
    Cluster cluster;
    // Numbers start at 0 and follow the sorted episode order, because each new number goes to the
    // next unplaced episode.
    cluster.number = counter++;
    const MemoryRecord* opener = episodes[i];
    cluster.members.push_back(opener);
    // An opener without an embedding stays alone; summarise_cluster then drops it because one
    // member is below every size gate.
    if (!opener->embedding.empty()) {
      for (size_t j = i + 1; j < episodes.size(); ++j) {
        // Episodes whose embedding length differs from the opener's are never compared and may
        // open clusters of their own.
        if (placed[j] || episodes[j]->embedding.size() != opener->embedding.size()) continue;
        // Members are compared with the opener only, so two members may be less similar to each
        // other than 0.82.
        if (cosine_similarity(opener->embedding, episodes[j]->embedding) >= CLUSTER_JOIN_COSINE) {
          placed[j] = true;
          cluster.members.push_back(episodes[j]);
        }
      }
    }
    clusters.push_back(std::move(cluster));
  }
  return clusters;
}

// The summary of one cluster, or nothing when the cluster is skipped.
// `known` holds the known vectors of the agent so far.
std::optional<MemoryRecord> summarise_cluster(const Cluster& cluster,
                                              const std::vector<std::vector<float>>& known,
                                              const LlmEndpointSettings& endpoint,
                                              const UnixClock& clock) {
  const std::span<const MemoryRecord* const> members = cluster.members;
  const size_t n = members.size();
  const uint8_t a = max_arousal(members);
  // An intense experience needs one repetition less to count as a thread.
  if (n < (a > HIGH_AROUSAL ? 2u : 3u)) return std::nullopt;
  const MemoryRecord& first = *members.front();
  // The first member's embedding length sets the dimension that cluster_shape uses.
  if (first.embedding.empty()) return std::nullopt;

  const int8_t valence = mean_valence(members);
  const SelfState state = moved_self_state(
      SelfState{first.mood, first.reactivity, first.agency, first.integration}, a, valence);
  std::optional<ClusterShape> shape = cluster_shape(members);
  if (!shape) return std::nullopt;
  if (best_similarity(shape->centroid, known) >= KNOWN_CENTROID_COSINE) return std::nullopt;
  const float weight = cluster_weight(n, shape->coherence);

  const Result<JsonValue> answer =
      raw_llm_request(endpoint, consolidation_prompt(n, cluster_fragments(members)));
  // A failed request skips only this cluster; the remaining clusters are still tried.
  if (!answer) {
    report_startup_error();
    return std::nullopt;
  }
  std::optional<std::string> sentence = clean_consolidation_answer(*answer);
  if (!sentence) return std::nullopt;
  // When the engine is not ready or embedding fails, the sentence is accepted without the novelty
  // check.
  if (embedding_engine_ready()) {
    const std::optional<std::vector<float>> v = embed_text(*sentence);
    if (v && best_similarity(*v, known) >= KNOWN_SENTENCE_COSINE) return std::nullopt;
  }

  // One clock reading keeps the id candidate, occurred_at and stored_at equal.
  const uint64_t now = clock();
  MemoryRecord r;
  r.id = issue_memory_record_id(thread_summary_id_candidate(n, now, cluster.number));
  r.agent_id = first.agent_id;
  r.kind = RecordKind::ThreadSummary;
  r.valence = valence;
  r.arousal = a;
  r.dominance = SUMMARY_DOMINANCE;
  r.self_relevance = SUMMARY_SELF_RELEVANCE;
  r.certainty = weight;
  r.familiarity = SUMMARY_FAMILIARITY;
  r.retrieval_difficulty = SUMMARY_RETRIEVAL_DIFFICULTY;
  r.occurred_at = now;
  r.stored_at = now;
  r.hour_of_day = SUMMARY_HOUR_OF_DAY;
  r.tier = SUMMARY_TIER;
  r.thread_id = cluster.number;
  r.mood = state.mood;
  r.reactivity = state.reactivity;
  r.agency = state.agency;
  r.integration = state.integration;
  r.active = true;
  r.text = thread_summary_text(*sentence, cluster.number, n);
  // The centroid, not the sentence's embedding, is stored, so the centroid check against known
  // vectors later finds this cluster already summarised.
  r.embedding = std::move(shape->centroid);
  r.keys.push_back("summary");
  if (shape->coherence < UNSTABLE_COHERENCE) r.keys.push_back("unstable");
  // One "src:<id>" key per member records which episodes the summary integrates.
  for (const MemoryRecord* m : members) r.keys.push_back("src:" + std::to_string(m->id));
  return r;
}

void sleep_agent(uint32_t agent_id, const std::map<uint64_t, MemoryRecord>& records,
                 const LlmEndpointSettings& endpoint, const UnixClock& clock) {
  std::vector<const MemoryRecord*> episodes;
  std::vector<std::vector<float>> known;
  for (const auto& [id, r] : records) {
    if (r.agent_id != agent_id || !r.active) continue;
    // Episodes with thread_id 0 are never clustered.
    if (r.kind == RecordKind::Episode && r.thread_id != 0) episodes.push_back(&r);
    if (r.kind == RecordKind::ThreadSummary) known.push_back(r.embedding);
  }
  // The id tie-break keeps episodes with equal occurred_at in a fixed order, so cluster numbers
  // repeat between runs.
  std::stable_sort(
      episodes.begin(), episodes.end(), [](const MemoryRecord* x, const MemoryRecord* y) {
        return x->occurred_at != y->occurred_at ? x->occurred_at < y->occurred_at : x->id < y->id;
      });

  std::vector<MemoryRecord> made;
  for (const Cluster& cluster : cluster_episodes(episodes)) {
    std::optional<MemoryRecord> summary = summarise_cluster(cluster, known, endpoint, clock);
    if (!summary) continue;
    // Later clusters of this run are compared with it too, even if no
    // writer takes it.
    known.push_back(summary->embedding);
    made.push_back(std::move(*summary));
  }

  // Writing starts only after every cluster of the agent was decided, so all model requests of the
  // agent come first.
  for (const MemoryRecord& r : made) {
    const bool sent = memory_writer_handle().submit(
        r, [&] { with_memory_index([&](MemoryIndex& index) { index_record(index, r); }); });
    if (!sent) report_startup_error();
  }
}

// Whether every indexed record has been stored (its write acknowledged).
bool writes_settled() {
  bool settled = true;
  with_memory_index([&](MemoryIndex& index) {
    for (const MemoryMeta& m : index.entries()) {
      // A db_size of 0 is taken to mean that the writer has not yet acknowledged the record.
      if (m.db_size == 0) {
        settled = false;
        // This return only leaves the lambda; it stops the scan at the first unsettled record.
        return;
      }
    }
  });
  return settled;
}

// A record whose write failed never gets a location; the bound keeps such
// a record from holding every run back.
void wait_for_pending_writes() {
  constexpr std::chrono::milliseconds POLL{20};
  const auto deadline = std::chrono::steady_clock::now() + PENDING_WRITES_WAIT;
  // Polls every 20 ms; at the deadline the run goes on with whatever is on disk.
  while (!writes_settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(POLL);
  }
}

}  // namespace

SelfState moved_self_state(const SelfState& first, uint8_t max_arousal, int8_t mean_valence) {
  // Rate example: arousal 255 gives a = 1 and rate 0.45; arousal 153 gives a = 0.6, x ≈ 0.333 and
  // rate ≈ 0.183; below a = 0.4 the rate stays 0.05.
  const float a = static_cast<float>(max_arousal) / 255.0f;
  float rate = 0.05f;
  if (a >= 0.4f) {
    const float x = std::max(0.0f, (a - 0.4f) / 0.6f);
    rate = x > 1.0f ? 0.45f : 0.05f + x * (0.45f - 0.05f);
  }
  // Maps valence onto 0..1: 0 gives 0.5 and 127 gives 1.0.
  const float valence_mood = (static_cast<float>(mean_valence) + 127.0f) / 254.0f;
  // High arousal lowers integration by rate × 0.15; otherwise it rises by rate × 0.05.
  const float integration_step = max_arousal > HIGH_AROUSAL ? -0.15f : 0.05f;
  SelfState moved;
  moved.mood = clamp01(first.mood + rate * (valence_mood - first.mood));
  moved.reactivity = clamp01(first.reactivity + rate * (a - first.reactivity));
  // Agency drifts toward 0.5 at a fifth of the rate, whatever the valence.
  moved.agency = clamp01(first.agency + rate * 0.2f * (0.5f - first.agency));
  moved.integration = clamp01(first.integration + rate * integration_step);
  return moved;
}

int8_t mean_valence(std::span<const MemoryRecord* const> members) {
  if (members.empty()) return 0;
  float sum = 0.0f;
  for (const MemoryRecord* m : members) sum += static_cast<float>(m->valence);
  const float mean = std::clamp(sum / static_cast<float>(members.size()), -127.0f, 127.0f);
  // Example: valences 3 and -8 average -2.5, which truncates to -2.
  return static_cast<int8_t>(std::trunc(mean));
}

std::optional<ClusterShape> cluster_shape(std::span<const MemoryRecord* const> members) {
  if (members.empty()) return std::nullopt;
  const size_t dimension = members.front()->embedding.size();
  std::vector<float> sum(dimension, 0.0f);
  std::vector<float> direction_sum(dimension, 0.0f);
  float weight_sum = 0.0f;
  for (const MemoryRecord* m : members) {
    // Example: arousal 51 weighs 0.2; arousal 0 weighs the floor of 0.1.
    const float w = std::max(static_cast<float>(m->arousal) / 255.0f, MIN_MEMBER_WEIGHT);
    // Shorter embeddings add only to the leading entries, and longer ones are cut to the first
    // member's length.
    const size_t count = std::min(dimension, m->embedding.size());
    const float norm_sq = squared_norm(m->embedding);
    const float norm = std::sqrt(norm_sq);
    for (size_t k = 0; k < count; ++k) {
      sum[k] += w * m->embedding[k];
      // A member without a direction adds nothing to the agreement.
      if (norm_sq > MIN_SQUARED_NORM) direction_sum[k] += w * (m->embedding[k] / norm);
    }
    weight_sum += w;
  }
  if (weight_sum < MIN_SQUARED_NORM) return std::nullopt;

  ClusterShape shape;
  const float direction_norm_sq = squared_norm(direction_sum);
  // Example: two members of weight 1 pointing the same way give a direction length of 2 over a
  // weight sum of 2, so coherence is 1; opposite directions give 0.
  shape.coherence =
      direction_norm_sq <= MIN_SQUARED_NORM
          ? 0.0f
          : std::min(1.0f, std::sqrt(direction_norm_sq) / std::max(weight_sum, MIN_SQUARED_NORM));
  shape.centroid = std::move(sum);
  // A centroid that is nearly zero after this division is kept unnormalised.
  for (float& x : shape.centroid) x /= weight_sum;
  const float centroid_norm_sq = squared_norm(shape.centroid);
  if (centroid_norm_sq > MIN_SQUARED_NORM) {
    const float norm = std::sqrt(centroid_norm_sq);
    for (float& x : shape.centroid) x /= norm;
  }
  return shape;
}

float cluster_weight(size_t n, float coherence) {
  // Example: n = 3 and coherence 0.5 give 0.8 × 0.85 = 0.68; from n = 5 on, the size part is
  // capped at 1.0.
  const float size_part = std::min(static_cast<float>(n) / 10.0f, 0.5f) + 0.5f;
  return clamp01(size_part * (coherence * 0.3f + 0.7f));
}

std::string cluster_fragments(std::span<const MemoryRecord* const> members) {
  std::string fragments;
  for (size_t k = 0; k < members.size(); ++k) {
    if (k > 0) fragments.append("\n\n");
    fragments.append("Fragment ").append(std::to_string(k + 1)).append(":\n");
    fragments.append(first_characters(members[k]->text, FRAGMENT_CHARACTERS));
  }
  return fragments;
}

std::string consolidation_prompt(size_t n, std::string_view fragments) {
  std::string prompt(CONSOLIDATION_TEXT_A);
  prompt.append(std::to_string(n));
  prompt.append(CONSOLIDATION_TEXT_B);
  prompt.append(fragments);
  prompt.append(CONSOLIDATION_TEXT_C);
  return prompt;
}

std::optional<std::string> clean_consolidation_answer(const JsonValue& answer) {
  // Anything other than a non-empty object yields no sentence.
  if (!answer.is_object() || answer.size() == 0) return std::nullopt;
  const JsonValue* summary = answer.get("summary");
  if (summary == nullptr || !summary->is_string()) return std::nullopt;
  std::string_view s = trim_whitespace(summary->string_payload());
  // The 300-byte limit applies to the trimmed payload, before quotes and prefixes are removed.
  if (s.empty() || s.size() > MAX_SENTENCE_BYTES) return std::nullopt;

  for (const char quote : {'"', '\''}) {
    while (s.size() >= 2 && s.front() == quote && s.back() == quote) s = s.substr(1, s.size() - 2);
  }
  // The model wrote the whole object as the summary's text.
  constexpr std::string_view QUOTED_KEY = "\"summary\"";
  const size_t key = s.find(QUOTED_KEY);
  // Example: {"summary": "A b"} leaves ` "A b"}` after the colon; the leading blanks and quotes
  // are dropped, and the text up to the next quote, A b, is kept.
  if (!s.empty() && s.front() == '{' && key != std::string_view::npos) {
    const std::string_view after = s.substr(key + QUOTED_KEY.size());
    const size_t colon = after.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = after.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '"')) {
        value.remove_prefix(1);
      }
      const size_t closing = value.find('"');
      if (closing != std::string_view::npos) s = value.substr(0, closing);
    }
  }
  if (s.starts_with("Summary:")) {
    // 8 is the length of "Summary:"; 7 below is the length of each of the other three prefixes,
    // and at most one prefix is removed.
    s = trim_whitespace(s.substr(8));
  } else if (s.starts_with("Answer:") || s.starts_with("Result:") || s.starts_with("Output:")) {
    s = trim_whitespace(s.substr(7));
  }
  // Trimmed again because the extraction from an object text can leave blanks at either end.
  s = trim_whitespace(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::string thread_summary_text(std::string_view sentence, uint64_t cluster_number, size_t n) {
  std::string text(sentence);
  text.append(" | Thread '");
  text.append(cluster_number == FIRST_THREAD_NUMBER ? FIRST_THREAD_LABEL : OTHER_THREAD_LABEL);
  text.append("' | Episodes integrated: ").append(std::to_string(n));
  return text;
}

uint64_t thread_summary_id_candidate(size_t n, uint64_t now, uint64_t cluster_number) {
  // The multiplication wraps modulo 2^64; XOR with the time and cluster number separates clusters
  // of equal size.
  return (static_cast<uint64_t>(n) * THREAD_SUMMARY_ID_FACTOR) ^ now ^ cluster_number;
}

void run_sleep(const LlmEndpointSettings& endpoint, const UnixClock& clock) {
  wait_for_pending_writes();
  Result<File> db = open_file(MEMORY_DB_PATH, OpenMode::kRead);
  // A missing or unopenable store ends the run quietly, unlike a read error.
  if (!db) return;
  const Result<std::string> bytes = db->read_to_end(0);
  if (!bytes) {
    report_startup_error();
    return;
  }
  if (bytes->empty()) return;

  const std::map<uint64_t, MemoryRecord> records = read_record_map(*bytes);
  std::set<uint32_t> agents;
  // The set gives each agent once, in ascending id order; the map holds only active records.
  for (const auto& [id, r] : records) agents.insert(r.agent_id);
  for (const uint32_t agent_id : agents) sleep_agent(agent_id, records, endpoint, clock);
}

}  // namespace larkspire
