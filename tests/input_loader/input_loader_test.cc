// The input loader: names, chunks, acknowledgement, and one pass over a
// directory of dropped files.
#include "input_loader/input_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dialog_tracker/dialog_format.h"
#include "json_parser/json_parser.h"
#include "memory/fault_injection.h"
#include "support/temp_dir.h"
#include "utils/process_state.h"
#include "utils/time_fmt.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "w1 w2 ... wn" (every seventh gap a line break), with a mark appended to
// the words at the given 0-based positions.
std::string words(size_t n, std::vector<std::pair<size_t, char>> marks = {}) {
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += (i % 7 == 0) ? "\n" : " ";
    text += "w" + std::to_string(i + 1);
    for (const auto& [position, mark] : marks) {
      if (position == i) text += mark;
    }
  }
  return text;
}

// "wfirst ... wlast" joined by single spaces.
std::string joined(size_t first, size_t last) {
  std::string text;
  for (size_t i = first; i <= last; ++i) {
    if (i > first) text += ' ';
    text += "w" + std::to_string(i);
  }
  return text;
}

size_t word_count(const std::string& chunk) {
  return static_cast<size_t>(std::count(chunk.begin(), chunk.end(), ' ')) + 1;
}

TEST(ParseInputFileName, Table) {
  struct Row {
    const char* name;
    bool accepted;
    const char* name_part;
    uint32_t agent_id;
  };
  const Row rows[] = {
      {"notes-agent_3.txt", true, "notes", 3},
      {"-agent_3.txt", true, "", 3},     // empty name part
      {"a-agent_+5.txt", true, "a", 5},  // optional plus
      {"a-agent_4095.txt", true, "a", 4095},
      {"a b.c-agent_1.txt", true, "a b.c", 1},
      {"notes.txt", false, "", 0},         // no marker
      {"a-agent_0.txt", false, "", 0},     // below 1
      {"a-agent_4096.txt", false, "", 0},  // above 4095
      {"a-agent_99999999999.txt", false, "", 0},
      {"a-agent_x.txt", false, "", 0},
      {"a-agent_.txt", false, "", 0},
      {"a-agent_ 1.txt", false, "", 0},
      {"a-agent_1-agent_2.txt", false, "", 0},  // marker twice
      {"A-agent_1.TXT", false, "", 0},          // extension in lower case only
      {"a-agent_1.txt.bak", false, "", 0},
      {"a-agent_1-error.txt", false, "", 0},  // set aside
      {"\xff-agent_1.txt", false, "", 0},     // not UTF-8
  };
  for (const Row& row : rows) {
    const auto parsed = parse_input_file_name(row.name);
    ASSERT_EQ(parsed.has_value(), row.accepted) << row.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->name_part, row.name_part) << row.name;
    EXPECT_EQ(parsed->agent_id, row.agent_id) << row.name;
  }
}

TEST(InputAcknowledgement, ExactText) {
  EXPECT_EQ(input_acknowledgement("notes"),
            "\xD0\xAF \xD0\xB8\xD0\xB7\xD1\x83\xD1\x87\xD1\x83 \xD1\x8D\xD1\x82\xD1\x83 "
            "\xD0\xBD\xD0\xBE\xD0\xB2\xD1\x83\xD1\x8E "
            "\xD0\xB8\xD0\xBD\xD1\x84\xD0\xBE\xD1\x80\xD0\xBC\xD0\xB0\xD1\x86\xD0\xB8\xD1\x8E "
            "\xD0\xB8\xD0\xB7 'notes' \xD0\xB8 \xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD1\x83 "
            "\xD0\xB5\xD1\x89\xD1\x91 "
            "\xD0\xBE\xD0\xBF\xD1\x8B\xD1\x82\xD0\xBD\xD0\xB5\xD0\xB5. "
            "\xD0\xA1\xD0\xBF\xD0\xB0\xD1\x81\xD0\xB8\xD0\xB1\xD0\xBE.");
  EXPECT_EQ(input_acknowledgement(""),
            "Я изучу эту новую информацию из '' и стану ещё опытнее. Спасибо.");
}

TEST(InputSetAsideName, Table) {
  EXPECT_EQ(input_set_aside_name("x-agent_2.txt"), "x-agent_2-error.txt");
  EXPECT_EQ(input_set_aside_name("a.b-agent_2.txt"), "a.b-agent_2-error.txt");
  EXPECT_EQ(input_set_aside_name("\xff-agent_2.txt"), "unknown-error.txt");
}

