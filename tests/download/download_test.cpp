// The resumable HTTP transfer against a scripted server: what is on disk
// before a call and what the call sends and deletes, how each answer to a
// resumed request is handled, and the partial record's exact bytes.

#include "download/download.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/time.h"
#include "support/fake_http_server.h"
#include "support/gate.h"
#include "support/keepalive.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace ferrovane::download {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using testing::FakeHttpServer;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Deterministic bytes that differ at every position of interest.
std::string Bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::optional<std::string> ReadIf(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return std::nullopt;
  return ReadFile(p);
}

base::HttpClient& Client() {
  static auto* c = new base::HttpClient(
      base::HttpClientOptions{.timeout = std::chrono::seconds(30), .follow_redirects = true, .ca_file = {}});
  return *c;
}

std::string ErrorText(const Outcome& o) { return o.result ? std::string() : o.result.error().Message(); }

// The final path and its side files in a fresh folder.
struct Paths {
  TempDir dir;
  fs::path final_path = dir / "sub" / "file.bin";
  fs::path partial = dir / "sub" / "file.bin.part";
  fs::path record = dir / "sub" / "file.bin.part.meta.json";
  Paths() { fs::create_directories(dir / "sub"); }
};

std::string RecordFor(const std::string& url, std::string extra = "") {
  return R"({"url":")" + url + "\"" + extra + R"(,"created_at":"2020-01-02T03:04:05Z"})";
}

FakeHttpResponse Answer(int status, std::string body = "", testing::FakeHeaders headers = {}) {
  FakeHttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// ---------------------------------------------------------------------------

TEST(DownloadToFileTest, BlankArgumentsFailBeforeTouchingTheDisk) {
  TempDir dir;
  const std::string dest = (dir / "new" / "file.bin").string();
  struct Case {
    std::string url, dest, error;
  } cases[] = {
      {" \t\u00a0", "  ", "empty_url"},
      {"", dest, "empty_url"},
      {"http://127.0.0.1:9/x", " \n", "empty_dest_path"},
  };
  for (const auto& c : cases) {
    Outcome o = DownloadToFile(base::Context::Background(), &Client(), c.url, c.dest, 0, base::RateLimit(), nullptr);
    EXPECT_EQ(ErrorText(o), c.error) << c.url;
    EXPECT_EQ(o.progress, nullptr);
  }
  EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST(DownloadToFileTest, FreshDownloadCreatesFoldersAndMovesTheFileIntoPlace) {
  const std::string body = Bytes(100000);
  std::optional<std::string> record_during_request;
  TempDir dir;
  const fs::path final_path = dir / "a" / "b" / "file.bin";
  FakeHttpServer server([&](const FakeHttpRequest&) {
    record_during_request = ReadIf(final_path.string() + ".part.meta.json");
    return Answer(200, body, {{"ETag", "\"v1\""}});
  });
  const mode_t old_mask = ::umask(0);
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), "  " + server.BaseUrl() + "/f  ",
                             "\t" + final_path.string(), 0, base::RateLimit(), nullptr);
  ::umask(old_mask);

  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_EQ(o.result->FilePath, final_path.string());
  EXPECT_EQ(o.result->Bytes, 100000);
  ASSERT_NE(o.progress, nullptr);
  EXPECT_EQ(o.progress->Downloaded(), 100000);
  EXPECT_EQ(ReadFile(final_path), body);
  EXPECT_FALSE(fs::exists(final_path.string() + ".part"));
  EXPECT_FALSE(fs::exists(final_path.string() + ".part.meta.json"));
  // The record was on disk before the request went out, without the ETag yet.
  ASSERT_TRUE(record_during_request);
  EXPECT_THAT(*record_during_request,
              ::testing::StartsWith(R"({"url":")" + server.BaseUrl() + R"(/f","created_at":")"));
  // Folders 0755, the file as created (0666 before the mask).
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(final_path).permissions(), fs::perms(0666));
  // No range on a fresh download.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Range"), std::nullopt);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(server.Requests()[0].Header("If-Range"), std::nullopt);
}

// What is on disk before the call decides whether a range is asked for and
// what is deleted first. The server answers 500, so what the call left
// before the request is what stays.
TEST(DownloadToFileTest, DiskStateDecidesResumeAndDeletion) {
  enum class Kind { kNone, kFile, kEmptyFile, kFolder, kFullFolder, kSymlink, kHardLink };
  struct Case {
    std::string name;
    Kind partial;
    std::optional<std::string> record;  // "$URL" is replaced by the URL
    std::string range;                  // expected Range header, "" for none
    bool partial_kept;
  } cases[] = {
      {"nothing", Kind::kNone, std::nullopt, "", false},
      {"record only", Kind::kNone, RecordFor("$URL"), "", false},
      {"partial and record of the URL", Kind::kFile, RecordFor("$URL"), "bytes=1000-", true},
      {"record url with blanks", Kind::kFile, RecordFor(" \\t$URL\\n"), "bytes=1000-", true},
      {"record with unknown keys and key case", Kind::kFile,
       R"({"URL":"$URL","extra":[1,2],"created_at":"2020-01-02T03:04:05Z"})", "bytes=1000-", true},
      // A link at the partial path is removed, never its target.
      {"partial through a symlink", Kind::kSymlink, RecordFor("$URL"), "", false},
      {"partial with a second name", Kind::kHardLink, RecordFor("$URL"), "", false},
      {"empty partial", Kind::kEmptyFile, RecordFor("$URL"), "", true},
      {"partial without record", Kind::kFile, std::nullopt, "", false},
      {"record of another URL", Kind::kFile, RecordFor("$URL?other"), "", false},
      {"record URL in other letter case", Kind::kFile, RecordFor("$BASE/FILE"), "", false},
      {"unparsable record", Kind::kFile, std::string("{\"url\":"), "", false},
      {"record followed by more", Kind::kFile, RecordFor("$URL") + " {}", "", false},
      {"record not an object", Kind::kFile, std::string("[\"$URL\"]"), "", false},
      {"record url not a text", Kind::kFile, std::string(R"({"url":5})"), "", false},
      // A record names a URL and a few short fields; a larger file is not read.
      {"record larger than 64 KiB", Kind::kFile, RecordFor("$URL", ",\"etag\":\"" + std::string(64 * 1024, 'e') + "\""),
       "", false},
      {"empty folder at the partial path", Kind::kFolder, RecordFor("$URL"), "", false},
      {"folder with a file at the partial path", Kind::kFullFolder, RecordFor("$URL"), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server(FakeHttpServer::Sequence({Answer(500, "no")}));
    const std::string url = server.BaseUrl() + "/file";
    const std::string part_bytes = Bytes(1000);
    switch (c.partial) {
      case Kind::kNone:
        break;
      case Kind::kFile:
        WriteFile(p.partial, part_bytes);
        break;
      case Kind::kEmptyFile:
        WriteFile(p.partial, "");
        break;
      case Kind::kFolder:
        fs::create_directory(p.partial);
        break;
      case Kind::kFullFolder:
        fs::create_directory(p.partial);
        WriteFile(p.partial / "theirs", "x");
        break;
      case Kind::kSymlink:
        WriteFile(p.dir / "elsewhere", part_bytes);
        fs::create_symlink(p.dir / "elsewhere", p.partial);
        break;
      case Kind::kHardLink:
        WriteFile(p.dir / "elsewhere", part_bytes);
        fs::create_hard_link(p.dir / "elsewhere", p.partial);
        break;
    }
    if (c.record) {
      std::string text = std::regex_replace(*c.record, std::regex("\\$URL"), url);
      WriteFile(p.record, std::regex_replace(text, std::regex("\\$BASE"), server.BaseUrl()));
    }

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);

    EXPECT_EQ(ErrorText(o), "http_500");
    EXPECT_EQ(o.progress, nullptr);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Range").value_or(""), c.range);
    EXPECT_EQ(fs::exists(fs::symlink_status(p.partial)), c.partial_kept);
    if (c.partial == Kind::kFile && c.partial_kept) {
      EXPECT_EQ(ReadFile(p.partial), part_bytes);
    }
    if (c.partial == Kind::kFullFolder) {
      EXPECT_EQ(ReadFile(p.partial / "theirs"), "x");
    }
    if (c.partial == Kind::kSymlink || c.partial == Kind::kHardLink) {
      EXPECT_EQ(ReadFile(p.dir / "elsewhere"), part_bytes);
    }
    // The record is always this call's, naming this URL.
    auto rec = DecodePartMeta(ReadFile(p.record));
    ASSERT_TRUE(rec) << ReadFile(p.record);
    EXPECT_EQ(rec->URL, url);
    EXPECT_FALSE(fs::exists(p.final_path));
  }
}

