#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "webui_fixture.h"

namespace ferrovane::webui::testing {
namespace {

// Answers the connection test only after a while, cancelled or not, like a
// service stuck in a call that does not watch its context.
class StubbornService : public FakeService {
 public:
  base::Status TestConnection(const base::Ctx&) override {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return base::Fail("too late");
  }
  std::atomic<bool> entered{false};
};

// The program ends while a request is still being served: no crash, no hang,
// exit status as given.
void ServeAndExitWhileBusy(std::shared_ptr<FakeService> svc, std::function<bool()> entered) {
  auto state = observe::NewState("", "", "", 10);
  auto server = New("127.0.0.1:0", state, svc);
  server->Start();
  auto [wait, cancel_wait] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  int port = server->WaitListening(wait).value();
  std::thread([port] { (void)RawExchange(port, RequestText("POST", "/api/test", "127.0.0.1")); }).detach();
  while (!entered()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto [bound, cancel_bound] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  (void)server->Shutdown(bound);  // runs out: the request is still in hand
  server.reset();
  std::exit(3);
}

TEST(WebuiServerExit, ExitWhileACancellableRequestRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto svc = std::make_shared<FakeService>();
        svc->test_blocks = true;
        ServeAndExitWhileBusy(svc, [svc] { return svc->WaitTestEntered(std::chrono::milliseconds(1)); });
      },
      ::testing::ExitedWithCode(3), "");
}

TEST(WebuiServerExit, ExitWhileAStubbornRequestRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto svc = std::make_shared<StubbornService>();
        ServeAndExitWhileBusy(svc, [svc] { return svc->entered.load(); });
        // The stubborn call finishes while the process is already exiting.
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace ferrovane::webui::testing
