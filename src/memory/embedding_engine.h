// The embedding engine: one llama.cpp BERT model per process that turns a
// short text into a fixed-length vector (384 floats for the bge-small model).
//
// Start-up installs the log filter first, then calls init_embedding_engine
// once. Afterwards any thread may call embed_text; calls are serialised by
// the engine mutex. The model and context live until the process ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace larkspire {

inline constexpr const char* EMBEDDING_MODEL_PATH = "./models/bge-small-en-v1.5-f32.gguf";
// Longest text accepted, in bytes: 3072 is embedded, 3073 is refused unread.
inline constexpr size_t EMBED_MAX_INPUT_BYTES = 3072;
// Token buffer size, and also the context length and both batch sizes.
inline constexpr int EMBED_MAX_TOKENS = 512;

// The llama.cpp log callback. Silences every library log line, except that
// the one announcing unmarked output tokens for embeddings ends the process
// with exit code 1: the engine would otherwise return garbage vectors.
void llama_log_filter(int level, const char* text, void* user_data);
// Hands llama_log_filter to llama.cpp (and ggml) with a null user pointer.
void install_llama_log_filter();

// Loads ./models/bge-small-en-v1.5-f32.gguf and fills the one-time engine
// slot. On failure returns the fixed message of the failing step, having
// released what that step had acquired; the slot stays empty.
Status init_embedding_engine();

// Whether the slot is filled. embed_text must not be called before.
bool embedding_engine_ready();

// Vector length of the loaded model; 0 while the engine is not ready.
size_t embedding_dimension();

// The CLS-pooled embedding of `text`, not normalised. Absent when the text is
// over EMBED_MAX_INPUT_BYTES (nothing counted), empty or all whitespace, needs
// more than EMBED_MAX_TOKENS tokens (nothing is truncated), or the encoder
// fails; those failures are counted with report_startup_error.
// REQUIRES: embedding_engine_ready()
std::optional<std::vector<float>> embed_text(std::string_view text);

}  // namespace larkspire