TEST(ChunkText, NoSentenceEndsGive1200_1200_100) {
  const std::vector<std::string> chunks = chunk_text(words(2500));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(word_count(chunks[0]), 1200u);
  EXPECT_EQ(word_count(chunks[1]), 1200u);
  EXPECT_EQ(word_count(chunks[2]), 100u);
  EXPECT_TRUE(chunks[1].starts_with("w1201 w1202 "));
  EXPECT_TRUE(chunks[2].ends_with(" w2499 w2500"));
}

TEST(ChunkText, CutsAfterTheLastSentenceEndOfAFullBuffer) {
  // Positions 10 and 999 end sentences; 999 is the last among the first 1200.
  std::vector<std::string> chunks = chunk_text(words(1500, {{10, '.'}, {999, '.'}}));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(word_count(chunks[0]), 1000u);
  EXPECT_TRUE(chunks[0].ends_with(" w1000."));
  EXPECT_EQ(chunks[1], joined(1001, 1500));

  // The words after a cut begin the next buffer: it is full again at w2200
  // and cut after w2100!.
  chunks = chunk_text(words(2300, {{999, '.'}, {2099, '!'}}));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(word_count(chunks[0]), 1000u);
  EXPECT_EQ(word_count(chunks[1]), 1100u);
  EXPECT_TRUE(chunks[1].starts_with("w1001 "));
  EXPECT_TRUE(chunks[1].ends_with(" w2100!"));
  EXPECT_EQ(chunks[2], joined(2101, 2300));
}

TEST(ChunkText, SentenceMarksAndTheFirstWordRule) {
  struct Row {
    size_t sentence_end;  // the only word ending a sentence
    char mark;
    size_t first_chunk_words;
  };
  const Row rows[] = {
      {0, '.', 1200},                       // only the first word: all 1200 go
      {1, '.', 2},                          // the second word is enough
      {1199, '?', 1200},                    // the last word of the buffer
      {600, '!', 601},   {600, ',', 1200},  // not a sentence end
      {1200, '.', 1200},                    // beyond the first buffer
  };
  for (const Row& row : rows) {
    const std::vector<std::string> chunks = chunk_text(words(1300, {{row.sentence_end, row.mark}}));
    ASSERT_GE(chunks.size(), 2u) << row.sentence_end;
    EXPECT_EQ(word_count(chunks[0]), row.first_chunk_words) << row.sentence_end << row.mark;
    size_t total = 0;
    for (const std::string& chunk : chunks) total += word_count(chunk);
    EXPECT_EQ(total, 1300u) << row.sentence_end;
  }
}

TEST(ChunkText, WordsSplitAtUnicodeWhiteSpaceAndJoinWithSingleSpaces) {
  // Tab, line breaks, no-break space, ideographic space, line separator.
  EXPECT_EQ(chunk_text("  один\t\tдва\r\n три\xC2\xA0"
                       "four\xE3\x80\x80"
                       "five\xE2\x80\xA8six  "),
            std::vector<std::string>{"один два три four five six"});
  EXPECT_TRUE(chunk_text(" \n\t ").empty());
  // A lone word of 1200... is just one chunk; 1201 words without marks split
  // 1200 + 1.
  EXPECT_EQ(chunk_text(words(1200)).size(), 1u);
  EXPECT_EQ(chunk_text(words(1201)).size(), 2u);
}

class InputLoaderTest : public ::testing::Test {
 protected:
  ~InputLoaderTest() override { testing::clear_faults(); }

  fs::path input() const { return dir_.path() / "input"; }
  fs::path dialogs() const { return dir_.path() / "data" / "dialogs"; }
  void drop(const std::string& name, const std::string& content) const {
    dir_.write_file("input/" + name, content);
  }
  void run(uint64_t max_file_size = 0) {
    load_input_files(InputLoaderOptions{input().string(), max_file_size}, index_);
  }
  // The dialog text a chunk gives, with the created_at found in `text`.
  static std::string expected_dialog(const std::string& text, const std::string& chunk,
                                     const std::string& name_part) {
    const size_t end = text.find(',');
    return text.substr(0, end) + R"(, "messages": [{"content": ")" + chunk +
           R"(", "role": "user"}, {"content": ")" + input_acknowledgement(name_part) +
           R"(", "role": "assistant"}], "turn_count": 1})";
  }

  TempDir dir_;
  DialogIndex index_{(dir_.path() / "data" / "dialogs").string()};
};

