#include "observe/logwriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "observe/state.h"

namespace ferrovane::observe {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct SplitCase {
  const char* name;
  std::string in;
  std::vector<std::string> want;
};

TEST(LogWriterTest, SplitsOnLineFeedsTrimsAndDropsBlankLines) {
  const SplitCase cases[] = {
      {"empty", "", {}},
      {"line feed alone", "\n", {}},
      {"one line with final line feed", "one\n", {"one"}},
      {"one line without line feed", "one", {"one"}},
      {"empty line between", "a\n\nb\n", {"a", "b"}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"blank lines only", "  \n\t\n\xC2\xA0\n", {}},
      {"indentation lost", "first\n    second\n\tthird", {"first", "second", "third"}},
      {"leading line feed", "\nafter", {"after"}},
      {"lone cr is not a line break", "a\rb\n", {"a\rb"}},
      {"line separator is not a line break", "a\xE2\x80\xA8" "b", {"a\xE2\x80\xA8" "b"}},
      {"invalid bytes kept", "\xFF\xFE\n", {"\xFF\xFE"}},
  };
  for (const SplitCase& c : cases) {
    State state("", "", "", 50);
    LogWriter w{&state};
    EXPECT_EQ(w.Write(c.in), c.in.size()) << c.name;
    EXPECT_EQ(state.Snapshot().Logs, c.want) << c.name;
  }
}

TEST(LogWriterTest, WithoutAStoreSwallowsEverything) {
  LogWriter w;
  EXPECT_EQ(w.Write("some text\nmore\n"), 15u);
  EXPECT_EQ(w.Write(""), 0u);
}

class LogTeeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view block) {
      order_.push_back("stderr");
      written_ += block;
    });
    base::SetLogTee([this](std::string_view block) {
      order_.push_back("tee");
      LogWriter{&state_}(block);
    });
  }
  void TearDown() override {
    base::SetLogTee({});
    base::SetLogSink({});
  }

  State state_{"", "", "", 200};
  std::vector<std::string> order_;
  std::string written_;
};

constexpr const char* kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";

TEST_F(LogTeeTest, AMultiLineMessageBecomesOneEntryPerLine) {
  base::Log("first line\n    second indented\nthird");
  EXPECT_THAT(order_, ElementsAre("stderr", "tee"));
  // Standard error keeps the block whole, indentation included.
  EXPECT_THAT(written_, MatchesRegex(std::string(kPrefix) + " first line\n    second indented\nthird\n"));
  EXPECT_THAT(state_.Snapshot().Logs, ElementsAre(MatchesRegex(std::string(kPrefix) + " first line"),
                                                  "second indented", "third"));
}

TEST_F(LogTeeTest, AMessageWithAnEmptyFirstLineLeavesTheTimeAlone) {
  base::Logf("\nafter {}\n\n", 42);
  EXPECT_THAT(state_.Snapshot().Logs, ElementsAre(MatchesRegex(kPrefix), "after 42"));
}

TEST(NopObserverTest, AcceptsEverythingAndIsShared) {
  Observer& o = *NopObserver::Shared();
  o.DownloadFinished("", DownloadEnd::kFinished);
  o.DownloadProgress(" ", -1, -1, -1.0, std::chrono::nanoseconds::max());
  o.DownloadStarted("");
  o.Error(std::nullopt);
  o.Error(base::Error("x"));
  o.JobCleared();
  o.JobLeased("", "");
  o.Poll(false, base::Time(), std::nullopt);
  EXPECT_EQ(NopObserver::Shared().get(), NopObserver::Shared().get());
}

}  // namespace
}  // namespace ferrovane::observe
