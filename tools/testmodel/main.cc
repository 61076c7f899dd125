// larkspire-testmodel: writes the stand-in embedding model.
//
//   larkspire-testmodel OUT.gguf [--vocab VOCAB.gguf]
//       Writes a one-layer BERT GGUF model with the bge WordPiece vocabulary
//       (taken from VOCAB.gguf, by default the one installed with llama.cpp).
//   larkspire-testmodel --is-stand-in MODEL.gguf
//       Exit status 0 when MODEL.gguf is this stand-in, 1 when it is another
//       model, 2 when it cannot be read.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "lexical_model.h"

namespace {

using namespace testmodel;

// Tensors are described here and filled from `storage`; ggml only records
// shapes (no_alloc) and gguf writes the data from our buffers.
struct TensorSpec {
  std::string name;
  std::vector<int64_t> shape;  // ggml order: ne[0] is the contiguous dimension
  std::vector<float> data;
};

// The element count is the product of the dimensions; for example {384, 2} gives 768 floats, all
// set to value, and an empty shape gives one element.
TensorSpec filled(std::string name, std::vector<int64_t> shape, float value) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return {std::move(name), std::move(shape), std::vector<float>(n, value)};
}

// An n × n matrix that is `scale` times the identity.
TensorSpec scaled_identity(std::string name, int64_t n, float scale) {
  TensorSpec t = filled(std::move(name), {n, n}, 0.0f);
  // The matrix is square, so i * n + i is the diagonal whichever dimension is contiguous.
  for (int64_t i = 0; i < n; ++i) t.data[i * n + i] = scale;
  return t;
}

// Builds every tensor of the one-layer model, all F32, in this order: embeddings, the embedding
// norm, then block 0. Row id of token_embd is the vector for vocabulary string id, so embedding
// rows line up with the token ids in the tokenizer.ggml.tokens array that write_model copies into
// the output.
std::vector<TensorSpec> build_tensors(const gguf_context* vocab, int64_t tokens_key) {
  const int64_t n = EMBEDDING_LENGTH;
  const size_t n_vocab = gguf_get_arr_n(vocab, tokens_key);
  std::vector<TensorSpec> t;

  TensorSpec embd = filled("token_embd.weight", {n, static_cast<int64_t>(n_vocab)}, 0.0f);
  for (size_t id = 0; id < n_vocab; ++id) {
    const std::vector<float> v = token_vector(gguf_get_arr_str(vocab, tokens_key, id));
    // Row id starts at float id * n; with n = 384, token 2 starts at float 768. token_vector
    // always returns n floats, so the copy stays inside its row.
    std::memcpy(&embd.data[id * n], v.data(), n * sizeof(float));
  }
  t.push_back(std::move(embd));
  t.push_back(filled("token_types.weight", {n, TOKEN_TYPE_COUNT}, 0.0f));
  t.push_back(filled("position_embd.weight", {n, CONTEXT_LENGTH}, 0.0f));
  // A norm weight of 1 with a bias of 0 makes the layer norm only normalise, adding no learned
  // scale or shift.
  t.push_back(filled("token_embd_norm.weight", {n}, 1.0f));
  t.push_back(filled("token_embd_norm.bias", {n}, 0.0f));

  const std::string blk = "blk.0.";
  // Zero query and key projections give every pair of tokens the same attention score, so the
  // softmax spreads its weight evenly.
  for (const char* proj : {"attn_q", "attn_k"}) {
    t.push_back(filled(blk + proj + ".weight", {n, n}, 0.0f));
    t.push_back(filled(blk + proj + ".bias", {n}, 0.0f));
  }
  // An identity value projection passes each token vector through unchanged; the output projection
  // then multiplies the averaged vector by 64.
  t.push_back(scaled_identity(blk + "attn_v.weight", n, 1.0f));
  t.push_back(filled(blk + "attn_v.bias", {n}, 0.0f));
  t.push_back(scaled_identity(blk + "attn_output.weight", n, ATTENTION_OUTPUT_SCALE));
  t.push_back(filled(blk + "attn_output.bias", {n}, 0.0f));
  t.push_back(filled(blk + "attn_output_norm.weight", {n}, 1.0f));
  t.push_back(filled(blk + "attn_output_norm.bias", {n}, 0.0f));
  // The feed-forward path maps n to FEED_FORWARD_LENGTH and back; with zero weights and biases it
  // contributes nothing.
  t.push_back(filled(blk + "ffn_up.weight", {n, FEED_FORWARD_LENGTH}, 0.0f));
  t.push_back(filled(blk + "ffn_up.bias", {FEED_FORWARD_LENGTH}, 0.0f));
  t.push_back(filled(blk + "ffn_down.weight", {FEED_FORWARD_LENGTH, n}, 0.0f));
  t.push_back(filled(blk + "ffn_down.bias", {n}, 0.0f));
  t.push_back(filled(blk + "layer_output_norm.weight", {n}, 1.0f));
  t.push_back(filled(blk + "layer_output_norm.bias", {n}, 0.0f));
  return t;
}

