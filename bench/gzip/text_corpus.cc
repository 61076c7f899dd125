/*
 * Generates pseudo-random HTML, JavaScript and CSS text of an exact byte length from a seed. Each
 * generator seeds its own mt19937 and wraps its word lists in Words samplers that hold that engine
 * by reference. It appends templated blocks built from sampled words and sentence() until the
 * string reaches the requested size, then truncates to exactly that size. All draws come from the
 * one engine in a fixed sequence, so the same size and seed give the same text, and a smaller size
 * yields a prefix of the larger one's output.
 */
#include "text_corpus.h"

#include <random>
#include <string_view>
#include <vector>

namespace larkspire::bench {
namespace {

// Word frequencies in real text fall off roughly as 1/rank; picking from a
// Zipf-like distribution gives matches of realistic lengths and distances.
class Words {
 public:
  // Weights are 1/(position+1), so earlier entries are drawn more often: with three words the
  // weights 1, 1/2 and 1/3 normalise to 6/11, 3/11 and 2/11. The order of a list therefore sets
  // how often each word appears.
  Words(std::vector<std::string_view> words, std::mt19937& rng)
      : words_(std::move(words)), rng_(rng) {
    std::vector<double> weights;
    for (size_t i = 0; i < words_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  // Each call advances the shared engine, so draws from every Words object on that engine and the
  // direct rng() calls interleave in one sequence.
  std::string_view operator()() { return words_[pick_(rng_)]; }

 private:
  std::vector<std::string_view> words_;
  // Held by reference, so the engine must outlive the sampler; the generators rely on every
  // sampler consuming one stream.
  std::mt19937& rng_;
  std::discrete_distribution<size_t> pick_;
};

// Sampled through Words, so a word's place in this list sets its frequency in the output.
const std::vector<std::string_view> PROSE = {
    "the",       "of",         "and",      "to",        "a",        "in",           "is",
    "memory",    "that",       "for",      "it",        "with",     "as",           "was",
    "on",        "agent",      "be",       "by",        "this",     "are",          "from",
    "at",        "or",         "episode",  "have",      "an",       "they",         "which",
    "one",       "you",        "were",     "habit",     "all",      "we",           "her",
    "she",       "there",      "would",    "their",     "summary",  "will",         "when",
    "who",       "him",        "been",     "has",       "more",     "conversation", "if",
    "no",        "out",        "so",       "said",      "what",     "up",           "its",
    "about",     "into",       "than",     "them",      "can",      "only",         "other",
    "new",       "some",       "could",    "time",      "these",    "two",          "may",
    "then",      "do",         "first",    "any",       "my",       "now",          "such",
    "like",      "our",        "over",     "emotional", "state",    "valence",      "arousal",
    "dominance", "reflection", "training", "context",   "request",  "response",     "server",
    "persona",   "language",   "model",    "embedding", "retrieval"};

// Feeds class attributes in html_page and selectors in stylesheet, also weighted by position.
const std::vector<std::string_view> CSS_CLASSES = {
    "container",   "row",          "col",           "nav",        "nav-item",
    "nav-link",    "btn",          "btn-primary",   "card",       "card-body",
    "card-title",  "header",       "footer",        "sidebar",    "content",
    "message",     "message-user", "message-agent", "avatar",     "timestamp",
    "input-group", "form-control", "badge",         "list-group", "list-group-item",
    "modal",       "modal-dialog", "active",        "disabled",   "hidden",
    "text-muted"};

// Builds one sentence of 6 to 23 words (6 + rng() % 18) ending in a period and a space. With n = 6
// and no commas the result has the shape "Xxx w2 w3 w4 w5 w6. ".
std::string sentence(Words& words, std::mt19937& rng) {
  std::string s;
  const int n = 6 + static_cast<int>(rng() % 18);
  for (int i = 0; i < n; ++i) {
    std::string_view w = words();
    if (i == 0) {
      // Uppercases the first letter by its offset from 'a', so the word must start with a
      // lowercase ASCII letter, as every PROSE entry does.
      s += static_cast<char>(w[0] - 'a' + 'A');
      s += w.substr(1);
    } else {
      s += ' ';
      s += w;
    }
    // Each word but the last gets a comma with chance 1 in 9; the i + 1 < n test keeps a comma
    // from sitting right before the period.
    if (i + 1 < n && rng() % 9 == 0) s += ',';
  }
  return s + ". ";
}

}  // namespace

// After a fixed head, each loop pass writes one section numbered s0, s1 and so on. A section holds
// two sampled classes, a heading sentence and 1 to 6 divs. Each div has 1 to 4 sentences and a
// link whose path joins a word and a number below 1000. The size check runs only between sections,
// so the text can overshoot by one whole section before truncation.
std::string html_page(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Words prose(PROSE, rng);
  Words classes(CSS_CLASSES, rng);
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"utf-8\">\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "  <title>larkspire</title>\n  <link rel=\"stylesheet\" href=\"/static/app.css\">\n"
      "  <script src=\"/static/app.js\" defer></script>\n</head>\n<body>\n";
  int section = 0;
  while (s.size() < size) {
    s += "  <section class=\"" + std::string(classes()) + " " + std::string(classes()) +
         "\" id=\"s" + std::to_string(section++) + "\">\n";
    s += "    <h2 class=\"" + std::string(classes()) + "\">" + sentence(prose, rng) + "</h2>\n";
    const int items = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < items; ++i) {
      s += "    <div class=\"" + std::string(classes()) + "\">\n      <p>";
      const int sentences = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < sentences; ++k) s += sentence(prose, rng);
      s += "</p>\n      <a class=\"" + std::string(classes()) + "\" href=\"/files/" +
           std::string(prose()) + "-" + std::to_string(rng() % 1000) + ".html\">" +
           std::string(prose()) + "</a>\n    </div>\n";
    }
    s += "  </section>\n";
  }
  // Appended after the loop has already reached size, so the resize below always cuts these
  // closing tags off, and it can end the text inside an element.
  s += "</body>\n</html>\n";
  // s is at least size here, so resize only truncates and never pads.
  s.resize(size);
  return s;
}

// Emits functions until size is reached. Each has a one-sentence doc comment, a getElementById
// lookup with a suffix below 100, 2 to 9 statements and a final callback return.
std::string javascript(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Words prose(PROSE, rng);
  const std::vector<std::string_view> verbs = {"get",  "set",  "update", "render", "handle",
                                               "load", "send", "parse",  "format", "create"};
  const std::vector<std::string_view> nouns = {"Message",  "Agent",  "State", "Element", "Request",
                                               "Response", "Stream", "Input", "Memory",  "View"};
  // A verb plus a noun gives 10 x 10 = 100 possible names, so names recur across definitions and
  // calls.
  auto name = [&] {
    return std::string(verbs[rng() % verbs.size()]) + std::string(nouns[rng() % nouns.size()]);
  };
  std::string s = "'use strict';\n\n";
  while (s.size() < size) {
    const std::string fn = name();
    s += "/**\n * " + sentence(prose, rng) + "\n */\n";
    s += "function " + fn + "(options, callback) {\n";
    s += "  const element = document.getElementById('" + std::string(prose()) + "-" +
         std::to_string(rng() % 100) + "');\n";
    const int statements = 2 + static_cast<int>(rng() % 8);
    for (int i = 0; i < statements; ++i) {
      // Each template is chosen with chance 1/4; the default branch handles remainder 3.
      switch (rng() % 4) {
        case 0:
          s += "  if (!options." + std::string(prose()) + ") {\n    return callback(new Error('" +
               sentence(prose, rng) + "'));\n  }\n";
          break;
        case 1:
          s += "  for (let i = 0; i < options.items.length; i += 1) {\n    " + name() +
               "(options.items[i], element);\n  }\n";
          break;
        case 2:
          s += "  const " + std::string(prose()) + "Value = await fetch('/v1/" +
               std::string(prose()) +
               "', { method: 'POST', headers: { 'Content-Type': "
               "'application/json' } });\n";
          break;
        default:
          s += "  element.classList.toggle('" + std::string(prose()) + "', options." +
               std::string(prose()) + " === " + std::to_string(rng() % 10) + ");\n";
      }
    }
    s += "  return callback(null, element);\n}\n\n";
  }
  s.resize(size);
  return s;
}

// Emits rules with one class, or two with chance 1/2, an optional :hover with chance 1/4, and 2 to
// 7 declarations. About one rule in 20 is wrapped in a max-width media query of 480 to 1279 px.
std::string stylesheet(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Words classes(CSS_CLASSES, rng);
  const std::vector<std::string_view> properties = {
      "margin",      "padding",    "color", "background-color", "border",        "font-size",
      "line-height", "display",    "width", "height",           "border-radius", "box-shadow",
      "transition",  "font-weight"};
  // Any property whose name contains "color" gets six random hex digits. display gets flex or
  // block, and transition and box-shadow get fixed strings. Every other property gets 0 to 39
  // followed by px (chance 2/3) or rem (chance 1/3).
  auto value = [&](std::string_view property) -> std::string {
    if (property.find("color") != std::string_view::npos) {
      static const char* hex = "0123456789abcdef";
      std::string v = "#";
      for (int i = 0; i < 6; ++i) v += hex[rng() % 16];
      return v;
    }
    if (property == "display") return rng() % 2 ? "flex" : "block";
    if (property == "transition") return "all 0.2s ease-in-out";
    if (property == "box-shadow") return "0 1px 3px rgba(0, 0, 0, 0.12)";
    return std::to_string(rng() % 40) + (rng() % 3 ? "px" : "rem");
  };
  std::string s = ":root {\n  --accent: #3b82f6;\n  --muted: #6b7280;\n}\n\n";
  while (s.size() < size) {
    const bool media = rng() % 20 == 0;
    if (media) s += "@media (max-width: " + std::to_string(480 + rng() % 800) + "px) {\n";
    s += "." + std::string(classes());
    if (rng() % 2) s += " ." + std::string(classes());
    if (rng() % 4 == 0) s += ":hover";
    s += " {\n";
    const int n = 2 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // Properties are drawn uniformly and can repeat within one rule.
      const std::string_view p = properties[rng() % properties.size()];
      s += "  " + std::string(p) + ": " + value(p) + ";\n";
    }
    // A media rule needs a second brace to close the @media block opened above.
    s += media ? "}\n}\n\n" : "}\n\n";
  }
  s.resize(size);
  return s;
}

}  // namespace larkspire::bench
