// Deterministic web-like texts for the gzip benchmark: pages, scripts and
// style sheets with the vocabulary, nesting and repetition of real ones.
#pragma once

#include <cstddef>
#include <string>

namespace larkspire::bench {

std::string html_page(size_t size, unsigned seed);
std::string javascript(size_t size, unsigned seed);
std::string stylesheet(size_t size, unsigned seed);

}  // namespace larkspire::bench
