// Persona files: which names count, which files load, and what start-up
// counts.
#include "api_handler/personas.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.h"
#include "utils/process_state.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(PersonaFileName, AgentFromTheName) {
  struct Case {
    const char* name;
    std::optional<uint32_t> agent;
  };
  const Case cases[] = {
      {"assistant-agent_2.txt", 2},
      {"x-agent_1.TXT", 1},                      // extension in any case
      {"x-agent_4095.Txt", 4095},                // the highest agent
      {"x-agent_+7.txt", 7},                     // a leading plus
      {"x-agent_007.txt", 7},                    // leading zeros
      {"a-agent_3-agent_12.txt", 12},            // the last mark counts
      {"-agent_5.txt", 5},                       // nothing before the mark
      {"мой-agent_9.txt", 9},                    // UTF-8 stem
      {"x-agent_5.txt.txt", std::nullopt},       // the stem is "x-agent_5.txt"
      {"x-agent_0.txt", std::nullopt},           // agent 0 does not exist
      {"x-agent_4096.txt", std::nullopt},        // above the last agent
      {"x-agent_4294967296.txt", std::nullopt},  // beyond 32 bits
      {"x-agent_.txt", std::nullopt},            // no digits
      {"x-agent_-1.txt", std::nullopt},          // a sign other than '+'
      {"x-agent_ 1.txt", std::nullopt},          // a space
      {"x-agent_1a.txt", std::nullopt},          // trailing letters
      {"x-Agent_1.txt", std::nullopt},           // the mark is case-sensitive
      {"x_agent_1.txt", std::nullopt},           // no mark
      {"x-agent_1.md", std::nullopt},            // another extension
      {"x-agent_1", std::nullopt},               // no extension
      {".txt", std::nullopt},                    // the dot is the first character
      {"x-agent_1.", std::nullopt},              // empty extension
      {"\xff-agent_1.txt", std::nullopt},        // stem not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(persona_agent_of(c.name), c.agent) << c.name;
}

TEST(LoadPersonas, QualifyingFilesLoadUntrimmed) {
  TempDir dir;
  dir.write_file("assistant-agent_2.txt", "  Мягкий и точный.\n\n");
  dir.write_file("notes.txt", "not a persona");
  dir.write_file("x-agent_3.md", "wrong extension");
  dir.write_file("blank-agent_4.txt", " \n\t\xc2\xa0\n");  // no-break space is white space too
  dir.write_file("empty-agent_5.txt", "");
  dir.write_file("bad-agent_6.txt", "caf\xe9");  // Latin-1, not UTF-8
  fs::create_directory(dir.path() / "dir-agent_7.txt");
  ASSERT_EQ(mkfifo((dir.path() / "fifo-agent_8.txt").c_str(), 0600), 0);

  PersonaRegistry registry;
  const uint64_t before = STARTUP_ERRORS.load();
  EXPECT_EQ(load_personas(registry, dir.path().string()), 0u);
  EXPECT_EQ(STARTUP_ERRORS.load(), before);
  EXPECT_EQ(registry.find(2), "  Мягкий и точный.\n\n");
  for (uint32_t agent : {1u, 3u, 4u, 5u, 6u, 7u, 8u}) EXPECT_EQ(registry.find(agent), std::nullopt);
  EXPECT_EQ(registry.size(), 1u);
}

TEST(LoadPersonas, TheFirstFileOfAnAgentWinsAndEveryOtherIsCounted) {
  TempDir dir;
  dir.write_file("a-agent_9.txt", "first");
  dir.write_file("b-agent_9.txt", "second");
  dir.write_file("c-agent_+9.TXT", "third");
  dir.write_file("d-agent_10.txt", "ten");
  PersonaRegistry registry;
  const uint64_t before = STARTUP_ERRORS.load();
  EXPECT_EQ(load_personas(registry, dir.path().string()), 2u);
  EXPECT_EQ(STARTUP_ERRORS.load(), before + 2);
  // Whichever file the listing gave first holds agent 9.
  const std::optional<std::string> nine = registry.find(9);
  ASSERT_TRUE(nine);
  EXPECT_TRUE(*nine == "first" || *nine == "second" || *nine == "third") << *nine;
  EXPECT_EQ(registry.find(10), "ten");
}

TEST(LoadPersonas, AnEmptyFileStillClaimsItsAgent) {
  // Whichever comes first in the listing claims agent 11: either the blank
  // file (then no persona, one count) or the real one (then it, one count).
  TempDir dir;
  dir.write_file("a-agent_11.txt", "\n");
  dir.write_file("b-agent_11.txt", "real");
  PersonaRegistry registry;
  EXPECT_EQ(load_personas(registry, dir.path().string()), 1u);
  bool blank_first = false;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    blank_first = entry.path().filename() == "a-agent_11.txt";
    break;
  }
  EXPECT_EQ(registry.find(11), blank_first ? std::nullopt : std::optional<std::string>("real"));
}

TEST(LoadPersonas, AMissingDirectoryIsCountedOnce) {
  TempDir dir;
  PersonaRegistry registry;
  const uint64_t before = STARTUP_ERRORS.load();
  EXPECT_EQ(load_personas(registry, (dir.path() / "missing").string()), 1u);
  EXPECT_EQ(STARTUP_ERRORS.load(), before + 1);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(StartupPersonas, CreatesTheDirectoryAndFillsTheProcessRegistry) {
  TempDir dir;
  testing::ScopedChdir in_dir(dir.path());
  const uint64_t before = STARTUP_ERRORS.load();
  load_startup_personas();
  EXPECT_TRUE(fs::is_directory(dir.path() / "personas"));
  EXPECT_EQ(STARTUP_ERRORS.load(), before);
  dir.write_file("personas/one-agent_1.txt", "one");
  dir.write_file("personas/two-agent_1.txt", "two");
  load_startup_personas();
  // One count for the duplicate, one more because a file was counted.
  EXPECT_EQ(STARTUP_ERRORS.load(), before + 2);
  EXPECT_TRUE(persona_registry().find(1).has_value());
}

TEST(StartupPersonas, ADirectoryThatCannotBeCreatedIsCountedAndSkipsTheLoad) {
  TempDir dir;
  dir.write_file("personas", "a file where the directory should be");
  testing::ScopedChdir in_dir(dir.path());
  const uint64_t before = STARTUP_ERRORS.load();
  load_startup_personas();
  EXPECT_EQ(STARTUP_ERRORS.load(), before + 1);
}

}  // namespace
}  // namespace larkspire
