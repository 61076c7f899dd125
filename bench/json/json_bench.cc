// Parse throughput of the JSON parser beside RapidJSON (UTF-8 validation on,
// not in place), nlohmann::json and, when installed, simdjson's DOM API, on
// generated documents shaped like the server's traffic. Every parser builds
// and then destroys its whole tree (simdjson reuses its parser's buffers, as
// it is meant to be used).
//
// Usage: json_bench [--seconds S] [--trials N] [--rows | --brief]
//                   [--only-ours [--iterations N]] [--filter TEXT]
// --only-ours with --iterations parses each document N times untimed, for
// valgrind --tool=callgrind; a directory argument writes the documents there
// as 1.json, 2.json, ... instead.
#include <rapidjson/document.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if defined(LARKSPIRE_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

#include "common/bench_report.h"
#include "json_parser/json_parser.h"

namespace {

using larkspire::bench::calls_per_second;
using larkspire::bench::Options;

// ---------------------------------------------------------------------------
// Documents

const char* const kWords[] = {"the",     "memory", "agent", "remembers", "a",      "quiet",
                              "evening", "when",   "rain",  "fell",      "on",     "glass",
                              "and",     "we",     "spoke", "about",     "travel", "plans,",
                              "coffee",  "habits", "of",    "sleep.",    "Why?",   "because"};

std::string prose(std::mt19937& random, size_t length) {
  std::string out;
  while (out.size() < length) {
    out += kWords[random() % std::size(kWords)];
    switch (random() % 40) {
      case 0:
        // Appends a backslash followed by n, which is a JSON escape; a raw newline is not allowed
        // inside a JSON string.
        out += "\\n";
        break;
      case 1:
        out += " \\\"quoted\\\" ";
        break;
      case 2:
        out += " caf\xC3\xA9 ";
        break;
      case 3:
        out += " \\u00e9t\\u00e9 ";
        break;
      case 4:
        out += " \xF0\x9F\x99\x82 ";
        break;
      default:
        out += ' ';
    }
  }
  return out;
}

std::string chat_request(std::mt19937& random) {
  // A chat-completion body with fixed sampling fields and a system message of about 1200
  // characters. It is followed by 50 messages, user for even i and assistant for odd i, each with
  // 80 to 979 characters of prose.
  std::string doc = R"({"model": "local-agent-v1", "stream": false, "temperature": 0.7, )"
                    R"("top_p": 0.95, "max_tokens": 512, "stop": ["<|im_end|>", "</s>"], )"
                    R"("messages": [{"role": "system", "content": ")" +
                    prose(random, 1200) + "\"}";
  for (int i = 0; i < 50; ++i) {
    doc += i % 2 == 0 ? R"(, {"role": "user", "content": ")"
                      : R"(, {"role": "assistant", "content": ")";
    doc += prose(random, 80 + random() % 900) + "\"}";
  }
  return doc + "]}";
}

// Builds 20 rows of 5,000 values each, cycling through four number formats by i % 4, so each
// format makes up a quarter of the numbers.
std::string number_arrays(std::mt19937& random) {
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::string doc = "[";
  char buf[64];
  for (int row = 0; row < 20; ++row) {
    doc += row == 0 ? "[" : ", [";
    for (int i = 0; i < 5000; ++i) {
      if (i > 0) doc += ", ";
      switch (i % 4) {
        case 0:  // embedding-like component, full precision
          // %.17g prints up to 17 significant digits, enough to round-trip a double.
          std::snprintf(buf, sizeof buf, "%.17g", unit(random));
          break;
        case 1:  // counter or id
          // random() % 2000000 - 1000000 spans -1000000 to 999999.
          std::snprintf(buf, sizeof buf, "%d", static_cast<int>(random() % 2000000) - 1000000);
          break;
        case 2:  // a measurement with a few digits
          std::snprintf(buf, sizeof buf, "%.3f", unit(random) * 1000);
          break;
        default:  // exponent form
          std::snprintf(buf, sizeof buf, "%.6e", unit(random) * 1e-5);
      }
      doc += buf;
    }
    doc += "]";
  }
  return doc + "]";
}

