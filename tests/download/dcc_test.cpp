#include "download/dcc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/platform.h"
#include "support/cancel_after.h"
#include "support/dcc_preamble.h"
#include "support/loopback.h"

namespace ferrovane::download {
namespace {

std::string Ctcp(std::string_view text) { return ":bot!b@127.0.0.1 PRIVMSG me :\x01" + std::string(text) + "\x01"; }

struct ParseCase {
  const char* name;
  std::string line;
  std::string error;  // empty: accepted
  std::string filename = "";
  std::array<std::uint8_t, 4> ip = {};
  std::int64_t port = 0;
  std::int64_t size = 0;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseDCCSendLineTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDCCSendLineTest, ErrorsAndAcceptedForms) {
  const ParseCase& c = GetParam();
  auto offer = parseDCCSendLine(c.line);
  if (!c.error.empty()) {
    ASSERT_FALSE(offer) << "accepted: " << offer->Filename;
    EXPECT_EQ(offer.error().Message(), c.error);
    EXPECT_FALSE(offer.error().Cause());
    return;
  }
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->Filename, c.filename);
  EXPECT_EQ(offer->IP, c.ip);
  EXPECT_EQ(offer->Port, c.port);
  EXPECT_EQ(offer->Size, c.size);
}

const std::array<std::uint8_t, 4> kLocal = {127, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDCCSendLineTest,
    ::testing::Values(
        ParseCase{"NoCtcp", ":bot PRIVMSG me :DCC SEND a 1 2 3", "no_ctcp"},
        ParseCase{"SingleCtcpByte", ":bot PRIVMSG me :\x01" "DCC SEND a 2130706433 5000 1", "no_ctcp"},
        ParseCase{"LowerCase", Ctcp("dcc send a 2130706433 5000 1"), "not_dcc_send"},
        ParseCase{"TooShort", Ctcp("DCC SEN"), "not_dcc_send"},
        ParseCase{"OtherCtcp", Ctcp("VERSION"), "not_dcc_send"},
        ParseCase{"JustDccSend", Ctcp("DCC SEND"), "dcc_send_empty"},
        ParseCase{"DccSendAndBlanks", Ctcp("  DCC SEND   "), "dcc_send_empty"},
        ParseCase{"UnclosedQuote", Ctcp("DCC SEND \"my file.bin 2130706433 5000 1"), "bad_quote"},
        ParseCase{"NameOnly", Ctcp("DCC SEND file.bin"), "bad_dcc"},
        // A tab does not end an unquoted name: the fields run short.
        ParseCase{"TabIsNoBlank", Ctcp("DCC SEND file.bin\t2130706433 5000 1"), "bad_fields"},
        ParseCase{"TwoFields", Ctcp("DCC SEND file.bin 2130706433 5000"), "bad_fields"},
        // Invalid UTF-8 is no white space, even when it would decode to a blank.
        ParseCase{"OverlongBlankIsNoSeparator", Ctcp("DCC SEND f 2130706433\xC0\xA0" "5000 1"), "bad_fields"},
        ParseCase{"OutOfRangeBlankIsNoSeparator", Ctcp("DCC SEND f 2130706433\xF8\x82\x80\x80" "5000 1"),
                  "bad_fields"},
        ParseCase{"QuotedTwoFields", Ctcp("DCC SEND \"a b\" 2130706433 5000"), "bad_fields"},
        ParseCase{"DottedPartAbove255", Ctcp("DCC SEND f 1.2.3.256 5000 1"), "bad_ip"},
        ParseCase{"DottedLeadingZero", Ctcp("DCC SEND f 1.2.3.04 5000 1"), "bad_ip"},
        ParseCase{"DottedNotAnAddress", Ctcp("DCC SEND f a.b.c.d 5000 1"), "bad_ip"},
        ParseCase{"TwoDotsReadAsNumber", Ctcp("DCC SEND f 1.2.3 5000 1"), "parsing \"1.2.3\": invalid syntax"},
        ParseCase{"NumberAbove32Bits", Ctcp("DCC SEND f 4294967296 5000 1"),
                  "parsing \"4294967296\": value out of range"},
        ParseCase{"SignedNumber", Ctcp("DCC SEND f +2130706433 5000 1"), "parsing \"+2130706433\": invalid syntax"},
        ParseCase{"PortNotANumber", Ctcp("DCC SEND f 2130706433 50x 1"), "parsing \"50x\": invalid syntax"},
        ParseCase{"PortOutOfInt64", Ctcp("DCC SEND f 2130706433 99999999999999999999 1"),
                  "parsing \"99999999999999999999\": value out of range"},
        // Offers no connect could use are refused like malformed ones.
        ParseCase{"PortZero", Ctcp("DCC SEND f 2130706433 0 1"), "bad_port"},
        ParseCase{"PortAbove65535", Ctcp("DCC SEND f 2130706433 65536 1"), "bad_port"},
        ParseCase{"PortNegative", Ctcp("DCC SEND f 2130706433 -21 1"), "bad_port"},
        ParseCase{"AddressZero", Ctcp("DCC SEND f 0 5000 1"), "unusable_ip"},
        ParseCase{"AddressZeroDotted", Ctcp("DCC SEND f 0.0.0.0 5000 1"), "unusable_ip"},
        ParseCase{"Broadcast", Ctcp("DCC SEND f 4294967295 5000 1"), "unusable_ip"},
        ParseCase{"Multicast", Ctcp("DCC SEND f 224.0.0.1 5000 1"), "unusable_ip"},
        ParseCase{"MulticastTop", Ctcp("DCC SEND f 239.255.255.255 5000 1"), "unusable_ip"},

        ParseCase{"Plain", Ctcp("DCC SEND file.bin 2130706433 5000 1000"), "", "file.bin", kLocal, 5000, 1000},
        ParseCase{"QuotedWithBlanks", Ctcp("DCC SEND \"my file (1).bin\" 127.0.0.1 5000 1000"), "",
                  "my file (1).bin", kLocal, 5000, 1000},
        ParseCase{"QuotedEmpty", Ctcp("DCC SEND \"\" 127.0.0.1 5000 7"), "", "", kLocal, 5000, 7},
        ParseCase{"FourthFieldIgnored", Ctcp("DCC SEND f 127.0.0.1 5000 1000 12345"), "", "f", kLocal, 5000, 1000},
        ParseCase{"SizeNotANumber", Ctcp("DCC SEND f 127.0.0.1 5000 big"), "", "f", kLocal, 5000, 0},
        ParseCase{"SizeAbove64Bits", Ctcp("DCC SEND f 127.0.0.1 5000 99999999999999999999"), "", "f", kLocal, 5000, 0},
        ParseCase{"SizeBeyond4GiB", Ctcp("DCC SEND f 127.0.0.1 5000 5000000000"), "", "f", kLocal, 5000, 5000000000},
        ParseCase{"SignedPort", Ctcp("DCC SEND f 127.0.0.1 +5000 1"), "", "f", kLocal, 5000, 1},
        ParseCase{"RunsOfWhiteSpace", Ctcp("  DCC SEND   f   127.0.0.1 \t 5000\t\t9  "), "", "f", kLocal, 5000, 9},
        ParseCase{"NoBlankAfterSend", Ctcp("DCC SENDf 10.1.2.3 2 3"), "", "f", {10, 1, 2, 3}, 2, 3},
        ParseCase{"DecimalAddress", Ctcp("DCC SEND f 3232235777 5000 1"), "", "f", {192, 168, 1, 1}, 5000, 1},
        ParseCase{"MappedAddress", Ctcp("DCC SEND f ::ffff:127.0.0.1 5000 1"), "", "f", kLocal, 5000, 1},
        ParseCase{"TextAroundTheCtcp", ":bot PRIVMSG me :x\x01" "DCC SEND f 127.0.0.1 5000 1\x01y", "", "f", kLocal,
                  5000, 1}),
    [](const ::testing::TestParamInfo<ParseCase>& param_info) { return std::string(param_info.param.name); });

TEST(ParseDCCIPTest, Forms) {
  using IP = std::array<std::uint8_t, 4>;
  EXPECT_EQ(parseDCCIP("127.0.0.1").value(), (IP{127, 0, 0, 1}));
  EXPECT_EQ(parseDCCIP(" 10.0.0.255 ").value(), (IP{10, 0, 0, 255}));
  EXPECT_EQ(parseDCCIP("2130706433").value(), (IP{127, 0, 0, 1}));
  EXPECT_EQ(parseDCCIP("16909060").value(), (IP{1, 2, 3, 4}));
  EXPECT_EQ(parseDCCIP("4294967295").value(), (IP{255, 255, 255, 255}));
  EXPECT_EQ(parseDCCIP("0").value(), (IP{0, 0, 0, 0}));
  EXPECT_EQ(parseDCCIP("::ffff:1.2.3.4").value(), (IP{1, 2, 3, 4}));
  EXPECT_EQ(parseDCCIP("01.2.3.4").error().Message(), "bad_ip");
  EXPECT_EQ(parseDCCIP("::1.2.3.4").error().Message(), "bad_ip");  // compatible, not mapped
  EXPECT_EQ(parseDCCIP("1.2.3.4.5").error().Message(), "parsing \"1.2.3.4.5\": invalid syntax");
  EXPECT_EQ(parseDCCIP("-1").error().Message(), "parsing \"-1\": invalid syntax");
}

// A discarding sink for receives too large for the disk.
class Discard final : public Writer {
 public:
  base::Result<std::size_t> Write(std::span<const char> bytes) override { return bytes.size(); }
};

// A sink that keeps what the receive writes; `then` runs after each write
// with the total so far, before the receive acknowledges it.
class Recorder final : public Writer {
 public:
  std::string bytes;
  std::function<void(std::int64_t total)> then;
  base::Result<std::size_t> Write(std::span<const char> b) override {
    bytes.append(b.data(), b.size());
    if (then) then(static_cast<std::int64_t>(bytes.size()));
    return b.size();
  }
};

dccOffer LocalOffer(std::uint16_t port, std::int64_t size, std::string name = "file.bin") {
  return dccOffer{std::move(name), {127, 0, 0, 1}, port, size};
}

class DccDownloadTest : public ::testing::Test {
 protected:
  static constexpr const char* kName = "file.bin";
  testing::TempDir dir_;
  base::Dir folder_ = base::Dir::Open(dir_.path().string()).value();
  std::string dest_ = (dir_ / kName).string();
  std::string part_ = dest_ + ".part";
  std::string meta_ = dest_ + ".part.meta.json";
  base::Ctx ctx_ = base::Context::Background();
};

TEST_F(DccDownloadTest, WritesTheFileAndAcknowledgesEveryRunningTotal) {
  // The sender waits for each chunk's acknowledgement before the next, so
  // every chunk boundary is a total the receiver must have acknowledged.
  const std::vector<std::size_t> chunks = {1, 100, 32768, 5000, 40000};
  std::int64_t size = 0;
  std::vector<std::uint32_t> boundaries;
  for (auto c : chunks) boundaries.push_back(static_cast<std::uint32_t>(size += static_cast<std::int64_t>(c)));
  DccSenderOptions options{.size = size};
  options.lockstep_chunks = chunks;
  DccSender sender(options);
  Progress progress(size, Progress::Clock::now());

  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), size), folder_, kName, dest_, progress, 5s, base::RateLimit());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->FilePath, dest_);
  EXPECT_EQ(result->Bytes, size);
  EXPECT_EQ(progress.Downloaded(), size);
  EXPECT_EQ(testing::ReadFile(dest_), DccSender::Content(size));
  EXPECT_FALSE(fs::exists(part_));

  sender.Finish();
  std::vector<std::uint32_t> acks = sender.Acks();
  ASSERT_FALSE(acks.empty());
  EXPECT_TRUE(std::is_sorted(acks.begin(), acks.end()));
  EXPECT_EQ(std::adjacent_find(acks.begin(), acks.end()), acks.end()) << "one acknowledgement per block";
  for (auto b : boundaries) EXPECT_NE(std::find(acks.begin(), acks.end(), b), acks.end()) << b;
  EXPECT_EQ(acks.back(), static_cast<std::uint32_t>(size));
}

