#pragma once
// The agent's status server on 127.0.0.1, read as a page would read it, for
// the tests that run the program.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

namespace ferrovane::testing {

class StatusPage {
 public:
  // A client of 127.0.0.1:port that gives up a connect after 2 s and a read
  // after read_timeout.
  explicit StatusPage(int port, std::chrono::seconds read_timeout = std::chrono::seconds(10));
  ~StatusPage();
  StatusPage(const StatusPage&) = delete;
  StatusPage& operator=(const StatusPage&) = delete;

  // The record at /api/status; an empty object when none came (no answer,
  // another status, no JSON object).
  nlohmann::json Status();
  // Asks until the server answers with its record; null when timeout passes
  // first.
  nlohmann::json WaitForStatus(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The client itself, for the test's other requests.
  httplib::Client& http() { return *http_; }

 private:
  std::unique_ptr<httplib::Client> http_;
};

}  // namespace ferrovane::testing