void set_metadata(gguf_context* out) {
  gguf_set_val_str(out, "general.architecture", "bert");
  gguf_set_val_str(out, "general.name", STAND_IN_NAME);
  // Type 0 agrees with every tensor being created as GGML_TYPE_F32 in write_model.
  gguf_set_val_u32(out, "general.file_type", 0);  // all F32
  gguf_set_val_u32(out, "bert.context_length", CONTEXT_LENGTH);
  gguf_set_val_u32(out, "bert.embedding_length", EMBEDDING_LENGTH);
  gguf_set_val_u32(out, "bert.feed_forward_length", FEED_FORWARD_LENGTH);
  gguf_set_val_u32(out, "bert.block_count", 1);
  gguf_set_val_u32(out, "bert.attention.head_count", HEAD_COUNT);
  gguf_set_val_f32(out, "bert.attention.layer_norm_epsilon", 1e-12f);
  gguf_set_val_bool(out, "bert.attention.causal", false);
  gguf_set_val_u32(out, "bert.pooling_type", 2);  // CLS
  gguf_set_val_u32(out, "tokenizer.ggml.token_type_count", TOKEN_TYPE_COUNT);
}

int write_model(const char* out_path, const char* vocab_path) {
  // With no_alloc and no ggml context only the key-value metadata is needed from the vocabulary
  // file; its tensor data is not loaded.
  gguf_init_params read_params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* vocab = gguf_init_from_file(vocab_path, read_params);
  if (vocab == nullptr) {
    std::fprintf(stderr, "cannot read vocabulary %s\n", vocab_path);
    return 1;
  }
  const int64_t tokens_key = gguf_find_key(vocab, "tokenizer.ggml.tokens");
  if (tokens_key < 0) {
    std::fprintf(stderr, "%s has no tokenizer.ggml.tokens\n", vocab_path);
    gguf_free(vocab);
    return 1;
  }

  gguf_context* out = gguf_init_empty();
  // set_metadata runs after this copy so its architecture, name and sizes take precedence over any
  // keys of the same name from the vocabulary file.
  gguf_set_kv(out, vocab);  // tokenizer.* and whatever else the vocabulary carries
  set_metadata(out);
  std::vector<TensorSpec> tensors = build_tensors(vocab, tokens_key);

  // The context holds only tensor headers (one overhead per tensor plus one spare); no_alloc keeps
  // ggml from reserving room for data, which stays in each spec's vector.
  ggml_init_params ctx_params{ggml_tensor_overhead() * (tensors.size() + 1), nullptr,
                              /*no_alloc=*/true};
  ggml_context* ctx = ggml_init(ctx_params);
  for (TensorSpec& spec : tensors) {
    ggml_tensor* tensor =
        ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(spec.shape.size()), spec.shape.data());
    ggml_set_name(tensor, spec.name.c_str());
    gguf_add_tensor(out, tensor);
    // The tensors vector lives until the function returns, so these buffers still exist when
    // gguf_write_to_file runs below.
    gguf_set_tensor_data(out, spec.name.c_str(), spec.data.data());
  }
  const bool ok = gguf_write_to_file(out, out_path, /*only_meta=*/false);
  ggml_free(ctx);
  gguf_free(out);
  gguf_free(vocab);
  if (!ok) {
    std::fprintf(stderr, "cannot write %s\n", out_path);
    return 1;
  }
  return 0;
}

int is_stand_in(const char* path) {
  gguf_init_params params{/*no_alloc=*/true, /*ctx=*/nullptr};
  gguf_context* model = gguf_init_from_file(path, params);
  if (model == nullptr) return 2;
  const int64_t key = gguf_find_key(model, "general.name");
  // The type is checked first so gguf_get_val_str is only called on a string value; a missing or
  // non-string name counts as a different model.
  const bool stand_in = key >= 0 && gguf_get_kv_type(model, key) == GGUF_TYPE_STRING &&
                        std::strcmp(gguf_get_val_str(model, key), STAND_IN_NAME) == 0;
  gguf_free(model);
  return stand_in ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: larkspire-testmodel OUT.gguf [--vocab VOCAB.gguf]\n"
               "       larkspire-testmodel --is-stand-in MODEL.gguf\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--is-stand-in") == 0) return is_stand_in(argv[2]);
  // A single argument not starting with '-' writes the model using the vocabulary path compiled in
  // as LARKSPIRE_BERT_VOCAB.
  if (argc == 2 && argv[1][0] != '-') return write_model(argv[1], LARKSPIRE_BERT_VOCAB);
  if (argc == 4 && argv[1][0] != '-' && std::strcmp(argv[2], "--vocab") == 0) {
    return write_model(argv[1], argv[3]);
  }
  // Any other argument combination prints usage and exits with status 2.
  return usage();
}
