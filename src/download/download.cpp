#include "download/download.h"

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
#include "base/platform.h"
#include "base/text.h"
#include "base/time.h"
#include "download/resume.h"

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

void RemoveSideFile(const base::Dir& dir, const std::string& name) { (void)dir.Remove(name); }

namespace {

// Body bytes are taken, counted and written in pieces of at most this size.
constexpr std::size_t kChunk = 32 * 1024;

// Ends an exchange from the header callback when the answer's body is not
// wanted; never leaves this file.
const base::Sentinel kBodyNotRead{"response body not read"};

// A record holds a URL and a few short fields; anything larger is not one of
// ours and counts as unreadable.
constexpr std::size_t kRecordLimit = 64 * 1024;

base::HttpClient& DefaultClient() {
  // Never destroyed: transfers may still run on other threads at exit.
  static auto* client =
      new base::HttpClient(base::HttpClientOptions{.timeout = {}, .follow_redirects = true, .ca_file = {}});
  return *client;
}

// Replaces the record at name in dir as a whole, never writing through a
// link: a stop at any moment leaves the record before or the one after, so a
// kill never costs the partial file its resume. A record that cannot be
// written never fails the transfer: it only costs the resume of a later
// attempt.
void WriteRecord(const base::Dir& dir, const std::string& name, const partMeta& meta) {
  auto text = json::Encode(meta);
  if (!text) return;
  base::Status replaced = dir.ReplaceOwnFile(name, *text, 0644);
  const auto* code = replaced ? nullptr : base::Find<std::error_code>(replaced.error());
  if (code == nullptr || *code != std::errc::filename_too_long) return;
  // A name that takes the record but not the temporary name beside it: the
  // record is written in place, which a stop may cut short, rather than never.
  base::Result<base::Fd> fd = dir.OpenOwnFile(name, base::OwnOpen::kFromZero, 0644);
  if (!fd) return;
  (void)base::WriteAll(fd->get(), *text, dir.PathOf(name));
  (void)fd->Close(dir.PathOf(name));
}

struct Attempt {
  const base::Ctx& ctx;
  base::HttpClient& client;
  const std::string& url;
  const Destination& dest;
  std::int64_t expected_size;
  base::RateLimit limit;
  const std::shared_ptr<Progress>& given;
  const TransferOptions& options;
  bool restarted;
};

Outcome Failure(base::Error e, std::shared_ptr<Progress> progress = nullptr) {
  return Outcome{std::unexpected(std::move(e)), std::move(progress)};
}

Outcome Run(const Attempt& a);

// A complete partial file becomes the final file (name in dir) as it is.
Outcome Promote(const base::Dir& dir, const std::string& partial, const std::string& record, const std::string& name,
                const std::string& final_path, std::int64_t expected_size) {
  if (auto renamed = dir.Rename(partial, name); !renamed) return Failure(renamed.error());
  RemoveSideFile(dir, record);
  const std::optional<struct stat> st = dir.Stat(name, true);
  const std::int64_t size = st ? static_cast<std::int64_t>(st->st_size) : 0;
  auto p = NewProgress(expected_size);
  p->SetDownloaded(size);
  return Outcome{Result{final_path, size}, std::move(p)};
}

// The record's validators become v.
void SetValidators(partMeta& meta, const Validators& v) {
  meta.ETag = v.etag;
  meta.LastModified = v.last_modified;
}

Outcome Run(const Attempt& a) {
  base::Result<base::Dir> folder = a.dest.MakeFolder();
  if (!folder) return Failure(folder.error());
  const base::Dir& dir = *folder;
  const std::string name = a.dest.Name();
  const std::string partial = PartialPath(name);
  const std::string record = PartialRecordPath(name);
  const std::string partial_path = dir.PathOf(partial);  // for messages

  partMeta meta{.URL = a.url,
                .ExpectedSize = a.expected_size,
                .ETag = {},
                .LastModified = {},
                .CreatedAt = base::FormatRFC3339Seconds(base::Time::Now())};

  // Resume only the agent's own partial file, whose record names this very
  // URL; a link or anything else at the partial path is removed (never what
  // it points to) and the transfer starts from zero.
  ResumeState resume{.offset = 0, .expected_size = a.expected_size, .record = {}};
  const std::optional<std::int64_t> size = a.restarted ? std::nullopt : dir.OwnFileSizeOrRemove(partial);
  if (size) {
    std::optional<partMeta> old;
    if (auto text = dir.ReadOwnFile(record, kRecordLimit)) {
      if (auto decoded = DecodePartMeta(*text)) old = std::move(*decoded);
    }
    if (old && base::TrimSpace(old->URL) == a.url) {
      resume.offset = *size;
      // Validators describe bytes: an empty partial file has none.
      if (resume.offset > 0) resume.record = Validators{old->ETag, old->LastModified};
      if (!old->CreatedAt.empty()) meta.CreatedAt = old->CreatedAt;
    } else {
      RemoveSideFile(dir, partial);
      RemoveSideFile(dir, record);
    }
  }
  SetValidators(meta, resume.record);
  WriteRecord(dir, record, meta);

  base::HttpRequest request;
  request.method = "GET";
  request.url = a.url;
  request.headers = ResumeHeaders(resume);
  request.stall_limit = a.options.stall_limit;

  std::optional<Decision> decision;
  std::optional<base::Error> failure;  // opening, or writing while copying
  base::Fd file;
  std::int64_t copied = 0;
  bool past_range = false;  // the body ran past its range's end
  std::shared_ptr<Progress> in_use;
  std::optional<TokenBucket> bucket;

  base::HttpStreamHandler handler;
  // Called as soon as the final answer's headers end, also when its body
  // then breaks off before the first byte.
  handler.on_headers = [&](long status, const std::vector<base::HttpHeader>& headers) -> base::Status {
    decision = Decide(status, headers, resume);
    const Action action = decision->action;
    if (action != Action::kWriteFromZero) {
      SetValidators(meta, decision->validators);
      WriteRecord(dir, record, meta);
    }
    if (action != Action::kAppend && action != Action::kWriteFromZero) return base::Fail(base::Error(kBodyNotRead));

    base::Result<base::Fd> opened = dir.OpenOwnFile(
        partial, action == Action::kAppend ? base::OwnOpen::kAppend : base::OwnOpen::kFromZero);
    if (!opened) {
      failure = opened.error();
      return base::Fail(base::Error(kBodyNotRead));
    }
    file = std::move(*opened);
    // Only once the old bytes are gone does the record name the new version:
    // a stop in between leaves an empty partial file, which is never resumed
    // by its validators.
    if (action == Action::kWriteFromZero) {
      SetValidators(meta, decision->validators);
      WriteRecord(dir, record, meta);
    }

    if (a.given) {
      in_use = a.given;
      in_use->SetExpected(a.expected_size);
      in_use->SetStartIfUnset(Progress::Clock::now());
    } else {
      in_use = NewProgress(a.expected_size);
    }
    in_use->SetDownloaded(decision->start);
    if (a.limit.Limited()) bucket.emplace(a.limit.BytesPerSec(), a.options.limiter_clock);
    return {};
  };
  handler.on_body = [&](std::span<const char> block) -> base::Status {
    if (decision->range_end &&
        static_cast<std::int64_t>(block.size()) > *decision->range_end - decision->start - copied) {
      past_range = true;
      return base::Fail(base::Error(std::string(kErrBadRange)));
    }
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
      if (auto w = base::WriteAll(file.get(), std::string_view(block.data(), n), partial_path); !w) {
        failure = w.error();
        return w;
      }
      copied += static_cast<std::int64_t>(n);
      block = block.subspan(n);
    }
    return {};
  };