// How each answer to a resumed request is handled. The partial file holds the
// first 1000 of 2000 bytes with a record of the URL; a second request, when
// the transfer starts again from zero, is answered with the whole file.
TEST(DownloadToFileTest, AnswersToAResumedRequest) {
  const std::string full = Bytes(2000, 7);
  const std::string tail = full.substr(1000);
  const std::string other = Bytes(2000, 9);  // the whole file as the second answer sends it
  enum class Then { kAppended, kRestarted, kPromoted, kFailed };
  struct Case {
    std::string name;
    FakeHttpResponse first;
    std::int64_t expected_size;
    Then then;
    std::string error;              // for kFailed
    std::size_t partial_after = 0;  // for kFailed: bytes in the partial file afterwards
    bool body_read = false;         // for kFailed: the answer was written, so its progress is handed back
  };
  auto cut = [](FakeHttpResponse r, std::size_t n) {
    r.cut_after = n;
    return r;
  };
  auto no_length = [](FakeHttpResponse r) {
    r.content_length = false;
    return r;
  };
  const std::vector<Case> cases = {
      {"206 from the offset", Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}}), 2000, Then::kAppended, "",
       0},
      {"206 in capitals", Answer(206, tail, {{"Content-Range", "BYTES 1000-1999/2000"}}), 0, Then::kAppended, "", 0},
      // A 206 is appended only where its one byte range puts it; any other
      // may be the whole file, and the transfer starts again from zero.
      {"206 without Content-Range", Answer(206, tail), 0, Then::kRestarted, "", 0},
      {"206 of the whole file without Content-Range", Answer(206, full, {{"ETag", "\"v1\""}}), 2000,
       Then::kRestarted, "", 0},
      {"multipart 206",
       Answer(206,
              "--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 1000-1999/2000\r\n\r\n" +
                  tail + "\r\n--B--\r\n",
              {{"Content-Type", "multipart/byteranges; boundary=B"}}),
       2000, Then::kRestarted, "", 0},
      {"multipart 206 that names the range too",
       Answer(206, "--B\r\nContent-Range: bytes 1000-1999/2000\r\n\r\n" + tail + "\r\n--B--\r\n",
              {{"Content-Type", "multipart/byteranges; boundary=B"}, {"Content-Range", "bytes 1000-1999/2000"}}),
       0, Then::kRestarted, "", 0},
      {"206 whose range is only the offset's prefix", Answer(206, tail, {{"Content-Range", "bytes 1000-1999/1500"}}),
       0, Then::kRestarted, "", 0},
      // Content-Length as a list of equal figures is that figure.
      {"206 whose length is a list", Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"},
                                                        {"Content-Length", "1000, 1000"}}),
       2000, Then::kAppended, "", 0},
      {"206 whose length is a list of unequal figures",
       Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}, {"Content-Length", "1000, 999"}}), 2000,
       Then::kFailed, "http_bad_range", 1000},
      {"206 with unknown length", Answer(206, tail, {{"Content-Range", "bytes 1000-1999/*"}}), 0, Then::kAppended, "",
       0},
      {"206 whose range ends past INT64_MAX",
       Answer(206, tail, {{"Content-Range", "bytes 1000-9223372036854775807/*"}}), 0, Then::kRestarted, "", 0},
      {"206 from a wrong start", Answer(206, full, {{"Content-Range", "bytes 0-1999/2000"}}), 0, Then::kRestarted, "",
       0},
      {"206 from a later start", Answer(206, tail, {{"Content-Range", "bytes 10000-10999/20000"}}), 0, Then::kRestarted,
       "", 0},
      {"206 of another version (If-Range ignored)",
       Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "\"v2\""}}), 0, Then::kRestarted, "", 0},
      {"206 of the same version", Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "\"v1\""}}), 0,
       Then::kAppended, "", 0},
      {"206 of the same version, weak",
       Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "W/\"v1\""}}),
       0, Then::kAppended, "", 0},
      {"206 of another version, weak",
       Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "W/\"v2\""}}),
       0, Then::kRestarted, "", 0},
      {"200 (range ignored)", Answer(200, other), 0, Then::kRestarted, "", 0},
      // Only 200, 203 and 206 carry the file; another 2xx fills nothing in
      // the record either.
      {"204", Answer(204, "", {{"ETag", "\"v2\""}, {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}}), 2000,
       Then::kFailed, "http_204", 1000},
      {"205", Answer(205), 0, Then::kFailed, "http_205", 1000},
      {"202 with a body", Answer(202, tail, {{"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}}), 0, Then::kFailed,
       "http_202", 1000},
      {"201 with a body", Answer(201, other), 0, Then::kFailed, "http_201", 1000},
      // A 206 whose Content-Length is not its range's length is refused
      // before any byte is written.
      {"206 longer than its range (compressed on the fly)",
       Answer(206, tail + Bytes(23), {{"Content-Range", "bytes 1000-1999/2000"}, {"Last-Modified", "x"}}), 2000,
       Then::kFailed, "http_bad_range", 1000},
      {"206 shorter than its range", Answer(206, tail.substr(0, 999), {{"Content-Range", "bytes 1000-1999/2000"}}), 0,
       Then::kFailed, "http_bad_range", 1000},
      {"206 without length running past its range",
       no_length(Answer(206, tail + Bytes(23), {{"Content-Range", "bytes 1000-1999/2000"}, {"Last-Modified", "x"}})),
       2000, Then::kFailed, "http_bad_range", 1000, true},
      {"416 whose length is the partial file's", Answer(416, "", {{"Content-Range", "bytes */1000"}}), 2000,
       Then::kPromoted, "", 0},
      {"416 whose length differs", Answer(416, "", {{"Content-Range", "bytes */2000"}}), 0, Then::kRestarted, "", 0},
      {"416 with a garbled Content-Range", Answer(416, "", {{"Content-Range", "bytes 0-5/1000"}}), 0, Then::kRestarted,
       "", 0},
      {"416 without Content-Range, no size known", Answer(416), 0, Then::kRestarted, "", 0},
      {"416 without Content-Range, size matches", Answer(416), 1000, Then::kPromoted, "", 0},
      // A 416 of another version than the record's is no sign that the
      // partial file is complete.
      {"416 of the record's version", Answer(416, "", {{"Content-Range", "bytes */1000"}, {"ETag", "W/\"v1\""}}), 0,
       Then::kPromoted, "", 0},
      {"416 of another version", Answer(416, "", {{"Content-Range", "bytes */1000"}, {"ETag", "\"v2\""}}), 0,
       Then::kRestarted, "", 0},
      {"416 of the tag in other letter case",
       Answer(416, "", {{"Content-Range", "bytes */1000"}, {"ETag", "\"V1\""}}), 0, Then::kRestarted, "", 0},
      {"bare 416 of another version, size matches", Answer(416, "", {{"ETag", "W/\"v2\""}}), 1000,
       Then::kRestarted, "", 0},
      {"416 without Content-Range, size differs", Answer(416), 2000, Then::kRestarted, "", 0},
      {"404", Answer(404, "gone"), 0, Then::kFailed, "http_404", 1000},
      {"503", Answer(503, "busy"), 0, Then::kFailed, "http_503", 1000},
      // An error page's validators are its own: the record keeps naming the
      // partial file's version.
      {"503 with validators of its own",
       Answer(503, "busy", {{"ETag", "\"errpage\""}, {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}}), 0,
       Then::kFailed, "http_503", 1000},
      {"302 without Location", Answer(302), 0, Then::kFailed, "http_302", 1000},
      {"206 ending before its complete length",
       Answer(206, tail.substr(0, 500), {{"Content-Range", "bytes 1000-1499/2000"}}), 0, Then::kFailed,
       "http_incomplete", 1500},
      {"206 body cut short of its Content-Length",
       cut(Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}}), 300), 0, Then::kFailed, "http_incomplete",
       1300},
      {"206 without length, closed before the range end",
       cut(no_length(Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}})), 400), 0, Then::kFailed,
       "http_incomplete", 1400},
      // Without a range a 206 names no place for its bytes, also when it
      // has no length of its own.
      {"206 without length or range, closed short of the expected size", cut(no_length(Answer(206, tail)), 400), 2000,
       Then::kRestarted, "", 0},
      {"206 without length or range, no size expected", no_length(Answer(206, tail)), 0, Then::kRestarted, "", 0},
      {"206 without length or range, the expected size reached", no_length(Answer(206, tail)), 2000, Then::kRestarted,
       "", 0},
      // The answer is judged when its headers end, also when no body byte follows.
      {"404 cut before its body", cut(Answer(404, "gone for good"), 0), 0, Then::kFailed, "http_404", 1000},
      {"404 cut inside its body", cut(Answer(404, "gone for good"), 4), 0, Then::kFailed, "http_404", 1000},
      {"200 cut before its first byte", cut(Answer(200, other), 0), 0, Then::kRestarted, "", 0},
      {"206 cut before its first byte", cut(Answer(206, tail, {{"Content-Range", "bytes 1000-1999/2000"}}), 0), 0,
       Then::kFailed, "http_incomplete", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    WriteFile(p.partial, full.substr(0, 1000));
    FakeHttpServer server(FakeHttpServer::Sequence({c.first, Answer(200, other)}));
    const std::string url = server.BaseUrl() + "/file";
    WriteFile(p.record, RecordFor(url, R"(,"etag":"\"v1\"")"));
    auto given = NewProgress(0);
    given->SetDownloaded(-1);

    Outcome o =
        DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), c.expected_size, base::RateLimit(), given);

    const auto requests = server.Requests();
    ASSERT_GE(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[0].Header("If-Range"), "\"v1\"");
    switch (c.then) {
      case Then::kAppended:
        ASSERT_TRUE(o.result) << o.result.error().Message();
        EXPECT_EQ(ReadFile(p.final_path), full);
        EXPECT_EQ(o.result->Bytes, 2000);
        EXPECT_EQ(o.progress, given);
        EXPECT_EQ(given->Downloaded(), 2000);
        EXPECT_EQ(given->Expected(), c.expected_size);
        EXPECT_EQ(requests.size(), 1u);
        break;
      case Then::kRestarted:
        ASSERT_TRUE(o.result) << o.result.error().Message();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].Header("Range"), std::nullopt);
        EXPECT_EQ(requests[1].Header("If-Range"), std::nullopt);
        EXPECT_EQ(ReadFile(p.final_path), other);
        EXPECT_EQ(o.result->Bytes, 2000);
        EXPECT_EQ(o.progress, given);
        EXPECT_EQ(given->Downloaded(), 2000);
        break;
      case Then::kPromoted:
        ASSERT_TRUE(o.result) << o.result.error().Message();
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_EQ(ReadFile(p.final_path), full.substr(0, 1000));
        EXPECT_EQ(o.result->Bytes, 1000);
        ASSERT_NE(o.progress, nullptr);
        EXPECT_NE(o.progress, given);
        EXPECT_EQ(o.progress->Downloaded(), 1000);
        EXPECT_EQ(o.progress->Expected(), c.expected_size);
        EXPECT_EQ(given->Downloaded(), -1);  // left untouched
        break;
      case Then::kFailed:
        EXPECT_EQ(ErrorText(o), c.error);
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_FALSE(fs::exists(p.final_path));
        EXPECT_EQ(ReadFile(p.partial), full.substr(0, c.partial_after));
        ASSERT_TRUE(fs::exists(p.record));
        {
          // The record still names the version of the bytes kept.
          const auto rec = DecodePartMeta(ReadFile(p.record));
          ASSERT_TRUE(rec);
          EXPECT_EQ(rec->URL, url);
          EXPECT_EQ(rec->ETag, "\"v1\"");
          EXPECT_EQ(rec->LastModified, "");
          EXPECT_EQ(rec->CreatedAt, "2020-01-02T03:04:05Z");
        }
        if (c.error == "http_incomplete" || c.body_read) {
          EXPECT_EQ(o.progress, given);
          EXPECT_EQ(given->Downloaded(), static_cast<std::int64_t>(c.partial_after));
          EXPECT_EQ(base::Is(o.result.error(), kErrIncomplete), c.error == "http_incomplete");
        } else {
          EXPECT_EQ(o.progress, nullptr);
          EXPECT_EQ(given->Downloaded(), -1);  // left untouched
        }
        break;
    }
    if (c.then != Then::kFailed) {
      EXPECT_FALSE(fs::exists(p.partial));
      EXPECT_FALSE(fs::exists(p.record));
    }
  }
}