TEST_F(InputLoaderTest, AFileBecomesADialogAndAnEntryAndIsDeleted) {
  drop("notes-agent_3.txt", "Hello world.\n");
  const uint64_t before = wall_clock_unix_seconds();
  run();
  EXPECT_TRUE(names_in(input()).empty());
  // FNV-1a 64 of {"content": "Hello world.", "role": "user"} 1F.
  ASSERT_EQ(names_in(dialogs()), std::vector<std::string>{"273cbbeeaedb5762-agent_3.json"});
  const std::string text = read_file(dialogs() / "273cbbeeaedb5762-agent_3.json");
  EXPECT_EQ(text, expected_dialog(text, "Hello world.", "notes"));
  const auto entry = index_.find(0x273cbbeeaedb5762, 3);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, dialogs().string() + "/273cbbeeaedb5762-agent_3.json");
  EXPECT_EQ(entry->turn_count, 1u);
  EXPECT_EQ(entry->agent_id, 3u);
  EXPECT_GE(entry->created_at, before);
  EXPECT_EQ(text,
            "{\"created_at\": " + std::to_string(entry->created_at) + text.substr(text.find(',')));
}

TEST_F(InputLoaderTest, WhichFilesAreLoadedLeftOrSetAside) {
  struct Row {
    const char* name;
    std::string content;
    const char* afterwards;  // name in ./input after the pass, or "" when gone
  };
  const std::string oversized(101, 'x');
  const std::vector<Row> rows = {
      {"notes.txt", "Some text.", "notes.txt"},  // no agent
      {"a-agent_0.txt", "Some text.", "a-agent_0.txt"},
      {"a-agent_4096.txt", "Some text.", "a-agent_4096.txt"},
      {"a-agent_x.txt", "Some text.", "a-agent_x.txt"},
      {"a-agent_1-agent_2.txt", "Some text.", "a-agent_1-agent_2.txt"},
      {"A-agent_1.TXT", "Some text.", "A-agent_1.TXT"},
      {"old-agent_1-error.txt", "Some text.", "old-agent_1-error.txt"},  // set aside before
      {"a-agent_+5.txt", "Plus five.", ""},                              // accepted, agent 5
      {"blank-agent_1.txt", " \n\t\r\n ", ""},                           // deleted, no dialog
      {"bad-agent_1.txt", "caf\xE9 au lait", "bad-agent_1-error.txt"},   // Latin-1
      {"big-agent_1.txt", oversized, "big-agent_1-error.txt"},           // over 100 bytes
      {"edge-agent_2.txt", std::string(99, 'y') + ".", ""},              // exactly 100 bytes
  };
  for (const Row& row : rows) drop(row.name, row.content);
  drop("big-agent_1-error.txt", "an earlier one");      // replaced
  fs::create_directories(input() / "dir-agent_1.txt");  // not a regular file
  run(100);

  std::vector<std::string> expected{"big-agent_1-error.txt", "dir-agent_1.txt"};
  for (const Row& row : rows) {
    if (*row.afterwards != '\0' && std::string(row.afterwards) != "big-agent_1-error.txt") {
      expected.push_back(row.afterwards);
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(input()), expected);
  EXPECT_EQ(read_file(input() / "big-agent_1-error.txt"), oversized);
  EXPECT_EQ(read_file(input() / "bad-agent_1-error.txt"), "caf\xE9 au lait");

  // Two dialogs: "Plus five." for agent 5 and the 100-byte file for agent 2.
  const std::vector<std::string> written = names_in(dialogs());
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const std::string& n) { return n.ends_with("-agent_5.json"); }),
            1);
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const std::string& n) { return n.ends_with("-agent_2.json"); }),
            1);
  EXPECT_EQ(index_.size(), 2u);

  // A second pass changes nothing: set-aside and unmatched files stay.
  run(100);
  EXPECT_EQ(names_in(input()), expected);
  EXPECT_EQ(names_in(dialogs()), written);
}

