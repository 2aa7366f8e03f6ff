// The transfer seam: which transfer an instruction gets and what that
// transfer is made of, and the HTTP transfer fetching through the seam.

#include "download/transfer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/download.h"
#include "download/xdcc.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace ferrovane::download {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpResponse;
using testing::FakeHttpServer;

ParsedInstruction Single() {
  ParsedInstruction in;
  in.Mode = "single";
  in.VideoURL = "http://127.0.0.1:1/v.mkv";
  in.ExpectedSize = 5000;
  in.Output.FilenameVideo = "a.mkv";
  return in;
}

ParsedInstruction Xdcc() {
  ParsedInstruction in;
  in.Mode = "xdcc";
  in.ExpectedSize = 5000;  // sent, but an XDCC download learns its size from the offer
  in.Output.FilenameVideo = "a.mkv";
  in.IRC = IRCInstruction{.Host = "127.0.0.1", .Port = 6667, .TLS = true, .Channel = "#c", .Bot = "bot",
                          .Package = 7, .Filename = "a.mkv", .Network = "ircs://other:1",
                          .PrerequisiteChannels = {"#p", "#c"}};
  return in;
}

TEST(TransferForTest, SingleGetsTheHTTPTransferOfItsURLAndSize) {
  auto client = std::make_shared<base::HttpClient>();
  auto got = TransferFor(Single(), {.http = client, .irc_nick = "ignored"});
  ASSERT_TRUE(got) << got.error().Message();
  const auto* http = dynamic_cast<const HTTPTransfer*>(got->get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->URL(), "http://127.0.0.1:1/v.mkv");
  EXPECT_EQ(http->Client(), client);
  EXPECT_EQ(http->ExpectedSize(), 5000);
}

TEST(TransferForTest, XdccGetsTheIRCTransferOfItsTargetWithTheNickAndNoSize) {
  auto got = TransferFor(Xdcc(), {.http = nullptr, .irc_nick = " nick1\n"});
  ASSERT_TRUE(got) << got.error().Message();
  const auto* xdcc = dynamic_cast<const XDCCTransfer*>(got->get());
  ASSERT_NE(xdcc, nullptr);
  EXPECT_EQ(xdcc->ExpectedSize(), 0) << "the offer tells the size";
  const XDCCOptions& o = xdcc->Options();
  EXPECT_EQ(o.Nick, "nick1") << "the local nick is trimmed where it enters";
  EXPECT_EQ(o.IRC, *Xdcc().IRC) << "the target as the instruction has it, not copied field by field";
  // The transfer's own defaults apply.
  EXPECT_EQ(o.HandshakeTimeout, 0ns);
  EXPECT_EQ(o.OfferTimeout, 0ns);
  EXPECT_EQ(o.DCCDialTimeout, 0ns);
  EXPECT_EQ(o.CAFile, "");
}

// The mode is checked once, when the instruction is parsed: the seam takes
// it as the parser leaves it and refuses anything else.
TEST(TransferForTest, AnyOtherModeIsRefused) {
  for (const char* mode : {"ftp", "", " single ", "XDCC"}) {
    SCOPED_TRACE(mode);
    ParsedInstruction in = Single();
    in.Mode = mode;
    auto got = TransferFor(in, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), std::string("unsupported_mode: ") + mode);
  }
}

// A destination named by a path alone: rooted in the nearest folder on the
// path that is there (through a link, as the caller named it), the folders
// still missing left to the transfer's own folder step, nothing made before.
TEST(DestinationTest, AtRootsAPathInItsNearestFolderAndMakesNothing) {
  struct Case {
    std::string name;
    std::string path;  // below the test's folder
    std::string root;  // likewise, "" for the folder itself
    std::string rel;
    std::string made;  // MakeFolder's error, "" for none
  };
  const std::vector<Case> cases = {
      {"an existing folder", "have/a.mkv", "have", "a.mkv", ""},
      {"missing folders", "have/new/deeper/a.mkv", "have", "new/deeper/a.mkv", ""},
      {"every folder missing below the test's", "new/a.mkv", "", "new/a.mkv", ""},
      {"a link to a folder on the way", "link/new/a.mkv", "link", "new/a.mkv", ""},
      {"a file in the way", "file/new/a.mkv", "", "file/new/a.mkv", "mkdir {}/file: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string top = dir.path().string();
    std::filesystem::create_directories(dir / "have");
    std::filesystem::create_directory_symlink(dir / "have", dir / "link");
    testing::WriteFile(dir / "file", "x");
    const auto before = std::distance(std::filesystem::recursive_directory_iterator(dir.path()),
                                      std::filesystem::recursive_directory_iterator());

    base::Result<Destination> dest = Destination::At(top + "/" + c.path);

    ASSERT_TRUE(dest) << dest.error().Message();
    EXPECT_EQ(dest->root->Path(), c.root.empty() ? top : top + "/" + c.root);
    EXPECT_EQ(dest->rel, c.rel);
    EXPECT_EQ(dest->final_path, top + "/" + c.path);
    EXPECT_EQ(dest->Name(), "a.mkv");
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()),
                            std::filesystem::recursive_directory_iterator()),
              before)
        << "something was made before the folder step";

    base::Result<base::Dir> folder = dest->MakeFolder();
    if (!c.made.empty()) {
      ASSERT_FALSE(folder);
      EXPECT_EQ(folder.error().Message(), fmt::format(fmt::runtime(c.made), top));
      continue;
    }
    ASSERT_TRUE(folder) << folder.error().Message();
    ASSERT_TRUE(folder->ReplaceOwnFile(dest->Name(), "x", 0644));
    EXPECT_EQ(testing::ReadFile(dest->final_path), "x");
  }
}

TEST(HTTPTransferTest, FetchesIntoThePlansPathCountingAndUnderTheLimit) {
  testing::TempDir dir;
  const std::string body(100 * 1024, 'x');
  FakeHttpResponse answer;
  answer.body = body;
  FakeHttpServer server(FakeHttpServer::Sequence({answer}));
  testing::FakeClock clock;  // moves only when the limiter sleeps
  const HTTPTransfer transfer(nullptr, server.BaseUrl() + "/v", 0,
                              TransferOptions{.limiter_clock = {clock.NowFunc(), clock.SleepFunc()}});
  const std::string final_path = (dir / "sub" / "a.mkv").string();
  const Destination dest{.root = std::make_shared<const base::Dir>(base::Dir::Open(dir.path().string()).value()),
                         .rel = "sub/a.mkv",
                         .final_path = final_path};
  auto progress = NewProgress(0);

  Outcome out = transfer.Fetch(base::Context::Background(), dest, progress, base::RateLimit::BytesPerSecond(32 * 1024));
  ASSERT_TRUE(out.result) << out.result.error().Message();
  EXPECT_EQ(out.result->FilePath, final_path);
  EXPECT_EQ(out.result->Bytes, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(out.progress, progress);
  EXPECT_EQ(progress->Downloaded(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(testing::ReadFile(final_path), body);
  // 100 KiB at 32 KiB/s with a full first second: 68 KiB to wait for.
  EXPECT_NEAR(std::chrono::duration<double>(clock.Elapsed()).count(), 68.0 / 32.0, 0.05);
  // Waited out in sleeps of 10 ms of the rate, not one per byte allowed.
  EXPECT_LE(clock.sleeps.size(), 214u);
}

}  // namespace
}  // namespace ferrovane::download