  base::Result<long> streamed = a.client.Stream(a.ctx, request, handler);
  // A silent peer has a code of its own, whatever length the answer promised.
  if (!streamed && base::Is(streamed.error(), base::kStalled)) {
    streamed = std::unexpected(base::Error::WithIdentity(kErrStalled, std::string(kErrStalled.text), streamed.error()));
  }

  // No answer came: the request failed.
  if (!decision) return Failure(streamed ? base::Error("no response") : streamed.error());
  switch (decision->action) {
    case Action::kFail:
      return Failure(base::Error(decision->error));
    case Action::kRestart: {
      a.options.remove_side_file(dir, partial);
      a.options.remove_side_file(dir, record);
      Attempt again = a;
      again.restarted = true;
      return Run(again);
    }
    case Action::kPromote:
      return Promote(dir, partial, record, name, a.dest.final_path, a.expected_size);
    case Action::kAppend:
    case Action::kWriteFromZero:
      break;
  }
  if (!in_use) return Failure(*failure);  // the partial file did not open

  const std::int64_t start = decision->start;
  if (past_range) {
    // None of this answer's bytes may be the file's: the partial file and its
    // record go back to what they held before it. A file that cannot be cut
    // back is removed, so that no later attempt resumes it.
    if (::ftruncate(file.get(), start) != 0) RemoveSideFile(dir, partial);
    (void)file.Close(partial_path);
    SetValidators(meta, resume.record);
    WriteRecord(dir, record, meta);
    in_use->SetDownloaded(start);
    return Failure(base::Error(std::string(kErrBadRange)), in_use);
  }
  // Decide never promises an end before the start.
  const bool short_body = decision->promised_end && copied < *decision->promised_end - start;
  if (!streamed) {
    // Our own write failure, or a stop, is reported as it is.
    if (failure) return Failure(*failure, in_use);
    if (a.ctx->Done() || base::Is(streamed.error(), base::kCancelled) ||
        base::Is(streamed.error(), base::kDeadlineExceeded) || base::Is(streamed.error(), kErrStalled) ||
        !short_body) {
      return Failure(streamed.error(), in_use);
    }
    return Failure(base::Error::WithIdentity(kErrIncomplete, std::string(kErrIncomplete.text), streamed.error()),
                   in_use);
  }
  if (short_body) {
    (void)file.Close(partial_path);
    return Failure(base::Error(kErrIncomplete), in_use);
  }
  if (auto s = file.Close(partial_path); !s) return Failure(s.error(), in_use);
  if (auto renamed = dir.Rename(partial, name); !renamed) return Failure(renamed.error(), in_use);
  RemoveSideFile(dir, record);
  return Outcome{Result{a.dest.final_path, start + copied}, in_use};
}

}  // namespace