TEST(DownloadToFileTest, StartsAgainFromZeroAtMostOnce) {
  Paths p;
  const std::string body = Bytes(3000, 3);
  WriteFile(p.partial, Bytes(1000));
  FakeHttpServer server(FakeHttpServer::Sequence({Answer(200, Bytes(3000, 2)),
                                                  Answer(206, body, {{"Content-Range", "bytes 0-2999/3000"}}),
                                                  Answer(200, Bytes(3000, 4))}));
  const std::string url = server.BaseUrl() + "/file";
  WriteFile(p.record, RecordFor(url));
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
  // The second run asks for no range and takes even a 206 as the file from byte 0.
  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(ReadFile(p.final_path), body);
}

TEST(DownloadToFileTest, SecondRunStartsFromZeroEvenWhenTheOldFilesCannotBeDeleted) {
  Paths p;
  const std::string body = Bytes(500, 4);
  WriteFile(p.partial, Bytes(1000));
  FakeHttpServer server(FakeHttpServer::Sequence({Answer(200, Bytes(500, 5)), Answer(200, body)}));
  const std::string url = server.BaseUrl() + "/file";
  WriteFile(p.record, RecordFor(url));
  TransferOptions options;
  std::vector<std::string> kept;
  options.remove_side_file = [&kept](const base::Dir& dir, const std::string& name) {
    kept.push_back(dir.PathOf(name));
  };
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(),
                             nullptr, options);
  // Both side files were still there, yet the second run truncated the
  // partial file and wrote the whole body from byte 0.
  EXPECT_EQ(kept, (std::vector<std::string>{p.partial.string(), p.record.string()}));
  ASSERT_TRUE(o.result) << ErrorText(o);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].Header("Range"), std::nullopt);
  EXPECT_EQ(ReadFile(p.final_path), body);
}

// The download folder may be shared: a link planted at the partial file or
// its record, pointing outside, is removed (never its target) and the
// transfer starts from zero. The server sends the tail to a range request
// and the whole file to any other, so a resume would splice the two.
TEST(DownloadToFileTest, ALinkPlantedBesideTheFinalPathIsNeverWrittenThrough) {
  const std::string full = Bytes(3000, 51);
  enum class Planted { kPartialLink, kPartialHardLink, kRecordLink, kRecordLinkAlone };
  struct Case {
    std::string name;
    Planted planted;
  } cases[] = {
      {"a link at the partial file, beside a record of the URL", Planted::kPartialLink},
      {"a second name of an outside file at the partial file", Planted::kPartialHardLink},
      {"a link at the record to a record of the URL, beside a partial file", Planted::kRecordLink},
      {"a link at the record alone", Planted::kRecordLinkAlone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server([&](const FakeHttpRequest& r) {
      if (r.Header("Range")) return Answer(206, full.substr(1000), {{"Content-Range", "bytes 1000-2999/3000"}});
      return Answer(200, full);
    });
    const std::string url = server.BaseUrl() + "/file";
    const fs::path outside = p.dir / "theirs";
    const std::string theirs = c.planted == Planted::kRecordLink || c.planted == Planted::kRecordLinkAlone
                                   ? RecordFor(url)
                                   : Bytes(1000, 52);
    WriteFile(outside, theirs);
    switch (c.planted) {
      case Planted::kPartialLink:
        fs::create_symlink(outside, p.partial);
        WriteFile(p.record, RecordFor(url));
        break;
      case Planted::kPartialHardLink:
        fs::create_hard_link(outside, p.partial);
        WriteFile(p.record, RecordFor(url));
        break;
      case Planted::kRecordLink:
        WriteFile(p.partial, full.substr(0, 1000));
        fs::create_symlink(outside, p.record);
        break;
      case Planted::kRecordLinkAlone:
        fs::create_symlink(outside, p.record);
        break;
    }

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(),
                               nullptr);

    ASSERT_TRUE(o.result) << ErrorText(o);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Range"), std::nullopt);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.final_path)));
    EXPECT_TRUE(ReadFile(p.final_path) == full);
    EXPECT_TRUE(ReadFile(outside) == theirs) << "the file outside was written through a link";
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.partial)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.record)));
  }
}

// The record is written as a file of its own, replacing a link at its path;
// the answer fails, so the record stays to be looked at.
TEST(PartialRecordTest, ALinkAtTheRecordIsReplacedNotWrittenThrough) {
  Paths p;
  FakeHttpServer server(FakeHttpServer::Sequence({Answer(500, "no", {{"ETag", "\"e\""}})}));
  const std::string url = server.BaseUrl() + "/file";
  WriteFile(p.dir / "theirs", "notes");
  fs::create_symlink(p.dir / "theirs", p.record);
  fs::create_symlink(p.dir / "nothing-yet", p.partial);

  Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(),
                             nullptr);

  EXPECT_EQ(ErrorText(o), "http_500");
  EXPECT_EQ(ReadFile(p.dir / "theirs"), "notes");
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.dir / "nothing-yet")));
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p.record)));
  auto rec = DecodePartMeta(ReadFile(p.record));
  ASSERT_TRUE(rec) << ReadFile(p.record);
  EXPECT_EQ(rec->URL, url);
  EXPECT_EQ(rec->ETag, "");  // the 500's own names no bytes of the file
}

