// A look inside file reads, for tests of what is locked while the record
// files are read. Linking read_probe.cc into an executable replaces pread
// for the whole program with a version that, while a probe is set, calls it
// before each read of a file whose path ends with the probe's suffix, on the
// reading thread, and then reads as usual.
#pragma once

#include <functional>
#include <string>

namespace larkspire::testing {

void set_read_probe(const std::string& suffix, std::function<void()> probe);
void clear_read_probe();

}  // namespace larkspire::testing