struct EndCase {
  const char* name;
  std::int64_t offered;
  std::int64_t sent;
  bool ok;
  std::int64_t kept = -1;  // bytes in the file; -1: all that were sent
};

class DccEndTest : public DccDownloadTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(DccEndTest, TheEndOfTheStreamAgainstTheOfferedSize) {
  const EndCase& c = GetParam();
  const std::int64_t kept = c.kept < 0 ? c.sent : c.kept;
  DccSender sender({.size = c.sent});
  Progress progress(c.offered, {});
  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), c.offered), folder_, kName, dest_, progress, 5s, base::RateLimit());
  EXPECT_EQ(progress.Downloaded(), kept);
  if (c.ok) {
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->Bytes, kept);
    EXPECT_EQ(testing::ReadFile(dest_), DccSender::Content(kept));
    EXPECT_FALSE(fs::exists(part_));
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), "dcc_incomplete");
    EXPECT_FALSE(fs::exists(dest_));
    EXPECT_EQ(testing::ReadFile(part_), DccSender::Content(kept)) << "the partial file keeps what came";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DccEndTest,
                         ::testing::Values(EndCase{"ClosedAtOnceNoSize", 0, 0, true},
                                           EndCase{"ClosedAtOnceWithSize", 10, 0, false},
                                           EndCase{"Exact", 70000, 70000, true},
                                           EndCase{"Short", 70000, 50000, false},
                                           EndCase{"NoSizeGiven", 0, 50000, true},
                                           // The offer ends the file: what comes past it is never read.
                                           EndCase{"MoreThanOffered", 100, 50000, true, 100}),
                         [](const ::testing::TestParamInfo<EndCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(DccDownloadTest, StartsFromZeroAndDropsAnHttpRecordAtOnce) {
  testing::WriteFile(part_, std::string(100000, 'h'));
  testing::WriteFile(meta_, R"({"url":"http://127.0.0.1/file.bin"})");
  DccSender sender({.size = 5000});
  Progress progress(0, {});
  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), 9000), folder_, kName, dest_, progress, 5s, base::RateLimit());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "dcc_incomplete");
  EXPECT_EQ(testing::ReadFile(part_), DccSender::Content(5000)) << "truncated, then written from byte 0";
  EXPECT_FALSE(fs::exists(meta_)) << "an HTTP resume must not append to DCC bytes";
}