// A link put at the partial path after the resume decision, while the
// request is out: an append refuses it; a write from zero removes it.
TEST(DownloadToFileTest, ALinkPutAtThePartialPathDuringTheRequestIsNeverWrittenThrough) {
  const std::string full = Bytes(3000, 53);
  struct Case {
    std::string name;
    bool resumed;
    FakeHttpResponse answer;
  } cases[] = {
      {"an accepted range", true, Answer(206, full.substr(1000), {{"Content-Range", "bytes 1000-2999/3000"}})},
      {"a fresh download", false, Answer(200, full)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    const fs::path outside = p.dir / "theirs";
    WriteFile(outside, "theirs");
    FakeHttpServer server([&](const FakeHttpRequest&) {
      fs::remove(p.partial);
      fs::create_symlink(outside, p.partial);
      return c.answer;
    });
    const std::string url = server.BaseUrl() + "/file";
    if (c.resumed) {
      WriteFile(p.partial, full.substr(0, 1000));
      WriteFile(p.record, RecordFor(url));
    }

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(),
                               nullptr);

    EXPECT_EQ(ReadFile(outside), "theirs");
    if (c.resumed) {
      ASSERT_FALSE(o.result);
      EXPECT_THAT(ErrorText(o), ::testing::StartsWith("open " + p.partial.string() + ": "));
      EXPECT_FALSE(fs::exists(fs::symlink_status(p.final_path)));
    } else {
      ASSERT_TRUE(o.result) << ErrorText(o);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.final_path)));
      EXPECT_TRUE(ReadFile(p.final_path) == full);
    }
  }
}

// A folder with a file in it at the final path makes the rename into place
// fail, for root too: the transfer fails and keeps its partial file.
TEST(DownloadToFileTest, ARenameIntoPlaceThatFailsIsAFailureNeverASuccess) {
  const std::string full = Bytes(2000, 61);
  struct Case {
    std::string name;
    std::optional<std::string> partial_before;
    FakeHttpResponse answer;
  } cases[] = {
      {"the whole body received", std::nullopt, Answer(200, full)},
      {"the partial file taken as complete", full, Answer(416, "", {{"Content-Range", "bytes */2000"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server(FakeHttpServer::Sequence({c.answer}));
    const std::string url = server.BaseUrl() + "/file";
    if (c.partial_before) {
      WriteFile(p.partial, *c.partial_before);
      WriteFile(p.record, RecordFor(url));
    }
    fs::create_directory(p.final_path);
    WriteFile(p.final_path / "theirs", "x");

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(),
                               nullptr);

    ASSERT_FALSE(o.result);
    EXPECT_THAT(ErrorText(o), ::testing::StartsWith("rename " + p.partial.string() + " " + p.final_path.string() + ": "));
    EXPECT_TRUE(ReadFile(p.partial) == full);
    EXPECT_EQ(DecodePartMeta(ReadFile(p.record))->URL, url);
    EXPECT_EQ(ReadFile(p.final_path / "theirs"), "x");
  }
}

TEST(DownloadToFileTest, A416WithoutAPartialFileIsAnError) {
  Paths p;
  FakeHttpServer server(FakeHttpServer::Sequence({Answer(416, "", {{"Content-Range", "bytes */0"}})}));
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), server.BaseUrl() + "/f", p.final_path.string(), 0,
                             base::RateLimit(), nullptr);
  EXPECT_EQ(ErrorText(o), "http_416");
  EXPECT_FALSE(fs::exists(p.partial));
  EXPECT_FALSE(fs::exists(p.final_path));
}

TEST(DownloadToFileTest, FreshBodyCutShortIsIncompleteAndResumable) {
  Paths p;
  const std::string full = Bytes(4000, 11);
  FakeHttpResponse cut = Answer(200, full, {{"ETag", "\"abc\""}});
  cut.cut_after = 1500;
  FakeHttpServer server(FakeHttpServer::Sequence(
      {cut, Answer(206, full.substr(1500), {{"Content-Range", "bytes 1500-3999/4000"}, {"ETag", "\"abc\""}})}));
  const std::string url = server.BaseUrl() + "/f";

  Outcome first = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
  EXPECT_EQ(ErrorText(first), "http_incomplete");
  ASSERT_NE(first.progress, nullptr);
  EXPECT_EQ(first.progress->Downloaded(), 1500);
  EXPECT_EQ(ReadFile(p.partial), full.substr(0, 1500));
  EXPECT_FALSE(fs::exists(p.final_path));

  Outcome second = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
  ASSERT_TRUE(second.result) << second.result.error().Message();
  EXPECT_EQ(ReadFile(p.final_path), full);
  EXPECT_EQ(server.Requests()[1].Header("Range"), "bytes=1500-");
  EXPECT_EQ(server.Requests()[1].Header("If-Range"), "\"abc\"");
}

// A fresh request whose answer breaks off before its body ends: the headers
// decide all the same.
TEST(DownloadToFileTest, FreshAnswersCutBeforeTheirBodyEnds) {
  const std::string body = Bytes(3000, 13);
  struct Case {
    std::string name;
    int status;
    std::size_t cut_after;
    std::string error;
    std::optional<std::string> partial;  // the partial file afterwards, nullopt when none
  } cases[] = {
      {"200 cut before its first byte", 200, 0, "http_incomplete", ""},
      {"200 cut inside its body", 200, 1200, "http_incomplete", body.substr(0, 1200)},
      {"404 cut before its body", 404, 0, "http_404", std::nullopt},
      {"404 cut inside its body", 404, 10, "http_404", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpResponse answer = Answer(c.status, body, {{"ETag", "\"e1\""}});
    answer.cut_after = c.cut_after;
    FakeHttpServer server(FakeHttpServer::Sequence({answer}));
    const std::string url = server.BaseUrl() + "/f";

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);

    EXPECT_EQ(ErrorText(o), c.error);
    EXPECT_EQ(ReadIf(p.partial), c.partial);
    EXPECT_FALSE(fs::exists(p.final_path));
    if (c.error == "http_incomplete") {
      ASSERT_NE(o.progress, nullptr);
      EXPECT_EQ(o.progress->Downloaded(), static_cast<std::int64_t>(c.cut_after));
    } else {
      EXPECT_EQ(o.progress, nullptr);
    }
    // Only an answer whose bytes are kept names their version.
    EXPECT_EQ(DecodePartMeta(ReadFile(p.record))->ETag, c.error == "http_404" ? "" : "\"e1\"");
  }
}

// A fresh request: only 200, 203 and 206 carry the file, a 206 only with the
// length of its range, and a body without a length of its own (it ends when
// the connection closes) only when it reaches the expected size.
TEST(DownloadToFileTest, AFreshAnswerBecomesTheFileOnlyWhenItCarriesItWhole) {
  const std::string body = Bytes(3000, 15);
  const testing::FakeHeaders etag = {{"ETag", "\"e1\""}};
  auto no_length = [](FakeHttpResponse r) {
    r.content_length = false;
    return r;
  };
  auto chunked = [](FakeHttpResponse r) {
    r.chunked = true;
    return r;
  };
  using Opt = std::optional<std::string>;
  struct Case {
    std::string name;
    FakeHttpResponse answer;
    std::int64_t expected_size;
    std::string error;  // "" for success
    Opt partial;        // the partial file afterwards; none when absent
    Opt final_file;
  } cases[] = {
      {"200", Answer(200, body, etag), 3000, "", std::nullopt, body},
      {"203", Answer(203, body, etag), 0, "", std::nullopt, body},
      {"204", Answer(204, "", etag), 3000, "http_204", std::nullopt, std::nullopt},
      {"205", Answer(205, "", etag), 0, "http_205", std::nullopt, std::nullopt},
      {"202 with a body", Answer(202, body, etag), 3000, "http_202", std::nullopt, std::nullopt},
      {"206 from byte 0 longer than its range",
       Answer(206, body + Bytes(23), {{"Content-Range", "bytes 0-2999/3000"}, {"ETag", "\"e1\""}}), 3000,
       "http_bad_range", std::nullopt, std::nullopt},
      {"200 without length, closed short of the expected size", no_length(Answer(200, body.substr(0, 1200), etag)),
       3000, "http_incomplete", body.substr(0, 1200), std::nullopt},
      {"200 without length, no size expected", no_length(Answer(200, body.substr(0, 1200), etag)), 0, "",
       std::nullopt, body.substr(0, 1200)},
      {"200 without length, the expected size reached", no_length(Answer(200, body, etag)), 3000, "", std::nullopt,
       body},
      {"200 without length, past the expected size", no_length(Answer(200, body, etag)), 2000, "", std::nullopt,
       body},
      {"chunked 200 whose last chunk comes short of the expected size",
       chunked(Answer(200, body.substr(0, 1200), etag)), 3000, "", std::nullopt, body.substr(0, 1200)},
      {"200 whose length is short of the expected size", Answer(200, body.substr(0, 1200), etag), 3000, "",
       std::nullopt, body.substr(0, 1200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server(FakeHttpServer::Sequence({c.answer}));
    const std::string url = server.BaseUrl() + "/f";

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), c.expected_size,
                               base::RateLimit(), nullptr);

    EXPECT_EQ(ErrorText(o), c.error);
    EXPECT_EQ(ReadIf(p.partial), c.partial);
    EXPECT_TRUE(ReadIf(p.final_path) == c.final_file) << "final file of " << ReadIf(p.final_path).value_or("").size()
                                                      << " bytes";
    if (c.error.empty()) {
      ASSERT_TRUE(o.result && c.final_file);
      EXPECT_EQ(o.result->Bytes, static_cast<std::int64_t>(c.final_file->size()));
      EXPECT_FALSE(fs::exists(p.record));
    } else {
      // An answer refused as not the file names no version of it.
      const auto rec = DecodePartMeta(ReadFile(p.record));
      ASSERT_TRUE(rec) << "no record";
      EXPECT_EQ(rec->ETag, c.error == "http_incomplete" ? "\"e1\"" : "");
      EXPECT_EQ(o.progress != nullptr, c.error == "http_incomplete");
    }
  }
}

// A 206 without Content-Length whose body runs past its range's end: its
// bytes may not be the file's at all, so the partial file goes back to where
// the answer began, the record to the version it named, and the next attempt
// asks again. The body is larger than one block of the transfer, so some of
// it was written before the overrun showed.
TEST(DownloadToFileTest, A206RunningPastItsRangeIsCutBackToWhereItBeganAndAskedForAgain) {
  constexpr std::size_t kRange = 2 * 1024 * 1024;
  const std::string full = Bytes(1000 + kRange, 19);
  auto past_range = [](std::string bytes, std::string range) {
    FakeHttpResponse r = Answer(206, std::move(bytes) + Bytes(23, 20),
                                {{"Content-Range", std::move(range)}, {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}});
    r.content_length = false;
    return r;
  };
  struct Case {
    std::string name;
    std::optional<std::string> partial_before;  // with a record of ETag "v1"
    FakeHttpResponse overrun;
    FakeHttpResponse then;  // to the next attempt
    std::string etag_after;
  } cases[] = {
      {"resumed", full.substr(0, 1000),
       past_range(full.substr(1000), fmt::format("bytes 1000-{}/{}", full.size() - 1, full.size())),
       Answer(206, full.substr(1000), {{"Content-Range", fmt::format("bytes 1000-{}/{}", full.size() - 1, full.size())}}),
       "\"v1\""},
      {"fresh", std::nullopt, past_range(full, fmt::format("bytes 0-{}/{}", full.size() - 1, full.size())),
       Answer(200, full), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server(FakeHttpServer::Sequence({c.overrun, c.then}));
    const std::string url = server.BaseUrl() + "/f";
    if (c.partial_before) {
      WriteFile(p.partial, *c.partial_before);
      WriteFile(p.record, RecordFor(url, R"(,"etag":"\"v1\"")"));
    }
    const std::size_t start = c.partial_before.value_or("").size();
    auto given = NewProgress(0);

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0,
                               base::RateLimit(), given);

    EXPECT_EQ(ErrorText(o), "http_bad_range");
    EXPECT_FALSE(fs::exists(p.final_path));
    EXPECT_TRUE(ReadFile(p.partial) == full.substr(0, start))
        << "the partial file holds " << ReadFile(p.partial).size() << " bytes";
    EXPECT_EQ(o.progress, given);
    EXPECT_EQ(given->Downloaded(), static_cast<std::int64_t>(start));
    const auto rec = DecodePartMeta(ReadFile(p.record));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ETag, c.etag_after);
    EXPECT_EQ(rec->LastModified, "");

    Outcome next = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0,
                                  base::RateLimit(), nullptr);
    ASSERT_TRUE(next.result) << ErrorText(next);
    EXPECT_TRUE(ReadFile(p.final_path) == full);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), requests[0].Header("Range"));
  }
}

