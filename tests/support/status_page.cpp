/*
 * Reads the status record from a local HTTP server. Status makes one GET of /api/status and turns
 * any failure into an empty object. WaitForStatus repeats that every 20 ms until a non-empty
 * object comes or its deadline passes.
 */
#include "support/status_page.h"

#include <httplib.h>

#include <thread>

namespace ferrovane::testing {

StatusPage::StatusPage(int port, std::chrono::seconds read_timeout)
    : http_(std::make_unique<httplib::Client>("127.0.0.1", port)) {
  http_->set_connection_timeout(2);
  http_->set_read_timeout(read_timeout);
}

StatusPage::~StatusPage() = default;

nlohmann::json StatusPage::Status() {
  auto res = http_->Get("/api/status");
  // A failed request, a non-200 answer or text that does not parse all end up as something other
  // than an object, so the next line returns {} for each of them.
  nlohmann::json j = res && res->status == 200 ? nlohmann::json::parse(res->body, nullptr, false) : nullptr;
  return j.is_object() ? j : nlohmann::json::object();
}

nlohmann::json StatusPage::WaitForStatus(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // A record is never empty: an empty object means none came yet.
    if (nlohmann::json j = Status(); !j.empty()) return j;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ferrovane::testing