// The download folder may be shared: a link planted at the partial file is
// removed, never written through, whatever it points to.
TEST_F(DccDownloadTest, ALinkAtThePartialFileIsRemovedNeverWrittenThrough) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  testing::WriteFile(outside / "theirs", "theirs");
  for (const fs::path& target : {outside / "theirs", outside / "new", outside}) {
    SCOPED_TRACE(target.string());
    fs::create_symlink(target, part_);
    DccSender sender({.size = 5000});
    Progress progress(0, {});
    auto result = dccDownload(ctx_, LocalOffer(sender.Port(), 5000), folder_, kName, dest_, progress, 5s, base::RateLimit());
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest_)));
    EXPECT_EQ(testing::ReadFile(dest_), DccSender::Content(5000));
    EXPECT_EQ(testing::ReadFile(outside / "theirs"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  }
}

// A folder with a file in it at the final path makes the rename fail, for
// root too: the receive fails and the partial file keeps what came.
TEST_F(DccDownloadTest, ARenameIntoPlaceThatFailsIsAFailureNeverASuccess) {
  fs::create_directory(dest_);
  testing::WriteFile(fs::path(dest_) / "theirs", "x");
  DccSender sender({.size = 3000});
  Progress progress(0, {});
  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), 3000), folder_, kName, dest_, progress, 5s, base::RateLimit());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Message().starts_with("rename " + part_ + ": ")) << result.error().Message();
  EXPECT_EQ(testing::ReadFile(part_), DccSender::Content(3000));
  EXPECT_EQ(testing::ReadFile(fs::path(dest_) / "theirs"), "x");
}