TEST_F(InputLoaderTest, ALongFileBecomesOneDialogPerChunk) {
  drop("book-agent_7.txt", words(2500));
  run();
  EXPECT_TRUE(names_in(input()).empty());
  const std::vector<std::string> written = names_in(dialogs());
  ASSERT_EQ(written.size(), 3u);
  std::vector<size_t> sizes;
  for (const std::string& name : written) {
    JsonParseResult dialog = json_parser::parse(read_file(dialogs() / name));
    ASSERT_TRUE(dialog.is_ok()) << name;
    const JsonValue& messages = *dialog.value().get("messages");
    ASSERT_EQ(messages.size(), 2u);
    const std::string chunk(*messages.elements()[0].get("content")->as_string());
    EXPECT_EQ(messages.elements()[1].get("content")->as_string(), input_acknowledgement("book"));
    // The name is the hash of the user message alone.
    EXPECT_EQ(name, dialog_file_name(dialog_hash(messages.elements().first(1)), 7));
    EXPECT_TRUE(index_.find(dialog_hash(messages.elements()), 7));
    sizes.push_back(word_count(chunk));
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 1200, 1200}));
}

TEST_F(InputLoaderTest, TheSameTextDroppedTwiceRewritesTheSameFiles) {
  drop("a-agent_1.txt", "Same text.");
  run();
  const std::vector<std::string> first = names_in(dialogs());
  drop("b-agent_1.txt", "Same   text.");  // same words, other spacing and name
  run();
  EXPECT_EQ(names_in(dialogs()), first);
  const std::string text = read_file(dialogs() / first[0]);
  EXPECT_EQ(text, expected_dialog(text, "Same text.", "b"));
}

TEST_F(InputLoaderTest, FilesAreHandledInNameOrderAndAFailedWriteKeepsTheInput) {
  // Writes: a's chunk (skipped), b's first chunk (skipped), b's second
  // fails half-way. a is done; b stays with its first chunk on disk; c
  // goes on.
  drop("a-agent_1.txt", "Alpha.");
  drop("b-agent_1.txt", words(1300));
  drop("c-agent_1.txt", "Gamma.");
  testing::fail_write(".tmp", 2, 10);
  run();
  EXPECT_EQ(names_in(input()), std::vector<std::string>{"b-agent_1.txt"});
  EXPECT_EQ(names_in(dialogs()).size(), 3u);  // a, b's first chunk, c
  EXPECT_EQ(index_.size(), 3u);
  // No temporary file is left among the dialogs.
  for (const std::string& name : names_in(dialogs())) EXPECT_TRUE(name.ends_with(".json"));
  // The next pass writes both chunks of b (the first again, same name).
  run();
  EXPECT_TRUE(names_in(input()).empty());
  EXPECT_EQ(names_in(dialogs()).size(), 4u);
}

TEST_F(InputLoaderTest, AnInputIsDeletedOnlyOnceItsChunksReachedStableStorage) {
  drop("a-agent_1.txt", "Alpha.");
  testing::fail_sync(".tmp");
  run();
  EXPECT_EQ(names_in(input()), std::vector<std::string>{"a-agent_1.txt"});
  EXPECT_TRUE(names_in(dialogs()).empty());
  EXPECT_EQ(index_.size(), 0u);
  testing::clear_faults();
  run();
  EXPECT_TRUE(names_in(input()).empty());
  EXPECT_EQ(names_in(dialogs()).size(), 1u);
}

TEST_F(InputLoaderTest, AMissingInputDirectoryIsNoError) {
  run();
  EXPECT_FALSE(fs::exists(input()));
  EXPECT_FALSE(fs::exists(dialogs()));
}

// The auto-scheduler's call works on ./input, ./data/dialogs and
// MAX_INPUT_FILE_SIZE.
TEST(LoadInputFiles, TheProcessWidePassUsesTheWorkingDirectoryAndTheLimit) {
  TempDir dir;
  testing::ScopedChdir chdir(dir.path());
  dir.write_file("input/small-agent_2.txt", "Small.");
  dir.write_file("input/large-agent_2.txt", "Larger than ten bytes.");
  MAX_INPUT_FILE_SIZE.store(10);
  load_input_files();
  MAX_INPUT_FILE_SIZE.store(0);
  EXPECT_EQ(names_in(dir.path() / "input"), std::vector<std::string>{"large-agent_2-error.txt"});
  const std::vector<std::string> written = names_in(dir.path() / "data" / "dialogs");
  ASSERT_EQ(written.size(), 1u);
  const auto entry = dialog_index().find(std::stoull(written[0], nullptr, 16), 2);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, "./data/dialogs/" + written[0]);
}

}  // namespace
}  // namespace larkspire
