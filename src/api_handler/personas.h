// Personas: the text that tells the chat model whose character it speaks
// with, one per agent, read at start-up from ./personas.
//
// A file <anything>-agent_<id>.txt (extension in any letter case, id 1 to
// 4095) gives agent <id> its persona. The registry is filled once, during
// start-up, and only read afterwards.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace larkspire {

inline constexpr const char* PERSONAS_DIR = "./personas";

class PersonaRegistry {
 public:
  // A copy of the agent's persona, if it has one.
  std::optional<std::string> find(uint32_t agent_id) const;

  size_t size() const;

 private:
  friend uint64_t load_personas(PersonaRegistry& registry, const std::string& dir);

  mutable std::mutex mu_;  // guards texts_
  std::unordered_map<uint32_t, std::string> texts_;
};

// The process-wide registry; empty until start-up loads it.
PersonaRegistry& persona_registry();

// The agent a persona file name is meant for: a name whose extension (after
// its last '.', which is not its first character) is "txt" in any case, and
// whose stem is valid UTF-8 holding "-agent_" followed, after its last
// occurrence, by a decimal number (optionally with a leading '+') from 1 to
// 4095. Nothing for any other name.
std::optional<uint32_t> persona_agent_of(std::string_view file_name);

// Loads every persona file of `dir`, in directory listing order, into
// `registry`, holding the registry's lock throughout. A file whose agent an
// earlier file of this load already claimed is skipped and counted with
// report_startup_error: the first file wins. A file that is unreadable, not
// UTF-8, or blank after trimming white space is skipped silently, and its
// agent stays claimed. The text is stored untrimmed. Returns the number of
// files counted (a directory that cannot be listed counts as one).
uint64_t load_personas(PersonaRegistry& registry, const std::string& dir);

// The personas step of start-up: creates ./personas (with its parents) and
// loads it into persona_registry(). A directory that cannot be created is
// counted and skips the load; when any file was counted, one more count
// follows.
void load_startup_personas();

}  // namespace larkspire