// The receive reaches its files through the folder it is given, never by the
// folder's path: a folder moved away before the file comes gets it (and
// loses its HTTP record) where it is now, and a folder made at its old path
// meanwhile, as another agent would, is never touched.
TEST_F(DccDownloadTest, TheFileLandsInTheGivenFolderWhereverItIsNow) {
  const fs::path dl = dir_ / "dl";
  const fs::path moved = dir_ / "moved";
  fs::create_directories(dl);
  testing::WriteFile(dl / "file.bin.part.meta.json", R"({"url":"http://127.0.0.1/file.bin"})");
  const base::Dir folder = base::Dir::Open(dl.string()).value();
  fs::rename(dl, moved);
  fs::create_directories(dl);
  testing::WriteFile(dl / "file.bin.part.meta.json", "theirs");
  DccSender sender({.size = 5000});
  Progress progress(0, {});

  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), 5000), folder, kName, (dl / kName).string(), progress, 5s,
                            base::RateLimit());

  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(result->FilePath, (dl / kName).string());
  EXPECT_EQ(testing::ReadFile(moved / kName), DccSender::Content(5000));
  EXPECT_EQ(std::distance(fs::directory_iterator(moved), fs::directory_iterator()), 1) << "more than the file left";
  EXPECT_EQ(testing::ReadFile(dl / "file.bin.part.meta.json"), "theirs");
  EXPECT_EQ(std::distance(fs::directory_iterator(dl), fs::directory_iterator()), 1);
}