Outcome DownloadToFile(const base::Ctx& ctx, base::HttpClient* client, std::string_view url, std::string_view dest_path,
                       std::int64_t expected_size, base::RateLimit limit, std::shared_ptr<Progress> progress,
                       const TransferOptions& options) {
  const std::string u(base::TrimSpace(url));
  const std::string p(base::TrimSpace(dest_path));
  if (u.empty()) return Failure(base::Error(std::string(kErrEmptyURL)));
  if (p.empty()) return Failure(base::Error(std::string(kErrEmptyDestPath)));
  base::Result<Destination> dest = Destination::At(p);
  if (!dest) return Failure(dest.error());
  return Run(
      Attempt{ctx, client ? *client : DefaultClient(), u, *dest, expected_size, limit, progress, options, false});
}

HTTPTransfer::HTTPTransfer(std::shared_ptr<base::HttpClient> client, std::string url, std::int64_t expected_size,
                           TransferOptions options)
    : client_(std::move(client)), url_(std::move(url)), expected_size_(expected_size), options_(std::move(options)) {}

Outcome HTTPTransfer::Fetch(const base::Ctx& ctx, const Destination& dest, std::shared_ptr<Progress> progress,
                            base::RateLimit limit) const {
  return Run(Attempt{ctx, client_ ? *client_ : DefaultClient(), url_, dest, expected_size_, limit, progress, options_,
                     false});
}

}  // namespace ferrovane::download
