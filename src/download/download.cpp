#include "download/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <tuple>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/number.h"
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"

namespace ferrovane::download {

constexpr auto JsonFields(const partMeta*) {
  return std::tuple{json::Field("url", &partMeta::URL), json::Optional("expected_size", &partMeta::ExpectedSize),
                    json::Optional("etag", &partMeta::ETag), json::Optional("last_modified", &partMeta::LastModified),
                    json::Optional("created_at", &partMeta::CreatedAt)};
}

std::string EncodePartMeta(const partMeta& meta) { return json::Encode(meta).value_or(std::string()); }

base::Result<partMeta> DecodePartMeta(std::string_view text) {
  partMeta meta;
  if (auto st = json::DecodeWhole(text, meta); !st) return std::unexpected(st.error());
  return meta;
}

std::string PartialPath(std::string_view final_path) { return std::string(final_path) + ".part"; }
std::string PartialRecordPath(std::string_view final_path) { return std::string(final_path) + ".part.meta.json"; }

namespace {

// Body bytes are taken, counted and written in pieces of at most this size.
constexpr std::size_t kChunk = 32 * 1024;

// Ends an exchange from the header callback when the answer's body is not
// wanted; never leaves this file.
const base::Sentinel kBodyNotRead{"response body not read"};


base::HttpClient& DefaultClient() {
  // Never destroyed: transfers may still run on other threads at exit.
  static auto* client =
      new base::HttpClient(base::HttpClientOptions{.timeout = {}, .follow_redirects = true, .ca_file = {}});
  return *client;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  base::Result<std::string> text = base::ReadAll(fd.get(), path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Replaces the record's file as a whole. A record that cannot be written
// never fails the transfer: it only costs the resume of a later attempt.
void WriteRecord(const std::string& path, const partMeta& meta) {
  auto text = json::Encode(meta);
  if (!text) return;
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  (void)base::WriteAll(fd.get(), *text, path);
  (void)fd.Close(path);
}

void RemoveQuietly(const std::string& path) { (void)::unlink(path.c_str()); }


std::optional<std::int64_t> ParseCount(std::string_view s) {
  auto v = base::ParseDecimal(base::TrimSpace(s), base::kCount);
  return v ? std::optional(*v) : std::nullopt;
}

// "bytes first-last/complete", "bytes first-last/*" or "bytes */complete",
// the unit in any letter case.
struct ContentRange {
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  std::optional<std::int64_t> complete;
};

std::optional<ContentRange> ParseContentRange(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.size() < 6 || base::ToLowerASCII(v.substr(0, 6)) != "bytes ") return std::nullopt;
  v.remove_prefix(6);
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view range = base::TrimSpace(v.substr(0, slash));
  const std::string_view complete = base::TrimSpace(v.substr(slash + 1));
  ContentRange cr;
  if (complete != "*") {
    cr.complete = ParseCount(complete);
    if (!cr.complete) return std::nullopt;
  }
  if (range != "*") {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    cr.first = ParseCount(range.substr(0, dash));
    cr.last = ParseCount(range.substr(dash + 1));
    if (!cr.first || !cr.last || *cr.last < *cr.first) return std::nullopt;
  }
  return cr;
}

// Weak validators ("W/...") cannot make a range request conditional.
bool IsStrongETag(std::string_view etag) { return !etag.empty() && !etag.starts_with("W/"); }

// What an answer's status and headers call for.
enum class Action { kNone, kWrite, kRestart, kPromote, kFail };

struct Attempt {
  const base::Ctx& ctx;
  base::HttpClient& client;
  const std::string& url;
  const std::string& final_path;
  std::int64_t expected_size;
  std::int64_t bytes_per_sec;
  const std::shared_ptr<Progress>& given;
  const TransferOptions& options;
  bool restarted;
};

Outcome Failure(base::Error e, std::shared_ptr<Progress> progress = nullptr) {
  return Outcome{std::unexpected(std::move(e)), std::move(progress)};
}

Outcome Run(const Attempt& a);

// A complete partial file becomes the final file as it is.
Outcome Promote(const std::string& partial, const std::string& record, const std::string& final_path,
                std::int64_t expected_size) {
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    const int err = errno;
    return Failure(base::Error(
        fmt::format("rename {} {}: {}", partial, final_path, std::error_code(err, std::generic_category()).message())));
  }
  RemoveQuietly(record);
  struct stat st {};
  const std::int64_t size = ::stat(final_path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  auto p = NewProgress(expected_size);
  p->SetDownloaded(size);
  return Outcome{Result{final_path, size}, std::move(p)};
}

Outcome Run(const Attempt& a) {
  const std::string partial = PartialPath(a.final_path);
  const std::string record = PartialRecordPath(a.final_path);

  if (auto s = base::MakeDirs(base::DirOf(a.final_path)); !s) return Failure(s.error());

  partMeta meta{.URL = a.url,
                .ExpectedSize = a.expected_size,
                .ETag = {},
                .LastModified = {},
                .CreatedAt = base::FormatRFC3339Seconds(base::Time::Now())};

  // Resume only a regular partial file whose record names this very URL;
  // anything else at the partial path is not ours to judge or delete.
  std::int64_t offset = 0;
  struct stat st {};
  if (!a.restarted && ::stat(partial.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::optional<partMeta> old;
    if (auto text = ReadWhole(record)) {
      if (auto decoded = DecodePartMeta(*text)) old = std::move(*decoded);
    }
    if (old && base::TrimSpace(old->URL) == a.url) {
      offset = static_cast<std::int64_t>(st.st_size);
      if (!old->ETag.empty()) meta.ETag = old->ETag;
      if (!old->LastModified.empty()) meta.LastModified = old->LastModified;
      if (!old->CreatedAt.empty()) meta.CreatedAt = old->CreatedAt;
    } else {
      RemoveQuietly(partial);
      RemoveQuietly(record);
    }
  }
  WriteRecord(record, meta);

  base::HttpRequest request;
  request.method = "GET";
  request.url = a.url;
  // Which validator, if any, made the range request conditional.
  enum class Sent { kNone, kETag, kDate } sent = Sent::kNone;
  if (offset > 0) {
    request.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    if (IsStrongETag(meta.ETag) && !base::HasControlChar(meta.ETag)) {
      request.headers.push_back({"If-Range", meta.ETag});
      sent = Sent::kETag;
    } else if (!meta.LastModified.empty() && !base::HasControlChar(meta.LastModified)) {
      request.headers.push_back({"If-Range", meta.LastModified});
      sent = Sent::kDate;
    }
  }

  Action action = Action::kNone;
  std::optional<base::Error> failure;  // for kFail, and a failed write while copying
  base::Fd file;
  std::int64_t start = 0;                    // where the body's first byte goes
  std::optional<std::int64_t> promised_end;  // the file length the answer announces
  std::int64_t copied = 0;
  std::shared_ptr<Progress> in_use;
  std::optional<TokenBucket> bucket;

  base::HttpStreamHandler handler;
  handler.on_headers = [&](long status, const std::vector<base::HttpHeader>& headers) -> base::Status {
    const std::string* etag = base::FindHeader(headers, "ETag");
    const std::string* last_modified = base::FindHeader(headers, "Last-Modified");
    const std::string* content_range = base::FindHeader(headers, "Content-Range");
    const std::string* content_length = base::FindHeader(headers, "Content-Length");
    // A server that ignores If-Range still names the version it sends.
    const bool validator_changed =
        (sent == Sent::kETag && etag && !etag->empty() && *etag != meta.ETag) ||
        (sent == Sent::kDate && last_modified && !last_modified->empty() && *last_modified != meta.LastModified);
    if (etag && !etag->empty() && meta.ETag.empty()) meta.ETag = *etag;
    if (last_modified && !last_modified->empty() && meta.LastModified.empty()) meta.LastModified = *last_modified;
    WriteRecord(record, meta);

    const bool resuming = offset > 0;
    if (status == 404) {
      action = Action::kFail;
      failure = base::Error(std::string(kErrHTTP404));
    } else if (resuming && status == 200) {
      action = Action::kRestart;  // the range was ignored, or the file changed
    } else if (resuming && status == 206) {
      const std::string want = fmt::format("bytes {}-", offset);
      const bool starts_right = !content_range || content_range->empty() || base::ToLowerASCII(*content_range).starts_with(want);
      action = starts_right && !validator_changed ? Action::kWrite : Action::kRestart;
    } else if (resuming && status == 416) {
      // Nothing left to send is only believable when the server's length is
      // the partial file's.
      bool complete = false;
      if (content_range && !content_range->empty()) {
        auto cr = ParseContentRange(*content_range);
        complete = cr && !cr->first && cr->complete == offset;
      } else {
        complete = a.expected_size == 0 || a.expected_size == offset;
      }
      action = complete ? Action::kPromote : Action::kRestart;
    } else if (status < 200 || status > 299) {
      action = Action::kFail;
      failure = base::Error(fmt::format("http_{}", status));
    } else {
      action = Action::kWrite;
    }
    if (action != Action::kWrite) return base::Fail(base::Error(kBodyNotRead));

    const bool append = resuming && status == 206;
    start = append ? offset : 0;
    file = base::Fd(append ? ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                     : ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
      action = Action::kFail;
      failure = base::SystemError("open", partial, errno);
      return base::Fail(base::Error(kBodyNotRead));
    }

    if (a.given) {
      in_use = a.given;
      in_use->SetExpected(a.expected_size);
      in_use->SetStartIfUnset(Progress::Clock::now());
    } else {
      in_use = NewProgress(a.expected_size);
    }
    in_use->SetDownloaded(start);

    if (content_length) {
      if (auto n = ParseCount(*content_length)) promised_end = start + *n;
    }
    if (status == 206 && content_range) {
      if (auto cr = ParseContentRange(*content_range); cr && cr->last) {
        const std::int64_t end = cr->complete ? *cr->complete : *cr->last + 1;
        promised_end = std::max(promised_end.value_or(0), end);
      }
    }
    if (a.bytes_per_sec > 0) bucket.emplace(a.bytes_per_sec, a.options.limiter_clock);
    return {};
  };
  handler.on_body = [&](std::span<const char> block) -> base::Status {
    while (!block.empty()) {
      std::size_t n = std::min(block.size(), kChunk);
      if (bucket) {
        auto allowed = bucket->Reserve(a.ctx, n);
        if (!allowed) return std::unexpected(allowed.error());
        n = *allowed;
      }
      // Counted as soon as taken, before it is written.
      in_use->AddDownloaded(static_cast<std::int64_t>(n));
      if (bucket) bucket->Consume(n);
      if (auto w = base::WriteAll(file.get(), std::string_view(block.data(), n), partial); !w) {
        failure = w.error();
        return w;
      }
      copied += static_cast<std::int64_t>(n);
      block = block.subspan(n);
    }
    return {};
  };

  base::Result<long> streamed = a.client.Stream(a.ctx, request, handler);

  switch (action) {
    case Action::kNone:
      // The request failed before an answer came.
      return Failure(streamed ? base::Error("no response") : streamed.error());
    case Action::kFail:
      return Failure(*failure);
    case Action::kRestart: {
      RemoveQuietly(partial);
      RemoveQuietly(record);
      Attempt again = a;
      again.restarted = true;
      return Run(again);
    }
    case Action::kPromote:
      return Promote(partial, record, a.final_path, a.expected_size);
    case Action::kWrite:
      break;
  }

  const bool short_body = promised_end && start + copied < *promised_end;
  if (!streamed) {
    // Our own write failure, or a stop, is reported as it is.
    if (failure) return Failure(*failure, in_use);
    if (a.ctx->Done() || base::Is(streamed.error(), base::kCancelled) ||
        base::Is(streamed.error(), base::kDeadlineExceeded) || !short_body) {
      return Failure(streamed.error(), in_use);
    }
    return Failure(base::Error::WithIdentity(kErrIncomplete, std::string(kErrIncomplete.text), streamed.error()),
                   in_use);
  }
  if (short_body) {
    (void)file.Close(partial);
    return Failure(base::Error(kErrIncomplete), in_use);
  }
  if (auto s = file.Close(partial); !s) return Failure(s.error(), in_use);
  if (::rename(partial.c_str(), a.final_path.c_str()) != 0) {
    const int err = errno;
    return Failure(base::Error(fmt::format("rename {} {}: {}", partial, a.final_path,
                                           std::error_code(err, std::generic_category()).message())),
                   in_use);
  }
  RemoveQuietly(record);
  return Outcome{Result{a.final_path, start + copied}, in_use};
}

}  // namespace

Outcome DownloadToFile(const base::Ctx& ctx, base::HttpClient* client, std::string_view url, std::string_view dest_path,
                       std::int64_t expected_size, std::int64_t bytes_per_sec, std::shared_ptr<Progress> progress,
                       const TransferOptions& options) {
  const std::string u(base::TrimSpace(url));
  const std::string p(base::TrimSpace(dest_path));
  if (u.empty()) return Failure(base::Error(std::string(kErrEmptyURL)));
  if (p.empty()) return Failure(base::Error(std::string(kErrEmptyDestPath)));
  return Run(
      Attempt{ctx, client ? *client : DefaultClient(), u, p, expected_size, bytes_per_sec, progress, options, false});
}

}  // namespace ferrovane::download