TEST_F(DccDownloadTest, ReplacesAnExistingFinalFile) {
  testing::WriteFile(dest_, "old");
  DccSender sender({.size = 1234});
  Progress progress(0, {});
  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), 1234), folder_, kName, dest_, progress, 5s, base::RateLimit());
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(testing::ReadFile(dest_), DccSender::Content(1234));
}

TEST_F(DccDownloadTest, ARefusedConnectWritesNothing) {
  std::uint16_t port;
  {
    DccSender gone({.size = 0});
    port = gone.Port();
  }
  Progress progress(0, {});
  auto result = dccDownload(ctx_, LocalOffer(port, 10), folder_, kName, dest_, progress, 5s, base::RateLimit());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("connect"), std::string::npos) << result.error().Message();
  EXPECT_FALSE(base::Is(result.error(), base::kCancelled));
  EXPECT_FALSE(fs::exists(part_));
}

TEST_F(DccDownloadTest, TheConnectTimeOutBoundsAHangingConnect) {
  testing::HangingListener listener;
  Progress progress(0, {});
  auto start = std::chrono::steady_clock::now();
  auto result = dccDownload(ctx_, LocalOffer(listener.Port(), 10), folder_, kName, dest_, progress, 200ms, base::RateLimit());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().Message().find("i/o timeout"), std::string::npos) << result.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(fs::exists(part_));
}

TEST_F(DccDownloadTest, TheLimiterHoldsTheReceiveBack) {
  DccSender sender({.size = 15000});
  Progress progress(0, {});
  auto start = std::chrono::steady_clock::now();
  // 10000 bytes at once (the full bucket), the rest at 10000 per second.
  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), 15000), folder_, kName, dest_, progress, 5s, base::RateLimit::BytesPerSecond(10000));
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(testing::ReadFile(dest_), DccSender::Content(15000));
}

