/*
 * Implements the status store. Each operation first makes outside text fit for one line with
 * Trimmed or Shown, then takes the exclusive lock only to assign fields, so the lock is never held
 * while text is formatted. Pairing moves the store between an unpaired idle state (StartPairing)
 * and a paired one (PairingApproved, SetIdentity). Download reports follow DownloadStarted, then
 * DownloadProgress, then DownloadFinished: each keeps or drops active_download_. Snapshot copies
 * everything under a shared lock, so several readers can run at once, and formats the two times
 * after the lock is released.
 */
#include "observe/state.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>
#include <utility>

#include "base/text.h"

namespace ferrovane::observe {
namespace {

// The log ring's capacity when the constructor is given 0 or less.
constexpr std::int64_t kDefaultMaxLogs = 100;
constexpr std::string_view kStatusRunning = "läuft";
constexpr std::string_view kStatusDone = "fertig";
constexpr std::string_view kStatusPaused = "pausiert";
constexpr std::string_view kStatusAborted = "abgebrochen";
// Pairing status texts: while waiting, after approval, and after a failure that carries no error.
constexpr std::string_view kPairingWaiting = "Warte auf Bestätigung";
constexpr std::string_view kPairingApproved = "Gekoppelt";
constexpr std::string_view kPairingFailed = "Pairing fehlgeschlagen";

// Every text the store keeps may come from outside (a job id, a file name, a
// server's error body) and goes onto the status page: one line, bounded.
std::string Shown(std::string_view s) { return base::OneLine(s); }
// Trims the surrounding white space before the text is held to one line, so a padded value such as
// "  box  " is kept as "box".
std::string Trimmed(std::string_view s) { return Shown(base::TrimSpace(s)); }

}  // namespace

std::string FormatStatusTime(const base::Time& t) {
  // The zero time gives an empty text, so the record shows nothing before the first poll or while
  // no expiry is set.
  if (t.IsZero()) return {};
  return base::FormatRFC3339Seconds(t.Local());
}

// Worked example: 2.5 s is 2'500'000'000 ns, which gives 2 s with 500'000'000 ns left over, at
// least half a second, so the result is 3; 2.4 s gives 2.
std::int64_t EtaSeconds(std::chrono::nanoseconds remaining) {
  if (remaining <= std::chrono::nanoseconds::zero()) return 0;
  // Split instead of adding half a second first, which could overflow.
  constexpr std::int64_t kNanos = 1'000'000'000;
  std::int64_t ns = remaining.count();
  std::int64_t seconds = ns / kNanos;
  if (ns % kNanos >= kNanos / 2) ++seconds;
  return seconds;
}

// The id is checked for blankness but stored untrimmed; a capacity of 0 or less becomes 100.
State::State(std::string_view server_url, std::string_view client_id, std::string_view client_name,
             std::int64_t max_logs)
    : server_url_(server_url),
      client_name_(Trimmed(client_name)),
      client_id_(client_id),
      max_logs_(static_cast<std::size_t>(max_logs > 0 ? max_logs : kDefaultMaxLogs)),
      paired_(!base::IsBlank(client_id)) {}

std::shared_ptr<State> NewState(std::string_view server_url, std::string_view client_id,
                                std::string_view client_name, std::int64_t max_logs) {
  return std::make_shared<State>(server_url, client_id, client_name, max_logs);
}

// A blank name is ignored, so the current name stays.
void State::SetClientName(std::string_view name) {
  std::string trimmed = Trimmed(name);
  if (trimmed.empty()) return;
  std::unique_lock lock(mu_);
  client_name_ = std::move(trimmed);
}

// Each blank part leaves its field as it is. An id marks the store paired; a blank id never
// unpairs it.
void State::SetIdentity(std::string_view server_url, std::string_view client_id) {
  bool has_url = !base::IsBlank(server_url);
  bool has_id = !base::IsBlank(client_id);
  if (!has_url && !has_id) return;
  std::unique_lock lock(mu_);
  if (has_url) server_url_ = server_url;
  if (has_id) {
    client_id_ = client_id;
    paired_ = true;
  }
}

void State::SetRunning(bool running) {
  std::unique_lock lock(mu_);
  running_ = running;
  if (!running) {
    current_job_.clear();
    active_download_.reset();
  }
}

void State::SetConnected(bool connected) {
  std::unique_lock lock(mu_);
  connected_ = connected;
}

// Unpairing also drops the id, the connection flag and the active download; pairing only sets the
// flag.
void State::SetPaired(bool paired) {
  std::unique_lock lock(mu_);
  paired_ = paired;
  if (!paired) {
    client_id_.clear();
    connected_ = false;
    active_download_.reset();
  }
}

// Puts the store into the unpaired idle state: identity, running, connection, job and download are
// all cleared, so the page shows only the pairing in progress.
void State::StartPairing(std::string_view code, std::string_view pairing_url, const base::Time& expiry) {
  std::string trimmed_code = Trimmed(code);
  std::string trimmed_url = Trimmed(pairing_url);
  std::unique_lock lock(mu_);
  paired_ = false;
  running_ = false;
  connected_ = false;
  client_id_.clear();
  current_job_.clear();
  active_download_.reset();
  pairing_active_ = true;
  pairing_status_ = kPairingWaiting;
  pairing_code_ = std::move(trimmed_code);
  pairing_url_ = std::move(trimmed_url);
  pairing_expiry_ = expiry;
}

// A blank status falls back to the waiting text.
void State::PairingPending(std::string_view status) {
  std::string text = base::IsBlank(status) ? std::string(kPairingWaiting) : Shown(status);
  std::unique_lock lock(mu_);
  pairing_active_ = true;
  pairing_status_ = std::move(text);
}

void State::PairingApproved(std::string_view client_id) {
  std::string id = Trimmed(client_id);
  std::unique_lock lock(mu_);
  paired_ = true;
  client_id_ = std::move(id);
  pairing_active_ = false;
  pairing_status_ = kPairingApproved;
  pairing_code_.clear();
  pairing_expiry_ = base::Time();
}

// With an error, its message becomes both the pairing status and the last error. Without one, the
// stock failure text is shown and the last error is kept.
void State::PairingFailed(const std::optional<base::Error>& err) {
  std::optional<std::string> text;
  if (err) text = Shown(err->Message());
  std::unique_lock lock(mu_);
  paired_ = false;
  pairing_active_ = false;
  if (text) {
    pairing_status_ = *text;
    last_error_ = std::move(*text);
  } else {
    pairing_status_ = kPairingFailed;
  }
}

// A poll without an error keeps the previous last error; nothing here clears it.
void State::Poll(bool connected, const base::Time& at, const std::optional<base::Error>& err) {
  std::optional<std::string> text;
  if (err) text = Shown(err->Message());
  std::unique_lock lock(mu_);
  last_poll_ = at;
  connected_ = connected;
  if (text) last_error_ = std::move(*text);
}

void State::JobLeased(std::string_view job_id, std::string_view job_type) {
  // For example, job "7" of type "t" is shown as "7 (t)".
  std::string label = Trimmed(fmt::format("{} ({})", job_id, job_type));
  std::unique_lock lock(mu_);
  current_job_ = std::move(label);
}

void State::JobCleared() {
  std::unique_lock lock(mu_);
  current_job_.clear();
  active_download_.reset();
}

// A blank target is ignored. The fresh snapshot starts at zero counts and replaces any previous
// active download.
void State::DownloadStarted(std::string_view target) {
  std::string trimmed = Trimmed(target);
  if (trimmed.empty()) return;
  DownloadSnapshot fresh{.Target = trimmed};
  std::unique_lock lock(mu_);
  last_download_ = std::move(trimmed);
  last_download_status_ = kStatusRunning;
  active_download_ = std::move(fresh);
}

void State::DownloadProgress(std::string_view target, std::int64_t downloaded, std::int64_t total, double speed_bps,
                             std::chrono::nanoseconds remaining) {
  std::string trimmed = Trimmed(target);
  if (trimmed.empty()) return;
  std::int64_t eta = EtaSeconds(remaining);
  std::unique_lock lock(mu_);
  // A report for another target, or with no download active, starts a fresh snapshot, so one
  // download's counts never appear under another's name.
  if (!active_download_ || active_download_->Target != trimmed) {
    active_download_ = DownloadSnapshot{.Target = std::move(trimmed)};
  }
  active_download_->Downloaded = downloaded;
  active_download_->Total = total;
  // JSON has no NaN or infinity: one of them would make the whole status
  // record unencodable, so such a speed is shown as 0.
  active_download_->SpeedBps = std::isfinite(speed_bps) ? speed_bps : 0.0;
  active_download_->ETASeconds = eta;
}

std::string_view StatusWord(DownloadEnd end) {
  switch (end) {
    case DownloadEnd::kFinished:
      return kStatusDone;
    case DownloadEnd::kPaused:
      return kStatusPaused;
    case DownloadEnd::kShutDown:
    case DownloadEnd::kCancelledByServer:
    case DownloadEnd::kAttemptLost:
      return kStatusAborted;
  }
  // Reached only for a value outside the enumerators.
  return kStatusAborted;
}

// A blank target keeps the previous name, but the status word and the clearing still apply.
void State::DownloadFinished(std::string_view target, DownloadEnd end) {
  std::string trimmed_target = Trimmed(target);
  std::unique_lock lock(mu_);
  if (!trimmed_target.empty()) last_download_ = std::move(trimmed_target);
  last_download_status_ = StatusWord(end);
  active_download_.reset();
}

// A null error leaves the last error as it is.
void State::Error(const std::optional<base::Error>& err) {
  if (!err) return;
  std::string text = Shown(err->Message());
  std::unique_lock lock(mu_);
  last_error_ = std::move(text);
}

void State::AppendLog(std::string_view line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty()) return;
  // The logger's lines are within the bound already; anything else that
  // reaches the ring is held to it too, so the ring's bytes are bounded.
  std::string entry = base::OneLine(trimmed, base::kMaxLogLineBytes);
  std::string dropped;  // released after the lock
  std::unique_lock lock(mu_);
  logs_.push_back(std::move(entry));
  // A single push exceeds the capacity by at most one line. With capacity 100 and 100 lines held,
  // the push makes 101 and the loop drops the oldest once.
  while (logs_.size() > max_logs_) {
    dropped = std::move(logs_.front());
    logs_.pop_front();
  }
}

observe::Snapshot State::Snapshot() const {
  observe::Snapshot s;
  base::Time last_poll;
  base::Time pairing_expiry;
  {
    // The shared lock lets several snapshots be read at once; the raw times are copied here so
    // they can be formatted outside the lock.
    std::shared_lock lock(mu_);
    s.Running = running_;
    s.Connected = connected_;
    s.ServerURL = server_url_;
    s.ClientName = client_name_;
    s.ClientID = client_id_;
    s.CurrentJob = current_job_;
    s.LastDownload = last_download_;
    s.LastDownloadStatus = last_download_status_;
    s.LastError = last_error_;
    s.Paired = paired_;
    s.PairingActive = pairing_active_;
    s.PairingStatus = pairing_status_;
    s.PairingCode = pairing_code_;
    s.PairingURL = pairing_url_;
    s.Logs.assign(logs_.begin(), logs_.end());
    s.ActiveDownload = active_download_;
    last_poll = last_poll_;
    pairing_expiry = pairing_expiry_;
  }
  // Formatting reads the zone database; no need to hold the store for it.
  s.LastPoll = FormatStatusTime(last_poll);
  s.PairingExpiry = FormatStatusTime(pairing_expiry);
  return s;
}

}  // namespace ferrovane::observe
