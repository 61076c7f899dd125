#include "memory/embedding_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ggml-backend.h"
#include "llama.h"
#include "utils/process_state.h"
#include "utils/utf8.h"

namespace larkspire {
namespace {

constexpr std::string_view FATAL_LOG_TEXT =
    "embeddings required but some input tokens were not marked as outputs";

struct EmbeddingEngine {
  llama_model* model;
  llama_context* context;
  const llama_vocab* vocabulary;
  size_t dimension;
};

// The one-time slot: written at most once (under slot_fill_mutex), never
// emptied, and read without a lock afterwards. The engine it points to is
// never freed: the model lives until the process ends.
std::atomic<EmbeddingEngine*> engine_slot{nullptr};
std::mutex slot_fill_mutex;  // guards filling engine_slot
std::mutex engine_mutex;     // guards the engine's context during an embedding

// Every token of every batch points at this one sequence id.
llama_seq_id shared_sequence_id = 0;

// ggml's default of four spinning threads is far slower than one on a small
// machine (300 ms against 1 ms per short text on two cores), and one encoder
// pass is short: use half the processors, leaving the rest to the HTTP
// workers that wait on the engine mutex anyway.
int encoder_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(processors / 2, 1u, 8u));
}

}  // namespace

void llama_log_filter(int /*level*/, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  const std::string_view line(text);
  if (!is_valid_utf8(line)) return;
  if (line.find(FATAL_LOG_TEXT) != std::string_view::npos) std::_Exit(1);
}

void install_llama_log_filter() {
  const auto callback = [](ggml_log_level level, const char* text, void* user_data) {
    llama_log_filter(static_cast<int>(level), text, user_data);
  };
  llama_log_set(callback, nullptr);
}

Status init_embedding_engine() {
  // The path is a constant without NUL bytes, so it converts as it is.
  const std::string path(EMBEDDING_MODEL_PATH);
  llama_backend_init();
  if (ggml_backend_reg_count() == 0) return Status::error("No GGML backends available");

  llama_model_params model_params = llama_model_default_params();
  model_params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path.c_str(), model_params);
  if (model == nullptr) {
    llama_backend_free();
    return Status::error("Failed to load model from file: " + path +
                         ". Check file existence and integrity.");
  }
  const llama_vocab* vocabulary = llama_model_get_vocab(model);
  if (vocabulary == nullptr) {
    llama_model_free(model);
    llama_backend_free();
    return Status::error("Failed to get vocabulary from model");
  }

  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = EMBED_MAX_TOKENS;
  context_params.n_batch = EMBED_MAX_TOKENS;
  context_params.n_ubatch = EMBED_MAX_TOKENS;
  context_params.pooling_type = LLAMA_POOLING_TYPE_CLS;
  context_params.attention_type = LLAMA_ATTENTION_TYPE_NON_CAUSAL;
  context_params.embeddings = true;
  context_params.n_threads = encoder_threads();
  context_params.n_threads_batch = encoder_threads();
  llama_context* context = llama_init_from_model(model, context_params);
  if (context == nullptr) {
    llama_model_free(model);
    llama_backend_free();
    return Status::error("Failed to create inference context");
  }
  const int32_t dimension = llama_model_n_embd(model);
  if (dimension <= 0) {
    llama_free(context);
    llama_model_free(model);
    llama_backend_free();
    return Status::error("Invalid embedding dimension");
  }

  std::lock_guard<std::mutex> lock(slot_fill_mutex);
  if (engine_slot.load() != nullptr) {
    llama_free(context);
    llama_model_free(model);
    llama_backend_free();
    return Status::error("Embedding engine already initialized");
  }
  engine_slot.store(
      new EmbeddingEngine{model, context, vocabulary, static_cast<size_t>(dimension)});
  return Status::ok();
}

bool embedding_engine_ready() { return engine_slot.load() != nullptr; }

size_t embedding_dimension() {
  const EmbeddingEngine* engine = engine_slot.load();
  return engine == nullptr ? 0 : engine->dimension;
}

std::optional<std::vector<float>> embed_text(std::string_view text) {
  if (text.size() > EMBED_MAX_INPUT_BYTES) return std::nullopt;
  EmbeddingEngine* engine = engine_slot.load();
  if (engine == nullptr) return std::nullopt;

  std::lock_guard<std::mutex> lock(engine_mutex);
  std::vector<llama_token> tokens(EMBED_MAX_TOKENS);
  const int32_t n = llama_tokenize(engine->vocabulary, text.data(),
                                   static_cast<int32_t>(text.size()), tokens.data(),
                                   EMBED_MAX_TOKENS, /*add_special=*/false,
                                   /*parse_special=*/false);
  if (n <= 0) {
    report_startup_error();
    return std::nullopt;
  }

  std::vector<llama_pos> positions(n);
  std::vector<int32_t> sequence_counts(n, 1);
  std::vector<llama_seq_id*> sequence_ids(n, &shared_sequence_id);
  for (int32_t i = 0; i < n; ++i) positions[i] = i;
  llama_batch batch{};
  batch.n_tokens = n;
  batch.token = tokens.data();
  batch.embd = nullptr;
  batch.pos = positions.data();
  batch.n_seq_id = sequence_counts.data();
  batch.seq_id = sequence_ids.data();
  batch.logits = nullptr;  // the library decides which tokens produce output

  if (llama_encode(engine->context, batch) != 0) {
    report_startup_error();
    return std::nullopt;
  }
  const float* pooled = llama_get_embeddings_seq(engine->context, shared_sequence_id);
  if (pooled == nullptr) {
    report_startup_error();
    return std::nullopt;
  }
  return std::vector<float>(pooled, pooled + engine->dimension);
}

}  // namespace larkspire