// A stop from another thread while the receive waits in a connect, a read
// or the write of an acknowledgement (to a sender that takes none), each
// far inside its own bound.
TEST_F(DccDownloadTest, AStopEndsAWaitingConnectReadOrAcknowledgementAtOnceConcurrent) {
  enum class Wait { kConnect, kRead, kAck };
  for (Wait wait : {Wait::kConnect, Wait::kRead, Wait::kAck}) {
    SCOPED_TRACE(wait == Wait::kConnect ? "connect" : wait == Wait::kRead ? "read" : "acknowledgement");
    std::optional<testing::HangingListener> listener;
    std::optional<DccSender> sender;
    std::uint16_t port;
    std::int64_t size = 100000;
    if (wait == Wait::kConnect) {
      port = listener.emplace().Port();
    } else if (wait == Wait::kRead) {
      DccSenderOptions options{.size = size};
      options.stall_after = 20000;
      port = sender.emplace(options).Port();
    } else {
      size = std::int64_t{1} << 40;
      port = sender.emplace(SenderThatTakesNoAcks(size)).Port();
    }
    auto [ctx, cancel] = base::WithCancel(ctx_);
    Progress progress(0, {});
    std::jthread stopper([&cancel, &progress, wait] {
      // Stop once the receive is surely waiting: the silent sender's bytes
      // are all in; the count of the one that takes no acknowledgement has
      // stood still for a while, its buffers full.
      if (wait == Wait::kRead) {
        while (progress.Downloaded() < 20000) std::this_thread::sleep_for(1ms);
      }
      if (wait == Wait::kAck) {
        for (std::int64_t seen = -1; seen <= 0 || progress.Downloaded() != seen;) {
          seen = progress.Downloaded();
          std::this_thread::sleep_for(100ms);
        }
      }
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto result = dccDownload(ctx, LocalOffer(port, size), folder_, kName, dest_, progress, 30s, base::RateLimit(), {}, 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(base::Is(result.error(), base::kCancelled)) << result.error().Message();
    if (wait == Wait::kConnect) {
      EXPECT_FALSE(fs::exists(part_));
    } else {
      EXPECT_EQ(testing::ReadFile(part_), DccSender::Content(progress.Downloaded()));
      if (wait == Wait::kRead) {
        EXPECT_EQ(progress.Downloaded(), 20000);
      }
      EXPECT_FALSE(fs::exists(dest_));
    }
  }
}

TEST_F(DccDownloadTest, ASilentSenderEndsTheReceiveAsStalledWithThePartialFileKept) {
  DccSenderOptions options{.size = 100000};
  options.stall_after = 20000;
  std::optional<base::TcpKeepAlive> keepalive;
  options.on_accept = [&keepalive](int fd) { keepalive = base::GetTcpKeepAlive(testing::LocalEndOf(fd)); };
  DccSender sender(options);
  Progress progress(0, {});
  auto result = dccDownload(ctx_, LocalOffer(sender.Port(), 100000), folder_, kName, dest_, progress, 5s, base::RateLimit(), {}, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "dcc_stalled");
  EXPECT_FALSE(base::Is(result.error(), base::kCancelled));
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_EQ(testing::ReadFile(part_), DccSender::Content(progress.Downloaded()));
  ASSERT_TRUE(keepalive.has_value()) << "the DCC socket sends no keep-alive probes";
  EXPECT_EQ(keepalive->idle, 15s);
  EXPECT_EQ(keepalive->interval, 15s);
}

// A sender that keeps the connection but takes no acknowledgement: once the
// buffers are full the acknowledgement's write waits, and a wait in which
// the sender takes no byte for the stall limit ends the receive as stalled,
// with the partial file kept. The test's stop after 10 s only bounds it.
TEST_F(DccDownloadTest, ASenderThatTakesNoAcknowledgementEndsTheReceiveAsStalled) {
  const std::int64_t size = std::int64_t{1} << 40;  // far more than goes before the buffers fill
  DccSender sender(SenderThatTakesNoAcks(size));
  Progress progress(0, {});
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::jthread bound = testing::CancelUnlessDoneWithin(cancel, 10s);
  auto start = std::chrono::steady_clock::now();
  auto result = dccDownload(ctx, LocalOffer(sender.Port(), size), folder_, kName, dest_, progress, 5s, base::RateLimit(), {}, 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "dcc_stalled");
  EXPECT_FALSE(base::Is(result.error(), base::kCancelled));
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_GT(progress.Downloaded(), 0);
  EXPECT_FALSE(fs::exists(dest_));
  EXPECT_EQ(testing::ReadFile(part_), DccSender::Content(progress.Downloaded()));
}

// The stall clock runs only while the receive waits for bytes. The bytes
// (and, when closed, the end) are all in the socket before the receive
// starts, so no read ever waits: a limiter that holds each byte back for
// 100 ms, far past the stall limit, never stalls it; a sender that then
// falls silent does, with what came kept.
TEST(DccStallTest, OnlyAWaitForBytesCountsTowardTheStall) {
  struct Case {
    const char* name;
    std::int64_t rate;  // bytes per second; 0: no limit
    bool close;         // the sender ends the stream after its bytes
    std::string want_error;
  };
  const Case cases[] = {
      {"LimiterWaitsLongerThanTheLimit", 10, true, ""},
      {"SilentAfterItsBytes", 0, false, "dcc_stalled"},
      {"SilentAfterItsBytesBehindTheLimiter", 10, false, "dcc_stalled"},
  };
  const std::string bytes = "twelve bytes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    int listener = testing::ListenLoopback(1, port, "stall test");
    auto conn = base::Dial(base::Context::Background(), "127.0.0.1", port, {.timeout = 5s});
    ASSERT_TRUE(conn) << conn.error().Message();
    int sender = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(sender, 0);
    ASSERT_EQ(::send(sender, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    if (c.close) ::shutdown(sender, SHUT_WR);
    // Both have arrived once the receiving end reports them.
    ASSERT_TRUE(testing::WaitReadable(testing::LocalEndOf(sender), std::chrono::steady_clock::now() + 5s));

    Progress progress(0, {});
    Recorder sink;
    auto limit = c.rate > 0 ? base::RateLimit::BytesPerSecond(c.rate) : base::RateLimit();
    auto total = dccReceive(base::Context::Background(), **conn, sink, progress, 0, limit, {}, 20ms);
    if (c.want_error.empty()) {
      ASSERT_TRUE(total) << total.error().Message();
      EXPECT_EQ(*total, static_cast<std::int64_t>(bytes.size()));
    } else {
      ASSERT_FALSE(total);
      EXPECT_EQ(total.error().Message(), c.want_error);
    }
    EXPECT_EQ(sink.bytes, bytes);
    EXPECT_EQ(progress.Downloaded(), static_cast<std::int64_t>(bytes.size()));
    ::close(sender);
    ::close(listener);
  }
}

// How a sender ends, against the offered size, through the receive loop
// with a sink in place of the file. A positive size ends the receive once
// that many bytes are in, whatever the sender does next: it sends on, it
// resets once it has the last acknowledgement, or it is gone before that
// acknowledgement goes out. For the last, the sink holds the receive between
// the last block and its acknowledgement until the sender's reset has
// reached the receiving socket, so the acknowledgement fails with a broken
// pipe (only a stall ends a receive on a failed acknowledgement). A stream
// that ends short stays incomplete; without a size the end of the stream
// ends the file.
struct SenderEndCase {
  const char* name;
  std::int64_t offered;
  std::int64_t sent;
  DccSenderOptions::End end;
  std::int64_t kept;       // bytes in the file
  std::string want_error;  // empty: the receive returns kept
};

void PrintTo(const SenderEndCase& c, std::ostream* os) { *os << c.name; }

class DccSenderEndTest : public ::testing::TestWithParam<SenderEndCase> {};

TEST_P(DccSenderEndTest, APositiveOfferedSizeEndsTheReceiveWhateverTheSenderDoesNext) {
  using End = DccSenderOptions::End;
  const SenderEndCase& c = GetParam();
  std::atomic<int> receiving{-1};
  std::promise<void> go;
  DccSenderOptions options{.size = c.sent};
  options.end = c.end;
  options.on_accept = [&receiving](int fd) { receiving = testing::LocalEndOf(fd); };
  // Bounded only so that a failing run does not hang.
  options.told = [gone = go.get_future().share()] { (void)gone.wait_for(10s); };
  DccSender sender(options);
  auto conn = base::Dial(base::Context::Background(), "127.0.0.1", sender.Port(), {.timeout = 5s});
  ASSERT_TRUE(conn) << conn.error().Message();

  Recorder sink;
  bool reset_landed = false;
  if (c.end == End::kResetWhenTold) {
    sink.then = [&](std::int64_t total) {
      if (total != c.sent) return;
      go.set_value();
      pollfd p{receiving.load(), 0, 0};  // a reset shows as POLLERR
      reset_landed = ::poll(&p, 1, 5000) == 1 && (p.revents & POLLERR) != 0;
    };
  }
  Progress progress(c.offered, {});
  auto total = dccReceive(base::Context::Background(), **conn, sink, progress, c.offered, base::RateLimit());
  conn->reset();
  sender.Finish();

  if (c.want_error.empty()) {
    EXPECT_EQ(total.value_or(-1), c.kept) << (total ? "" : total.error().Message());
  } else {
    EXPECT_EQ(total ? "success" : total.error().Message(), c.want_error);
  }
  EXPECT_EQ(sink.bytes.size(), static_cast<std::size_t>(c.kept));
  EXPECT_TRUE(sink.bytes == DccSender::Content(c.kept)) << "other bytes than the sender's";
  EXPECT_EQ(progress.Downloaded(), c.kept);
  const std::vector<std::uint32_t> acks = sender.Acks();
  if (c.end == End::kResetAfterLastAck) {
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back(), static_cast<std::uint32_t>(c.sent));
  }
  if (c.end == End::kResetWhenTold) {
    EXPECT_TRUE(reset_landed) << "the sender's reset never reached the receiving socket";
    EXPECT_EQ(std::find(acks.begin(), acks.end(), static_cast<std::uint32_t>(c.sent)), acks.end())
        << "the last acknowledgement reached the sender";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DccSenderEndTest,
    ::testing::Values(
        SenderEndCase{"SendsPastTheOffer", 300000, 350000, DccSenderOptions::End::kHalfClose, 300000, ""},
        SenderEndCase{"ResetsAfterTheLastAcknowledgement", 70000, 70000, DccSenderOptions::End::kResetAfterLastAck,
                      70000, ""},
        SenderEndCase{"GoneBeforeTheLastAcknowledgement", 70000, 70000, DccSenderOptions::End::kResetWhenTold, 70000,
                      ""},
        SenderEndCase{"ClosesEarly", 70000, 50000, DccSenderOptions::End::kHalfClose, 50000, "dcc_incomplete"},
        SenderEndCase{"NoSizeReadsToTheEnd", 0, 50000, DccSenderOptions::End::kHalfClose, 50000, ""}),
    [](const ::testing::TestParamInfo<SenderEndCase>& param_info) { return std::string(param_info.param.name); });

// Past 4 GiB the acknowledgement carries the low 32 bits while the total
// keeps counting in 64. The bytes go to a discarding sink, not the disk.
TEST(DccAckWrapTest, AcknowledgementWrapsPast4GiBSlow) {
  const std::int64_t size = (std::int64_t{4} << 30) + (3 << 20) + 17;
  DccSenderOptions options{.size = size};
  options.chunk = 1 << 20;
  DccSender sender(options);
  auto conn = base::Dial(base::Context::Background(), "127.0.0.1", sender.Port(), {});
  ASSERT_TRUE(conn) << conn.error().Message();
  Progress progress(size, {});
  Discard sink;
  int idles = 0;
  auto total =
      dccReceive(base::Context::Background(), **conn, sink, progress, size, base::RateLimit(), [&idles] { ++idles; });
  conn->reset();
  ASSERT_TRUE(total) << total.error().Message();
  EXPECT_EQ(*total, size);
  EXPECT_EQ(progress.Downloaded(), size);

  sender.Finish();
  std::vector<std::uint32_t> acks = sender.Acks();
  ASSERT_FALSE(acks.empty());
  // Unwrap the 32-bit acknowledgements: each must follow the last.
  std::uint64_t unwrapped = 0;
  int wraps = 0;
  std::uint32_t prev = 0;
  for (std::uint32_t a : acks) {
    if (a < prev) ++wraps;
    prev = a;
    unwrapped = (static_cast<std::uint64_t>(wraps) << 32) | a;
  }
  EXPECT_EQ(wraps, 1);
  EXPECT_EQ(unwrapped, static_cast<std::uint64_t>(size));
  EXPECT_EQ(acks.back(), static_cast<std::uint32_t>(size));
}

}  // namespace
}  // namespace ferrovane::download