TEST(DownloadToFileTest, IfRangeCarriesAStrongETagElseTheDate) {
  struct Case {
    std::string stored;  // extra record keys
    std::optional<std::string> if_range;
  } cases[] = {
      {R"(,"etag":"\"s\"","last_modified":"Tue, 01 Oct 2024 10:00:00 GMT")", "\"s\""},
      {R"(,"etag":"W/\"w\"","last_modified":"Tue, 01 Oct 2024 10:00:00 GMT")", "Tue, 01 Oct 2024 10:00:00 GMT"},
      {R"(,"etag":"W/\"w\"")", std::nullopt},
      {R"(,"last_modified":"Tue, 01 Oct 2024 10:00:00 GMT")", "Tue, 01 Oct 2024 10:00:00 GMT"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Paths p;
    WriteFile(p.partial, "abc");
    FakeHttpServer server(FakeHttpServer::Sequence({Answer(500)}));
    const std::string url = server.BaseUrl() + "/f";
    WriteFile(p.record, RecordFor(url, c.stored));
    (void)DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=3-");
    EXPECT_EQ(server.Requests()[0].Header("If-Range"), c.if_range);
  }
}

TEST(DownloadToFileTest, A206OfAnotherDateIsNotAppended) {
  Paths p;
  const std::string full = Bytes(2000, 21);
  WriteFile(p.partial, Bytes(1000, 22));
  FakeHttpServer server(FakeHttpServer::Sequence(
      {Answer(206, full.substr(1000),
              {{"Content-Range", "bytes 1000-1999/2000"}, {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}}),
       Answer(200, full)}));
  const std::string url = server.BaseUrl() + "/f";
  WriteFile(p.record, RecordFor(url, R"(,"last_modified":"Tue, 01 Oct 2024 10:00:00 GMT")"));
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(ReadFile(p.final_path), full);
}

// Attempts one after another at a server whose file may change in between:
// each ends with the server's file whole, or fails, never with a splice of
// two versions or a short file.
TEST(DownloadToFileTest, AttemptsAtAServerThatChangesItsFileNeverSpliceOrPromoteAShortFile) {
  const std::string v1 = Bytes(2000, 51);
  const std::string v2 = Bytes(2000, 52);
  const std::string date = "Tue, 01 Oct 2024 10:00:00 GMT";
  auto cut = [](FakeHttpResponse r, std::size_t n) {
    r.cut_after = n;
    return r;
  };
  using Opt = std::optional<std::string>;
  struct Case {
    std::string name;
    std::vector<FakeHttpResponse> answers;
    std::vector<std::string> errors;  // of each call, "" for success
    Opt final_file;
    std::vector<Opt> ranges, if_ranges;  // of each request
  } cases[] = {
      {"weak ETag, file replaced",
       {cut(Answer(200, v1, {{"ETag", "W/\"v1\""}}), 1000),
        Answer(206, v2.substr(1000), {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "W/\"v2\""}}),
        Answer(200, v2, {{"ETag", "W/\"v2\""}})},
       {"http_incomplete", ""},
       v2,
       {std::nullopt, "bytes=1000-", std::nullopt},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"weak ETag, file unchanged",
       {cut(Answer(200, v1, {{"ETag", "W/\"v1\""}}), 1000),
        Answer(206, v1.substr(1000), {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "W/\"v1\""}})},
       {"http_incomplete", ""},
       v1,
       {std::nullopt, "bytes=1000-"},
       {std::nullopt, std::nullopt}},
      {"date sent and matched, ETag changed within the second",
       {cut(Answer(200, v1, {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}), 1000),
        Answer(206, v2.substr(1000),
               {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "W/\"v2\""}, {"Last-Modified", date}}),
        Answer(200, v2, {{"ETag", "W/\"v2\""}, {"Last-Modified", date}})},
       {"http_incomplete", ""},
       v2,
       {std::nullopt, "bytes=1000-", std::nullopt},
       {std::nullopt, date, std::nullopt}},
      {"strong ETag, same version with a newer date",
       {cut(Answer(200, v1, {{"ETag", "\"s\""}, {"Last-Modified", date}}), 1000),
        Answer(206, v1.substr(1000),
               {{"Content-Range", "bytes 1000-1999/2000"},
                {"ETag", "\"s\""},
                {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}})},
       {"http_incomplete", ""},
       v1,
       {std::nullopt, "bytes=1000-"},
       {std::nullopt, "\"s\""}},
      {"bare 416 after a cut answer, no size expected",
       {cut(Answer(200, v1.substr(0, 1000), {{"ETag", "\"s\""}}), 500), Answer(416),
        Answer(200, v1.substr(0, 1000), {{"ETag", "\"s\""}})},
       {"http_incomplete", ""},
       v1.substr(0, 1000),
       {std::nullopt, "bytes=500-", std::nullopt},
       {std::nullopt, "\"s\"", std::nullopt}},
      {"206 from the middle to a request without Range",
       {Answer(206, v1.substr(500), {{"Content-Range", "bytes 500-1999/2000"}, {"ETag", "\"s\""}}),
        Answer(200, v1, {{"ETag", "\"s\""}})},
       {"http_bad_range", ""},
       v1,
       {std::nullopt, std::nullopt},
       {std::nullopt, std::nullopt}},
      {"206 from the middle after a start again from zero",
       {cut(Answer(200, v1, {{"ETag", "\"s\""}}), 1000), Answer(200, v2, {{"ETag", "\"t\""}}),
        Answer(206, v2.substr(1000), {{"Content-Range", "bytes 1000-1999/2000"}, {"ETag", "\"t\""}})},
       {"http_incomplete", "http_bad_range"},
       std::nullopt,
       {std::nullopt, "bytes=1000-", std::nullopt},
       {std::nullopt, "\"s\"", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server(FakeHttpServer::Sequence(c.answers));
    const std::string url = server.BaseUrl() + "/f";

    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      SCOPED_TRACE(i);
      Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0,
                                 base::RateLimit(), nullptr);
      EXPECT_EQ(ErrorText(o), c.errors[i]);
      if (c.errors[i] == "http_bad_range") {
        // None of the refused bytes begins the partial file, nor does the
        // record name their version.
        EXPECT_EQ(ReadIf(p.partial).value_or("").size(), 0u);
        EXPECT_EQ(DecodePartMeta(ReadFile(p.record))->ETag, "");
      }
    }
    const Opt final_file = ReadIf(p.final_path);
    EXPECT_TRUE(final_file == c.final_file)
        << "final file of " << (final_file ? std::to_string(final_file->size()) + " bytes" : "none")
        << " is not the expected " << (c.final_file ? std::to_string(c.final_file->size()) + " bytes" : "none");
    const auto requests = server.Requests();
    EXPECT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < std::min(requests.size(), c.ranges.size()); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(requests[i].Header("Range"), c.ranges[i]);
      EXPECT_EQ(requests[i].Header("If-Range"), c.if_ranges[i]);
    }
  }
}