// Builds 60 chains, each 100 to 119 levels deep, with objects at even levels and arrays at odd
// ones around a final 0. A depth of 2 gives {"level": 0, "name": "node", "child": [true, null,
// 0]}.
std::string nested(std::mt19937& random) {
  std::string doc = "[";
  for (int chain = 0; chain < 60; ++chain) {
    if (chain > 0) doc += ", ";
    const int depth = 100 + static_cast<int>(random() % 20);
    for (int level = 0; level < depth; ++level) {
      if (level % 2 == 0) {
        doc += R"({"level": )" + std::to_string(level) + R"(, "name": "node", "child": )";
      } else {
        doc += R"([true, null, )";
      }
    }
    doc += "0";
    // Closes the levels in reverse, so each closing bracket matches the kind opened at that level.
    for (int level = depth - 1; level >= 0; --level) doc += level % 2 == 0 ? "}" : "]";
  }
  return doc + "]";
}

// Builds 48 strings, each at least 16,000 to 63,999 characters long.
std::string long_strings(std::mt19937& random) {
  std::string doc = "[";
  for (int i = 0; i < 48; ++i) {
    if (i > 0) doc += ", ";
    doc += "\"" + prose(random, 16'000 + random() % 48'000) + "\"";
  }
  return doc + "]";
}

// ---------------------------------------------------------------------------
// Parsers: each returns a number derived from the tree so nothing is elided.

size_t parse_larkspire(const std::string& doc) {
  // A parse error ends the program with the message and byte offset, so no failing parse is ever
  // timed. The top-level size is returned so the tree has an observable use.
  larkspire::JsonParseResult result = larkspire::json_parser::parse(doc.data(), doc.size());
  if (!result.is_ok()) {
    std::fprintf(stderr, "larkspire: %s at %llu\n", std::string(result.error().message).c_str(),
                 static_cast<unsigned long long>(result.error().position));
    std::exit(1);
  }
  return result.value().size();
}

size_t parse_rapidjson(const std::string& doc) {
  rapidjson::Document d;
  // The flag makes RapidJSON validate UTF-8. Parsing from a length-bounded const buffer leaves doc
  // untouched rather than parsing in place.
  d.Parse<rapidjson::kParseValidateEncodingFlag>(doc.data(), doc.size());
  if (d.HasParseError()) {
    std::fprintf(stderr, "rapidjson: error %d at %zu\n", static_cast<int>(d.GetParseError()),
                 d.GetErrorOffset());
    std::exit(1);
  }
  // The root is either an array or an object, so the count is either its element count or its
  // member count.
  return d.IsArray() ? d.Size() : d.MemberCount();
}

size_t parse_nlohmann(const std::string& doc) {
  // nlohmann::json::parse throws on malformed input, so a bad document here ends the run through
  // an uncaught exception instead of a message.
  const nlohmann::json j = nlohmann::json::parse(doc.data(), doc.data() + doc.size());
  return j.size();
}

// One benchmark document: a display name and its text. In simdjson builds it also holds a padded
// copy, filled in main, because simdjson reads padding past the end of its input.
struct Document {
  Document(const char* n, std::string t) : name(n), text(std::move(t)) {}
  const char* name;
  std::string text;
#if defined(LARKSPIRE_HAVE_SIMDJSON)
  simdjson::padded_string padded;
#endif
};

#if defined(LARKSPIRE_HAVE_SIMDJSON)
// Reuses the caller's parser so that its buffers are allocated once across calls. The returned
// element stays valid only until that parser parses again.
size_t parse_simdjson(simdjson::dom::parser& parser, const Document& doc) {
  simdjson::dom::element root;
  if (parser.parse(doc.padded).get(root) != simdjson::SUCCESS) {
    std::fprintf(stderr, "simdjson: %s does not parse\n", doc.name);
    std::exit(1);
  }
  return root.is_array() ? simdjson::dom::array(root).size() : simdjson::dom::object(root).size();
}
#endif

// Returns throughput in decimal megabytes: a 2,000,000-byte document parsed 150 times a second
// gives 2e6 * 150 / 1e6 = 300 MB/s.
double mb_per_s(const std::string& doc, double calls_per_second) {
  return static_cast<double>(doc.size()) * calls_per_second / 1e6;
}

// Sorts a copy. With an even count it returns the upper of the two middle values, e.g. v[2] of
// four. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = larkspire::bench::parse_options(argc, argv);
  // The fixed seed makes the documents identical on every run. All four are drawn from this one
  // engine in the order below, so reordering or resizing one changes every later document.
  std::mt19937 random(42);
  std::vector<Document> documents;
  documents.emplace_back("chat request, 50 messages", chat_request(random));
  documents.emplace_back("20 x 5,000 numbers", number_arrays(random));
  documents.emplace_back("60 chains nested ~110 deep", nested(random));
  documents.emplace_back("48 long strings", long_strings(random));
