// Small text and vector helpers shared by the training operations.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace larkspire {

// The first `count` characters (Unicode scalar values) of UTF-8 `text`: the
// whole text when it is shorter. A byte that does not start a well-formed
// sequence counts as one character, so the cut never splits a valid one.
std::string_view first_characters(std::string_view text, size_t count);

// The file name without its last extension; a name whose only dot is its
// first byte keeps it (".json" stays ".json").
std::string_view file_stem(std::string_view file_name);

// Cosine of `a` and `b` in 32-bit floats, sums in index order: 0 when the
// lengths differ or either squared norm is below 1e-9.
float cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace larkspire
