// Parse throughput of the JSON parser beside RapidJSON (UTF-8 validation on,
// not in place) and nlohmann::json, on generated documents shaped like the
// server's traffic. Every parser builds and then destroys its whole tree.
//
// Usage: json_bench [seconds per measurement, default 0.3] [--only-larkspire]
// (the second form skips the peers, for profiling).
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json_parser/json_parser.h"

namespace {

using Clock = std::chrono::steady_clock;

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
          std::snprintf(buf, sizeof buf, "%.17g", unit(random));
          break;
        case 1:  // counter or id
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
    for (int level = depth - 1; level >= 0; --level) doc += level % 2 == 0 ? "}" : "]";
  }
  return doc + "]";
}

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
  d.Parse<rapidjson::kParseValidateEncodingFlag>(doc.data(), doc.size());
  if (d.HasParseError()) {
    std::fprintf(stderr, "rapidjson: error %d at %zu\n", static_cast<int>(d.GetParseError()),
                 d.GetErrorOffset());
    std::exit(1);
  }
  return d.IsArray() ? d.Size() : d.MemberCount();
}

size_t parse_nlohmann(const std::string& doc) {
  const nlohmann::json j = nlohmann::json::parse(doc.data(), doc.data() + doc.size());
  return j.size();
}

// Best of several rounds of at least `seconds` each, in MB/s (10^6 bytes).
double throughput(const std::function<size_t(const std::string&)>& parse, const std::string& doc,
                  double seconds) {
  size_t sink = 0;
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    size_t iterations = 0;
    const Clock::time_point start = Clock::now();
    double elapsed = 0;
    do {
      sink += parse(doc);
      ++iterations;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < seconds / 5);
    best = std::max(best, static_cast<double>(doc.size()) * iterations / elapsed / 1e6);
  }
  if (sink == 0) std::fprintf(stderr, "(empty trees)\n");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.3;
  const bool only_larkspire = argc > 2 && std::string(argv[2]) == "--only-larkspire";
  std::mt19937 random(42);
  struct Document {
    const char* name;
    std::string text;
  };
  const std::vector<Document> documents = {
      {"chat request, 50 messages", chat_request(random)},
      {"20 x 5,000 numbers", number_arrays(random)},
      {"60 chains nested ~110 deep", nested(random)},
      {"48 long strings", long_strings(random)},
  };

  std::printf("%-28s %9s %11s %11s %11s %9s %9s\n", "document", "bytes", "larkspire", "rapidjson",
              "nlohmann", "vs rapid", "vs nlohm");
  std::printf("%-28s %9s %11s %11s %11s %9s %9s\n", "", "", "MB/s", "MB/s", "MB/s", "", "");
  for (const Document& doc : documents) {
    const double ours = throughput(parse_larkspire, doc.text, seconds);
    const double rapid = only_larkspire ? 1 : throughput(parse_rapidjson, doc.text, seconds);
    const double nlohm = only_larkspire ? 1 : throughput(parse_nlohmann, doc.text, seconds);
    std::printf("%-28s %9zu %11.1f %11.1f %11.1f %8.2fx %8.2fx\n", doc.name, doc.text.size(), ours,
                rapid, nlohm, ours / rapid, ours / nlohm);
  }
  return 0;
}
