/*
 * Loads the web UI server from many threads. Client threads send status, control and page requests
 * while a writer thread keeps changing the shared state, and then the server is shut down while
 * requests are still arriving. A second test starts and shuts down a server from two different
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "webui_fixture.h"

namespace ferrovane::webui::testing {
namespace {

// Status reads, control calls and store updates from many threads at once,
// then a shutdown while requests are still arriving.
class WebuiConcurrent : public WebuiServerTest {};

TEST_F(WebuiConcurrent, RequestsWhileTheStoreChangesAndTheServerStops) {
  std::atomic<bool> stop{false};
  // The writer runs until stop is set after the shutdown, so its state changes overlap every
  // request of both phases.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      state->AppendLog("line " + std::to_string(i));
      state->SetConnected(i % 2 == 0);
      state->DownloadProgress("file.bin", i, 1000, 1.5, std::chrono::seconds(3));
    }
  });
  std::atomic<int> ok{0}, bad{0};
  std::vector<std::thread> clients;
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/status"}, {"POST", "/api/start"}, {"POST", "/api/stop"}, {"GET", "/"}, {"POST", "/api/test"}};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        // Each thread starts at its own offset into requests, so all five routes are in flight
        // together; 6 threads times 15 requests give the 90 expected answers.
        const auto& [method, path] = requests[(t + i) % requests.size()];
        std::optional<RawResponse> r = RawExchange(port, RequestText(method, path, Host()));
        if (r && r->status == 200) {
          ++ok;
        } else {
          ++bad;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ok, 6 * 15);

  // Shut down while more requests come in: each gets a whole answer or none.
  std::vector<std::thread> late;
  std::atomic<int> malformed{0};
  for (int t = 0; t < 4; ++t) {
    late.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::optional<RawResponse> r = RawExchange(port, RequestText("GET", "/api/status", Host()));
        // A missing answer (nullopt) is accepted during shutdown; only an answer that arrives with
        // a status other than 200 counts as malformed.
        if (r && r->status != 200) ++malformed;
      }
    });
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  EXPECT_TRUE(server->Shutdown(ctx).has_value());
  cancel();
  for (auto& t : late) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(malformed, 0);
}

TEST(WebuiLifecycleConcurrent, StartAndShutdownFromDifferentThreads) {
  auto st = observe::NewState("", "", "", 10);
  for (int i = 0; i < 10; ++i) {
    auto server = New("127.0.0.1:0", st, std::make_shared<FakeService>());
    std::thread starter([&] { server->Start(); });
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    // The stopper copies ctx, so it has its own context while the main thread goes on to call
    // cancel.
    std::thread stopper([&, c = ctx] { EXPECT_TRUE(server->Shutdown(c).has_value()); });
    starter.join();
    stopper.join();
    cancel();
    server.reset();
  }
}

}  // namespace
}  // namespace ferrovane::webui::testing