// ---------------------------------------------------------------------------
// The partial record's bytes.

TEST(PartialRecordTest, FirstRecordIsCompactOrderedEscapedWithoutLineFeed) {
  Paths p;
  FakeHttpServer server(FakeHttpServer::Sequence({Answer(500)}));
  const std::string url = server.BaseUrl() + "/get?a=1&b=<x>";
  const auto before = base::Time::Now().UnixSeconds();
  const mode_t old_mask = ::umask(0);
  (void)DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 123456789012, base::RateLimit(), nullptr);
  ::umask(old_mask);
  const auto after = base::Time::Now().UnixSeconds();

  const std::string text = ReadFile(p.record);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(
          R"re(\{"url":"(.*)","expected_size":123456789012,"created_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\})re")))
      << text;
  EXPECT_EQ(m[1].str(), server.BaseUrl() + "/get?a=1\\u0026b=\\u003cx\\u003e");
  auto created = base::ParseRFC3339(m[2].str());
  ASSERT_TRUE(created);
  EXPECT_GE(created->UnixSeconds(), before);
  EXPECT_LE(created->UnixSeconds(), after);
  EXPECT_EQ(fs::status(p.record).permissions(), fs::perms(0644));
}

TEST(PartialRecordTest, CarriesCreatedAtAndValidatorsAndTakesNoneFromAFailingAnswer) {
  Paths p;
  WriteFile(p.partial, "12345");
  FakeHttpServer server(FakeHttpServer::Sequence(
      {Answer(404, "", {{"ETag", "\"from-404\""}, {"Last-Modified", "Tue, 01 Oct 2024 10:00:00 GMT"}}),
       Answer(500, "", {{"ETag", "\"later\""}, {"Last-Modified", "Thu, 03 Oct 2024 10:00:00 GMT"}})}));
  const std::string url = server.BaseUrl() + "/f";
  WriteFile(p.record, R"({"url":")" + url +
                          R"(","expected_size":99,"last_modified":"Mon, 30 Sep 2024 10:00:00 GMT",)"
                          R"("created_at":"2020-01-02T03:04:05Z"})");

  Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
  EXPECT_EQ(ErrorText(o), "http_404");
  // The 404's validators are its own: the record's date stays and its empty
  // ETag stays empty; the expected size is the latest call's (0: left out);
  // created_at is the first call's.
  EXPECT_EQ(ReadFile(p.record), R"({"url":")" + url +
                                    R"(","last_modified":"Mon, 30 Sep 2024 10:00:00 GMT",)"
                                    R"("created_at":"2020-01-02T03:04:05Z"})");
  EXPECT_EQ(ReadFile(p.partial), "12345");

  o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 7, base::RateLimit(), nullptr);
  EXPECT_EQ(ErrorText(o), "http_500");
  EXPECT_EQ(ReadFile(p.record),
            R"({"url":")" + url +
                R"(","expected_size":7,"last_modified":"Mon, 30 Sep 2024 10:00:00 GMT",)"
                R"("created_at":"2020-01-02T03:04:05Z"})");
}

// An answer that fails, carrying validators of its own (a proxy's error
// page), leaves the record naming the partial file's version: the next
// attempt's If-Range is the record's date, the origin answers 206 and the
// partial file's bytes are kept.
TEST(PartialRecordTest, AFailingAnswerLeavesTheNextResumeConditionalOnThePartialFilesVersion) {
  const std::string full = Bytes(3000, 23);
  const std::string date = "Mon, 30 Sep 2024 10:00:00 GMT";
  struct Case {
    std::string name;
    FakeHttpResponse failing;
    std::string error;
  } cases[] = {
      {"503 with an ETag", Answer(503, "<html>busy</html>", {{"ETag", "\"errpage\""}}), "http_503"},
      {"500 with an ETag and a date",
       Answer(500, "oops", {{"ETag", "\"errpage\""}, {"Last-Modified", "Thu, 03 Oct 2024 10:00:00 GMT"}}),
       "http_500"},
      {"429 with a date", Answer(429, "", {{"Last-Modified", "Thu, 03 Oct 2024 10:00:00 GMT"}}), "http_429"},
      {"404 with an ETag", Answer(404, "gone", {{"ETag", "W/\"errpage\""}}), "http_404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    WriteFile(p.partial, full.substr(0, 1000));
    std::atomic<int> calls{0};
    // The origin evaluates If-Range: the partial file's date gets the rest,
    // anything else the whole file.
    FakeHttpServer server([&](const FakeHttpRequest& r) {
      if (calls++ == 0) return c.failing;
      if (r.Header("If-Range") == date) {
        return Answer(206, full.substr(1000), {{"Content-Range", "bytes 1000-2999/3000"}, {"Last-Modified", date}});
      }
      return Answer(200, full, {{"Last-Modified", date}});
    });
    const std::string url = server.BaseUrl() + "/f";
    WriteFile(p.record, RecordFor(url, R"(,"last_modified":")" + date + "\""));

    Outcome first = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 3000,
                                   base::RateLimit(), nullptr);
    EXPECT_EQ(ErrorText(first), c.error);
    Outcome second = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 3000,
                                    base::RateLimit(), nullptr);

    ASSERT_TRUE(second.result) << ErrorText(second);
    EXPECT_TRUE(ReadFile(p.final_path) == full);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[1].Header("If-Range"), date);
  }
}

// Whenever the partial file is written from byte 0, the record names the
// version being written (or none, when the answer names none), never the one
// whose bytes the file held before.
TEST(PartialRecordTest, ValidatorsAreTheAnswersWhenThePartialFileIsWrittenFromByteZero) {
  const std::string body = Bytes(2000, 17);
  struct Case {
    std::string name;
    std::string partial_before;
    FakeHttpResponse answer;  // cut after 300 body bytes
    std::string etag, last_modified;
  } cases[] = {
      {"empty partial file, answer of another version", "",
       Answer(200, body, {{"ETag", "\"B\""}, {"Last-Modified", "Wed, 02 Oct 2024 10:00:00 GMT"}}), "\"B\"",
       "Wed, 02 Oct 2024 10:00:00 GMT"},
      {"empty partial file, answer without validators", "", Answer(200, body), "", ""},
      {"resumed request answered 203", Bytes(1000), Answer(203, body, {{"ETag", "\"B\""}}), "\"B\"", ""},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    WriteFile(p.partial, c.partial_before);
    c.answer.cut_after = 300;
    FakeHttpServer server(FakeHttpServer::Sequence({c.answer}));
    const std::string url = server.BaseUrl() + "/f";
    WriteFile(p.record, RecordFor(url, R"(,"etag":"\"A\"","last_modified":"Tue, 01 Oct 2024 10:00:00 GMT")"));

    Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);

    EXPECT_EQ(ErrorText(o), "http_incomplete");
    EXPECT_EQ(ReadFile(p.partial), body.substr(0, 300));
    auto rec = DecodePartMeta(ReadFile(p.record));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ETag, c.etag);
    EXPECT_EQ(rec->LastModified, c.last_modified);
    EXPECT_EQ(rec->CreatedAt, "2020-01-02T03:04:05Z");
  }
}

