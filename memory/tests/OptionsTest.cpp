// Option letters: what each string does to the settings, the message for an
// unsupported character, and the order of the three sources.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/AllocatorInternal.h"
#include "memory/Options.h"

namespace {

// Global because the message hook is a plain function pointer and carries no context of its own.
std::vector<std::string> sMessages;

// The separators keep the borders between the four pieces visible, so a test also notices text
// that moved from one piece to another.
void CaptureMessage(const char* a, const char* b, const char* c, const char* d) {
  sMessages.push_back(std::string(a) + "|" + b + "|" + c + "|" + d);
}

// Routes the allocator's messages into sMessages while it lives.
class Options : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = _malloc_message;
    _malloc_message = CaptureMessage;
    sMessages.clear();
  }
  void TearDown() override { _malloc_message = saved_; }

  // Takes the settings by value, so each call starts from the defaults, 256 dirty pages and one
  // arena slot, unless the test passes its own.
  static malloc_settings Apply(const char* text, malloc_settings s = malloc_settings()) {
    apply_malloc_options(&s, text);
    return s;
  }

 private:
  decltype(_malloc_message) saved_;
};

const char kUnsupportedX[] = "<jemalloc>|: (malloc) Unsupported character in malloc options: '|X|'\n";

}  // namespace

// A number before a letter repeats it. N and n move the arena shift up and down, so 3Nn gives 2^2
// = 4 slots; the shift stops at 0 and at 18, 2^18 = 262144. F and f double and halve the dirty
// limit: 9f takes 256 down to 0, and the F after it gives 1.
TEST_F(Options, LettersAndRepetitionCounts) {
  struct Case {
    const char* text;
    bool abort;
    bool print;
    size_t dirty;
    size_t slots;
  } cases[] = {
      {"", false, false, 256, 1},
      {"3N", false, false, 256, 8},
      {"NNN", false, false, 256, 8},
      {"3Nn", false, false, 256, 4},
      {"2n", false, false, 256, 1},
      {"18N", false, false, 256, 262144},
      {"19N", false, false, 256, 262144},
      {"40N", false, false, 256, 262144},
      {"ff", false, false, 64, 1},
      {"3F", false, false, 2048, 1},
      {"9fF", false, false, 1, 1},  // 0 doubles to 1
      {"AP", true, true, 256, 1},
      {"APap", false, false, 256, 1},
      {"0A", false, false, 256, 1},
      {"Bb2B", false, false, 256, 1},
      {"A12", true, false, 256, 1},  // trailing digits repeat nothing
      {"10P1p", false, false, 256, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    malloc_settings s = Apply(c.text);
    EXPECT_EQ(s.abort_on_error, c.abort);
    EXPECT_EQ(s.print_stats_on_exit, c.print);
    EXPECT_EQ(s.max_dirty_pages, c.dirty);
    EXPECT_EQ(arena_slot_count(s.arena_shift), c.slots);
  }
  // Every letter in the table is accepted, B and b included, although those two change none of the
  // settings compared here.
  EXPECT_TRUE(sMessages.empty());
}

TEST_F(Options, DoublingThatWouldWrapLeavesTheLimit) {
  malloc_settings top;
  // The highest bit of a 32-bit size_t, so another doubling would wrap to 0.
  top.max_dirty_pages = size_t(1) << 31;
  EXPECT_EQ(Apply("F", top).max_dirty_pages, size_t(1) << 31);
  // Starting from 256 = 2^8, 23 doublings reach 2^31 and the remaining repetitions change nothing.
  // Halving has no such stop and ends at 0.
  EXPECT_EQ(Apply("4000000000F").max_dirty_pages, size_t(1) << 31);
  EXPECT_EQ(Apply("4000000000f").max_dirty_pages, 0u);
}

TEST_F(Options, UnsupportedCharacterIsReportedOncePerRepetition) {
  // The unsupported letter is skipped, and the letters on both sides of it still apply.
  malloc_settings s = Apply("AXP");
  EXPECT_TRUE(s.abort_on_error);
  EXPECT_TRUE(s.print_stats_on_exit);
  EXPECT_EQ(sMessages, std::vector<std::string>{kUnsupportedX});

  sMessages.clear();
  // 3X reports three times and 0X not at all, which makes three messages.
  Apply("3X0X");
  EXPECT_EQ(sMessages, std::vector<std::string>(3, kUnsupportedX));
}

TEST_F(Options, SourcesApplyInOrderLinkThenEnvironmentThenProgram) {
  char directory[] = "/tmp/malloc_conf_XXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  std::string link = std::string(directory) + "/malloc.conf";
  // The options are the text of the link's target, so no file of that name has to exist.
  ASSERT_EQ(symlink("A3N", link.c_str()), 0);
  const char* savedLink = malloc_conf_link;
  const char* savedProgram = _malloc_options;
  // Points into `link`, so the saved pointer must be put back before that string goes away.
  malloc_conf_link = link.c_str();

  struct Case {
    const char* environment;  // null: unset
    const char* program;
    bool abort;
    bool print;
    int shift;
  } cases[] = {
      {nullptr, "", true, false, 3},
      {"a", "", false, false, 3},
      {"aN", "P", false, true, 4},
      {"P", "p", true, false, 3},
      {nullptr, nullptr, true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.environment ? c.environment : "(unset)");
    // The variable outlives a loop pass, so a case without one has to remove it explicitly.
    if (c.environment) setenv("MALLOC_OPTIONS", c.environment, 1);
    else unsetenv("MALLOC_OPTIONS");
    _malloc_options = c.program;
    malloc_settings s;
    read_malloc_options(&s);
    EXPECT_EQ(s.abort_on_error, c.abort);
    EXPECT_EQ(s.print_stats_on_exit, c.print);
    EXPECT_EQ(s.arena_shift, c.shift);
  }

  // No link at all gives no options.
  unsetenv("MALLOC_OPTIONS");
  _malloc_options = "";
  malloc_conf_link = "/nonexistent/malloc.conf";
  malloc_settings none;
  read_malloc_options(&none);
  EXPECT_FALSE(none.abort_on_error);
  EXPECT_EQ(none.arena_shift, 0);

  malloc_conf_link = savedLink;
  _malloc_options = savedProgram;
  unlink(link.c_str());
  rmdir(directory);
  // Covers the missing link too: it is passed over without a message.
  EXPECT_TRUE(sMessages.empty());
}
