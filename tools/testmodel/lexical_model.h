// Weights of the stand-in embedding model: a one-layer BERT whose CLS output
// is a bag-of-subwords embedding.
//
// How it works inside llama.cpp's BERT graph:
//  - each token's embedding is a fixed pseudo-random vector built from the
//    token's text: one component for the whole piece and one summed from its
//    character trigrams, so "query" and "queries" share most of a vector;
//  - position and token-type embeddings are zero, so only the words count;
//  - query and key projections are zero, so every token attends to every
//    token with the same weight and the attention output is the mean of the
//    (normalised) token vectors; the output projection scales that mean far
//    above the residual, so the first token's output tracks the mean;
//  - the feed-forward weights are zero, so the layer adds nothing more.
// The result: texts that share words or word stems embed close together,
// unrelated texts are close to orthogonal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testmodel {

inline constexpr int64_t EMBEDDING_LENGTH = 384;
inline constexpr int64_t CONTEXT_LENGTH = 512;
inline constexpr int64_t HEAD_COUNT = 12;
inline constexpr int64_t FEED_FORWARD_LENGTH = 64;
inline constexpr int64_t TOKEN_TYPE_COUNT = 2;
// Scale of the attention output against the residual (see above).
inline constexpr float ATTENTION_OUTPUT_SCALE = 64.0f;
// Marks the stand-in in general.name; `make run` looks for it.
inline constexpr const char* STAND_IN_NAME = "larkspire lexical stand-in (not bge-small-en-v1.5)";

// The vector of one vocabulary entry, EMBEDDING_LENGTH floats of unit length.
std::vector<float> token_vector(std::string_view piece);

}  // namespace testmodel