// An empty partial file (a kill before the first write) rewritten with
// version B, then a server back at version A: the resumed request names B,
// so A's tail is never appended to B's head.
TEST(DownloadToFileTest, AFileRewrittenFromZeroIsNeverSplicedWithTheVersionBefore) {
  Paths p;
  const std::string a = Bytes(2000, 41);
  const std::string b = Bytes(2000, 42);
  FakeHttpResponse b_cut = Answer(200, b, {{"ETag", "\"B\""}});
  b_cut.cut_after = 500;
  FakeHttpServer server(FakeHttpServer::Sequence(
      {b_cut, Answer(206, a.substr(500), {{"Content-Range", "bytes 500-1999/2000"}, {"ETag", "\"A\""}}),
       Answer(200, b, {{"ETag", "\"B\""}})}));
  const std::string url = server.BaseUrl() + "/f";
  WriteFile(p.partial, "");
  WriteFile(p.record, RecordFor(url, R"(,"etag":"\"A\"")"));

  Outcome first = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
  EXPECT_EQ(ErrorText(first), "http_incomplete");
  Outcome second = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);

  ASSERT_TRUE(second.result) << ErrorText(second);
  EXPECT_TRUE(ReadFile(p.final_path) == b) << "the final file is not version B whole";
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("If-Range"), std::nullopt);
  EXPECT_EQ(requests[1].Header("Range"), "bytes=500-");
  EXPECT_EQ(requests[1].Header("If-Range"), "\"B\"");
}

// A transfer killed while it writes the record, before the request or after
// the answer's head (here by the file size limit, whose signal ends the
// process in the middle of the write), leaves a record of the URL: the next
// attempt resumes the partial file with a range request rather than start
// again from zero.
TEST(PartialRecordTest, AKillWhileTheRecordIsWrittenLeavesOneTheNextAttemptResumesBy) {
  const std::string full = Bytes(3000, 71);
  const std::string date = "Wed, 02 Oct 2024 10:00:00 GMT";
  struct Case {
    std::string name;
    std::int64_t expected_size;  // a size the record there lacks makes the first write larger
    std::size_t requests;        // that reached the server, the next attempt's included
  } cases[] = {
      {"killed in the write before the request", 123456789, 1},
      // The answer's date, which the record lacks, makes the second write larger.
      {"killed in the write after the answer's head", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server([&](const FakeHttpRequest& r) {
      if (r.Header("Range") == "bytes=1000-") {
        return Answer(206, full.substr(1000), {{"Content-Range", "bytes 1000-2999/3000"}, {"Last-Modified", date}});
      }
      return Answer(200, full, {{"Last-Modified", date}});
    });
    const std::string url = server.BaseUrl() + "/f";
    WriteFile(p.partial, full.substr(0, 1000));
    const std::string record = RecordFor(url);
    WriteFile(p.record, record);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // No file may grow past the record as it is: the first write that
      // would ends the process with SIGXFSZ.
      const rlimit no_core{0, 0};
      const rlimit file_size{static_cast<rlim_t>(record.size()), static_cast<rlim_t>(record.size())};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &file_size);
      ::signal(SIGXFSZ, SIG_DFL);
      base::HttpClient client(base::HttpClientOptions{.timeout = std::chrono::seconds(30), .follow_redirects = true,
                                                      .ca_file = {}});
      (void)DownloadToFile(base::Context::Background(), &client, url, p.final_path.string(), c.expected_size,
                           base::RateLimit(), nullptr);
      ::_exit(0);
    }
    int status = 0;
    const bool ended = testing::WaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(30));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
    EXPECT_EQ(ReadFile(p.partial), full.substr(0, 1000));

    Outcome next = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0,
                                  base::RateLimit(), nullptr);

    ASSERT_TRUE(next.result) << ErrorText(next);
    EXPECT_TRUE(ReadFile(p.final_path) == full);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.back().Header("Range"), "bytes=1000-");
  }
}

// A name long enough that its record fits the file system but the
// temporary name it is written under first does not: the record is written
// all the same, and a broken-off attempt is resumed.
TEST(PartialRecordTest, ANameWithoutRoomForTheRecordsTemporaryNameIsStillResumed) {
  TempDir dir;
  const long name_max = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
  if (name_max <= 0) GTEST_SKIP() << "the file system sets no name limit";
  // The record's name is one byte short of the limit.
  const std::string name(static_cast<std::size_t>(name_max) - std::string(".part.meta.json").size() - 1, 'n');
  const fs::path final_path = dir / name;
  const std::string full = Bytes(3000, 73);
  FakeHttpResponse cut = Answer(200, full, {{"ETag", "\"e\""}});
  cut.cut_after = 1000;
  FakeHttpServer server(FakeHttpServer::Sequence(
      {cut, Answer(206, full.substr(1000), {{"Content-Range", "bytes 1000-2999/3000"}, {"ETag", "\"e\""}})}));
  const std::string url = server.BaseUrl() + "/f";

  Outcome first =
      DownloadToFile(base::Context::Background(), &Client(), url, final_path.string(), 0, base::RateLimit(), nullptr);
  EXPECT_EQ(ErrorText(first), "http_incomplete");
  const std::optional<std::string> record = ReadIf(PartialRecordPath(final_path.string()));
  ASSERT_TRUE(record) << "no record";
  EXPECT_EQ(DecodePartMeta(*record).value_or(partMeta{}).ETag, "\"e\"");
  Outcome second =
      DownloadToFile(base::Context::Background(), &Client(), url, final_path.string(), 0, base::RateLimit(), nullptr);

  ASSERT_TRUE(second.result) << ErrorText(second);
  EXPECT_TRUE(ReadFile(final_path) == full);
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[1].Header("Range"), "bytes=1000-");
}

TEST(PartialRecordTest, EncodeAndDecode) {
  partMeta m{
      .URL = "http://h/a&b", .ExpectedSize = 0, .ETag = "", .LastModified = "x", .CreatedAt = "2024-05-01T12:00:00Z"};
  EXPECT_EQ(EncodePartMeta(m),
            R"({"url":"http://h/a\u0026b","last_modified":"x","created_at":"2024-05-01T12:00:00Z"})");
  EXPECT_EQ(DecodePartMeta(EncodePartMeta(m)).value(), m);
  EXPECT_EQ(EncodePartMeta(partMeta{}), R"({"url":""})");
  EXPECT_FALSE(DecodePartMeta(""));
  EXPECT_FALSE(DecodePartMeta("{} x"));
  EXPECT_EQ(DecodePartMeta(R"( {"Url":"u","ETAG":"e","expected_size":5,"zzz":null} )").value(),
            (partMeta{.URL = "u", .ExpectedSize = 5, .ETag = "e", .LastModified = "", .CreatedAt = ""}));
}

// ---------------------------------------------------------------------------

TEST(DownloadToFileTest, RequestFailureIsReportedAndKeepsTheRecord) {
  Paths p;
  int port = 0;
  {
    FakeHttpServer gone(FakeHttpServer::Sequence({}));
    port = gone.Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f";
  WriteFile(p.partial, "abc");
  WriteFile(p.record, RecordFor(url));
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0, base::RateLimit(), nullptr);
  ASSERT_FALSE(o.result);
  EXPECT_THAT(o.result.error().Message(), ::testing::HasSubstr("127.0.0.1"));
  EXPECT_EQ(o.progress, nullptr);
  EXPECT_EQ(ReadFile(p.partial), "abc");
  EXPECT_EQ(DecodePartMeta(ReadFile(p.record))->CreatedAt, "2020-01-02T03:04:05Z");
}

TEST(DownloadToFileTest, UnsupportedSchemeIsRefused) {
  Paths p;
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), "file:///etc/passwd", p.final_path.string(), 0, base::RateLimit(),
                             nullptr);
  EXPECT_FALSE(o.result);
  EXPECT_FALSE(fs::exists(p.final_path));
  EXPECT_FALSE(fs::exists(p.partial));
}