#if defined(LARKSPIRE_HAVE_SIMDJSON)
  // The padded copies are made before any timing, so the copy is never measured.
  for (Document& doc : documents) doc.padded = simdjson::padded_string(doc.text);
  simdjson::dom::parser simd_parser;
  const bool have_simdjson = true;
#else
  const bool have_simdjson = false;
#endif

  // A leftover positional argument is taken as an output directory. The files are numbered from 1
  // in document order.
  if (!options.rest.empty()) {
    // A directory: write the documents there (for other tools) and stop.
    for (size_t i = 0; i < documents.size(); ++i) {
      const std::string path = options.rest + "/" + std::to_string(i + 1) + ".json";
      std::FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr || std::fwrite(documents[i].text.data(), 1, documents[i].text.size(), f) !=
                              documents[i].text.size()) {
        std::perror(path.c_str());
        return 1;
      }
      std::fclose(f);
      std::printf("%s: %s\n", path.c_str(), documents[i].name);
    }
    return 0;
  }

  // Untimed mode: the summed sizes are printed so that the parse calls have a visible result.
  if (options.iterations > 0) {
    size_t sink = 0;
    for (const Document& doc : documents) {
      if (!larkspire::bench::selected(options, doc.name)) continue;
      for (long i = 0; i < options.iterations; ++i) sink += parse_larkspire(doc.text);
    }
    std::printf("%zu\n", sink);
    return 0;
  }

  if (!options.rows) {
    std::printf("%-28s %9s %10s %10s %10s %10s %8s %8s %8s\n", "document", "bytes", "larkspire",
                "rapidjson", "nlohmann", "simdjson", "vs rapid", "vs nlohm", "vs simd");
    std::printf("%-28s %9s %10s %10s %10s %10s   (MB/s, medians of %d trials)\n", "", "", "", "",
                "", "", options.trials);
  }
  for (const Document& doc : documents) {
    if (!larkspire::bench::selected(options, doc.name)) continue;
    std::vector<double> ours, rapid, nlohm, simd;
    for (int trial = 0; trial < options.trials; ++trial) {
      // Back to back, so that a change in the machine's load hits all alike.
      ours.push_back(mb_per_s(
          doc.text, calls_per_second([&] { return parse_larkspire(doc.text); }, options.seconds)));
      // With --only-ours only this parser is timed, and the other vectors stay empty.
      if (options.only_ours) continue;
      rapid.push_back(mb_per_s(
          doc.text, calls_per_second([&] { return parse_rapidjson(doc.text); }, options.seconds)));
      nlohm.push_back(mb_per_s(
          doc.text, calls_per_second([&] { return parse_nlohmann(doc.text); }, options.seconds)));
#if defined(LARKSPIRE_HAVE_SIMDJSON)
      simd.push_back(mb_per_s(
          doc.text,
          calls_per_second([&] { return parse_simdjson(simd_parser, doc); }, options.seconds)));
#endif
      // Rows mode prints one row per trial for each competitor, taking the values from this trial
      // rather than a median.
      if (options.rows) {
        const std::string what = std::string("json: ") + doc.name;
        larkspire::bench::print_row(what, "MB/s", "higher", ours.back(), "rapidjson", rapid.back(),
                                    "ratio>=1.0");
        larkspire::bench::print_row(what, "MB/s", "higher", ours.back(), "nlohmann::json",
                                    nlohm.back(), "ratio>=5.0");
        if (have_simdjson) {
          larkspire::bench::print_row(what, "MB/s", "higher", ours.back(), "simdjson", simd.back(),
                                      "-");
        }
      }
    }
    if (options.rows) continue;
    // Prints only the size and the larkspire median, since no other parser ran.
    if (options.only_ours) {
      std::printf("%-28s %9zu %10.1f\n", doc.name, doc.text.size(), median(ours));
      continue;
    }
    // Each ratio is the larkspire median over another parser's median, so a value above 1.0 means
    // larkspire parsed faster.
    const double o = median(ours), r = median(rapid), n = median(nlohm);
    // Without simdjson, its column and its ratio print as 0.
    const double m = have_simdjson ? median(simd) : 0.0;
    std::printf("%-28s %9zu %10.1f %10.1f %10.1f %10.1f %7.2fx %7.2fx %7.2fx\n", doc.name,
                doc.text.size(), o, r, n, m, o / r, o / n, have_simdjson ? o / m : 0.0);
  }
  return 0;
}