TEST(DownloadToFileTest, CancelledBeforeTheRequestKeepsTheCancellationInTheChain) {
  Paths p;
  FakeHttpServer server(FakeHttpServer::Sequence({Answer(200, "x")}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Outcome o = DownloadToFile(ctx, &Client(), server.BaseUrl() + "/f", p.final_path.string(), 0, base::RateLimit(), nullptr);
  ASSERT_FALSE(o.result);
  EXPECT_TRUE(base::Is(o.result.error(), base::kCancelled));
  EXPECT_FALSE(fs::exists(p.final_path));
}

TEST(DownloadToFileTest, TheTransferConnectionProbesASilentPeerWithKeepAlive) {
  Paths p;
  std::mutex mu;
  std::optional<testing::KeepAliveSettings> seen;  // on the agent's end, while the request runs
  std::optional<FakeHttpServer> server;
  server.emplace([&](const FakeHttpRequest& req) {
    auto settings = testing::KeepAliveOfOwnSocket(req.peer_port, server->Port());
    std::lock_guard lock(mu);
    seen = settings;
    return Answer(200, "body");
  });
  // No client given: the transfer's own.
  Outcome o = DownloadToFile(base::Context::Background(), nullptr, server->BaseUrl() + "/f", p.final_path.string(), 0,
                             base::RateLimit(), nullptr);
  ASSERT_TRUE(o.result) << o.result.error().Message();
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen) << "the transfer's socket was not found";
  EXPECT_EQ(*seen, testing::AgentKeepAlive());
}

// A peer that stays connected but sends nothing ends the attempt with a code
// of its own, also when the body fell short of its announced length; what
// arrived stays for the next attempt, which resumes it.
TEST(DownloadToFileTest, ASilentPeerEndsTheAttemptAsStalledAndTheNextOneResumes) {
  const std::string full = Bytes(3000, 17);
  struct Case {
    std::string name;
    std::optional<std::string> partial_before;  // an earlier attempt's bytes, with their record
    FakeHttpResponse silent;
    std::int64_t kept;  // bytes in the partial file after the stalled attempt
  };
  FakeHttpResponse before_head;
  before_head.silent = true;
  FakeHttpResponse in_body = Answer(200, full, {{"ETag", "\"e1\""}});
  in_body.silent_after = 1200;
  FakeHttpResponse in_body_without_length = in_body;
  in_body_without_length.content_length = false;
  const Case cases[] = {
      {"silent before the head", full.substr(0, 1200), before_head, 1200},
      {"silent inside a body of known length", std::nullopt, in_body, 1200},
      {"silent inside a body of unknown length", std::nullopt, in_body_without_length, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Paths p;
    FakeHttpServer server(FakeHttpServer::Sequence(
        {c.silent, Answer(206, full.substr(1200), {{"Content-Range", "bytes 1200-2999/3000"}, {"ETag", "\"e1\""}})}));
    const std::string url = server.BaseUrl() + "/f";
    if (c.partial_before) {
      WriteFile(p.partial, *c.partial_before);
      WriteFile(p.record, RecordFor(url, R"(,"etag":"\"e1\"")"));
    }
    TransferOptions options;
    options.stall_limit = std::chrono::milliseconds(50);

    Outcome stalled = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0,
                                     base::RateLimit(), nullptr, options);
    ASSERT_FALSE(stalled.result);
    EXPECT_EQ(ErrorText(stalled), "http_stalled");
    EXPECT_TRUE(base::Is(stalled.result.error(), kErrStalled));
    EXPECT_TRUE(base::Is(stalled.result.error(), base::kStalled));
    EXPECT_FALSE(fs::exists(p.final_path));
    EXPECT_EQ(ReadFile(p.partial), full.substr(0, static_cast<std::size_t>(c.kept)));
    EXPECT_EQ(DecodePartMeta(ReadFile(p.record))->ETag, "\"e1\"");
    if (c.partial_before) {
      EXPECT_EQ(stalled.progress, nullptr);  // no answer came
    } else {
      ASSERT_NE(stalled.progress, nullptr);
      EXPECT_EQ(stalled.progress->Downloaded(), c.kept);
    }

    Outcome resumed = DownloadToFile(base::Context::Background(), &Client(), url, p.final_path.string(), 0,
                                     base::RateLimit(), nullptr, options);
    ASSERT_TRUE(resumed.result) << resumed.result.error().Message();
    EXPECT_EQ(ReadFile(p.final_path), full);
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].Header("Range"), "bytes=1200-");
  }
}

// The body goes through the limiter: with a fake clock the waits add up to
// what the rate allows beyond the full bucket at the start.
TEST(DownloadToFileTest, BodyIsReadThroughTheLimiter) {
  Paths p;
  const std::string body = Bytes(100 * 1024, 31);
  FakeHttpServer server(FakeHttpServer::Sequence({Answer(200, body)}));
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto slept = std::make_shared<std::chrono::nanoseconds>(0);
  TransferOptions options;
  options.limiter_clock.now = [now] { return *now; };
  options.limiter_clock.sleep = [now, slept](const base::Ctx&, std::chrono::nanoseconds d) -> base::Status {
    *now += d;
    *slept += d;
    return {};
  };
  Outcome o = DownloadToFile(base::Context::Background(), &Client(), server.BaseUrl() + "/f", p.final_path.string(), 0,
                             base::RateLimit::BytesPerSecond(32 * 1024), nullptr, options);
  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_EQ(ReadFile(p.final_path), body);
  // 100 KiB at 32 KiB/s with a full first second: 68 KiB to wait for.
  const double seconds = std::chrono::duration<double>(*slept).count();
  EXPECT_NEAR(seconds, 68.0 / 32.0, 0.05);
}

// ---------------------------------------------------------------------------
// The folder the transfer works in.

// The names in folder and everything below it, relative to it.
std::set<std::string> Tree(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.insert(fs::relative(e.path(), folder).string());
  return out;
}

// Every file of a transfer is reached through its destination's folder,
// never by the folder's path: a folder moved away while the body comes gets
// the partial file and the final file where it is now, and a folder made at
// its old path meanwhile (as another agent would make and hold one) is never
// touched. A folder removed before or during the transfer fails it, and
// nothing is made again at its path.
TEST(HTTPTransferTest, EveryFileIsReachedThroughTheDestinationsFolder) {
  enum class Then { kMovedMidBody, kRemovedMidBody, kRemovedBeforehand };
  struct Case {
    std::string name;
    Then then;
  } cases[] = {
      {"moved while the body comes, a new folder made at its path", Then::kMovedMidBody},
      {"removed while the body comes", Then::kRemovedMidBody},
      {"removed before the transfer starts", Then::kRemovedBeforehand},
  };
  const std::string body = Bytes(100000, 81);
  constexpr std::size_t kBeforeGate = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    const fs::path dl = top / "dl";
    const fs::path moved = top / "moved";
    fs::create_directories(dl);
    FakeHttpResponse held = Answer(200, body, {{"ETag", "\"e\""}});
    held.gate = std::make_shared<testing::Gate>();
    held.gate_after = kBeforeGate;
    FakeHttpServer server(FakeHttpServer::Sequence({held}));
    const HTTPTransfer transfer(nullptr, server.BaseUrl() + "/f", 0);
    const Destination dest{.root = std::make_shared<const base::Dir>(base::Dir::Open(dl.string()).value()),
                           .rel = "sub/file.bin",
                           .final_path = (dl / "sub" / "file.bin").string()};
    auto progress = NewProgress(0);

    if (c.then == Then::kRemovedBeforehand) {
      fs::remove(dl);
      Outcome out = transfer.Fetch(base::Context::Background(), dest, progress, base::RateLimit());
      ASSERT_FALSE(out.result);
      const auto* code = base::Find<std::error_code>(out.result.error());
      ASSERT_NE(code, nullptr) << ErrorText(out);
      EXPECT_EQ(*code, std::errc::no_such_file_or_directory) << ErrorText(out);
      EXPECT_TRUE(server.Requests().empty());
      EXPECT_TRUE(Tree(top.path()).empty());
      continue;
    }

    std::optional<Outcome> out;
    std::thread fetching([&] { out = transfer.Fetch(base::Context::Background(), dest, progress, base::RateLimit()); });
    // The bytes before the gate are counted only once the partial file is open.
    const bool mid_body = held.gate->WaitForWaiting(1, std::chrono::seconds(10)) &&
                          testing::WaitFor([&] { return progress->Downloaded() == kBeforeGate; },
                                           std::chrono::seconds(10));
    if (mid_body && c.then == Then::kMovedMidBody) {
      fs::rename(dl, moved);
      fs::create_directories(dl / "sub");
      WriteFile(dl / "theirs", "theirs");
    }
    if (mid_body && c.then == Then::kRemovedMidBody) {
      fs::remove_all(dl);
    }
    held.gate->Open();
    fetching.join();
    ASSERT_TRUE(mid_body);
    ASSERT_TRUE(out.has_value());

    if (c.then == Then::kMovedMidBody) {
      ASSERT_TRUE(out->result) << ErrorText(*out);
      EXPECT_EQ(out->result->FilePath, dest.final_path);
      EXPECT_TRUE(ReadFile(moved / "sub" / "file.bin") == body);
      EXPECT_EQ(Tree(moved), (std::set<std::string>{"sub", "sub/file.bin"}));
      EXPECT_EQ(Tree(dl), (std::set<std::string>{"sub", "theirs"}));
      EXPECT_EQ(ReadFile(dl / "theirs"), "theirs");
    } else {
      ASSERT_FALSE(out->result) << "the transfer succeeded into a removed folder";
      EXPECT_TRUE(Tree(top.path()).empty());
    }
  }
}

}  // namespace
}  // namespace ferrovane::download
