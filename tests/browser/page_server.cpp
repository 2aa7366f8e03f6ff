// The status page's web server for the browser tests: the real webui::Server
// over a real status store and a scripted service, plus a small control
// server through which the test script changes the store, scripts the
// service's answers and reads its calls.
//
// Prints "READY <control port>" on standard output once both listen.
// Control routes (JSON bodies, loopback only):
//   POST /ctl/reset    {"server_url","client_id","client_name"}  fresh store, service and web server
//                      -> {"port": <web server port>}
//   POST /ctl/state    {"op": <store operation>, ...arguments}
//   POST /ctl/service  {"start"|"stop"|"test"|"repair": {"error": text, "delay_ms": n}}
//   GET  /ctl/calls    -> {"start":n,"stop":n,"test":n,"repair":n}
//   POST /ctl/down     shuts the web server down (the page's server is gone)
//   POST /ctl/quit     ends the program

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/time.h"
#include "observe/state.h"
#include "webui/server.h"

namespace {

using namespace ferrovane;
using Json = nlohmann::json;

// One scripted answer for a service call: a set error makes the call fail with that text, and a
// positive delay_ms makes it wait first. A default Reply succeeds at once, which is what an op
// gets before it is scripted.
struct Reply {
  std::optional<std::string> error;
  int delay_ms = 0;
};

// Counts each call and answers it with the Reply last scripted under the call's key: "start",
// "stop", "test" or "repair".
class ScriptedService : public webui::service {
 public:
  base::Status Start() override { return Answer("start"); }
  base::Status StartRePair() override { return Answer("repair"); }
  base::Status Stop() override { return Answer("stop"); }
  // Unlike the other calls, the delay here waits on the caller's context. If that context is
  // cancelled or times out, the wait ends early and its failing status is returned instead of the
  // scripted answer.
  base::Status TestConnection(const base::Ctx& ctx) override {
    Reply r = Take("test");
    if (r.delay_ms > 0) {
      if (base::Status st = base::SleepFor(ctx, std::chrono::milliseconds(r.delay_ms)); !st) return st;
    }
    if (r.error) return base::Fail(*r.error);
    return {};
  }

  // Replaces the whole reply for op. Take copies the reply without removing it, so every later
  // call gets the same answer until the op is scripted again.
  void Script(const std::string& op, Reply r) {
    std::lock_guard lock(mu_);
    replies_[op] = std::move(r);
  }
  // Reading through operator[] makes an op that was never called show as 0.
  Json Calls() {
    std::lock_guard lock(mu_);
    return Json{{"start", calls_["start"]}, {"stop", calls_["stop"]}, {"test", calls_["test"]}, {"repair", calls_["repair"]}};
  }

 private:
  // Counting and reading the reply happen under one lock, and the reply is returned as a copy. The
  // sleep in Answer and TestConnection therefore runs outside the lock, so a slow call does not
  // hold up other calls or Script and Calls.
  Reply Take(const std::string& op) {
    std::lock_guard lock(mu_);
    ++calls_[op];
    return replies_[op];
  }
  base::Status Answer(const std::string& op) {
    Reply r = Take(op);
    if (r.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.delay_ms));
    if (r.error) return base::Fail(*r.error);
    return {};
  }

  // Guards both maps: calls arrive from the web server's threads while the control handlers script
  // and read them.
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> calls_;
};

// Only a string "error" gives an Error; a missing or non-string value counts as no error.
std::optional<base::Error> ErrorArg(const Json& j) {
  if (j.contains("error") && j["error"].is_string()) return base::Error(j["error"].get<std::string>());
  return std::nullopt;
}

// A missing key gives ""; a present value that is not a string throws, and the control server's
// exception handler turns that into a 500.
std::string Str(const Json& j, const char* key) { return j.contains(key) ? j[key].get<std::string>() : ""; }
// A missing key reads as false.
bool Bool(const Json& j, const char* key) { return j.contains(key) && j[key].get<bool>(); }

// Applies one store operation; false for an unknown one.
bool Apply(observe::State& st, const Json& j) {
  // A body without "op" gives "", which matches no branch, so Apply returns false.
  const std::string op = Str(j, "op");
  if (op == "StartPairing") {
    base::Time expiry;
    // Without "expiry", or with it empty, the default-constructed Time is passed.
    if (std::string e = Str(j, "expiry"); !e.empty()) expiry = base::ParseRFC3339(e).value();
    st.StartPairing(Str(j, "code"), Str(j, "url"), expiry);
  } else if (op == "PairingPending") {
    st.PairingPending(Str(j, "status"));
  } else if (op == "PairingApproved") {
    st.PairingApproved(Str(j, "client_id"));
  } else if (op == "PairingFailed") {
    st.PairingFailed(ErrorArg(j));
  } else if (op == "SetIdentity") {
    st.SetIdentity(Str(j, "server_url"), Str(j, "client_id"));
  } else if (op == "SetRunning") {
    st.SetRunning(Bool(j, "value"));
  } else if (op == "SetConnected") {
    st.SetConnected(Bool(j, "value"));
  } else if (op == "SetPaired") {
    st.SetPaired(Bool(j, "value"));
  } else if (op == "Poll") {
    // The poll is stamped with the current time; the script cannot choose it.
    st.Poll(Bool(j, "connected"), base::Time::Now(), ErrorArg(j));
  } else if (op == "Error") {
    st.Error(ErrorArg(j));
  } else if (op == "AppendLog") {
    st.AppendLog(Str(j, "line"));
  } else if (op == "JobLeased") {
    st.JobLeased(Str(j, "id"), Str(j, "type"));
  } else if (op == "DownloadStarted") {
    st.DownloadStarted(Str(j, "target"));
  } else if (op == "DownloadFinished") {
    // The page shows the store's words; the script names the end by its word.
    const std::string word = Str(j, "status");
    // Any other word, or a missing "status", ends the download as kFinished.
    st.DownloadFinished(Str(j, "target"), word == "pausiert"      ? observe::DownloadEnd::kPaused
                                          : word == "abgebrochen" ? observe::DownloadEnd::kShutDown
                                                                  : observe::DownloadEnd::kFinished);
  } else {
    return false;
  }
  return true;
}

// One generation of store, service and web server, as made by /ctl/reset; port is the web server's
// port.
struct Instance {
  std::shared_ptr<observe::State> state;
  std::shared_ptr<ScriptedService> svc;
  std::unique_ptr<webui::Server> server;
  int port = 0;
};

// Each returned context ends only when d runs out. Its cancel function is kept in the static list
// and never called, so the list grows by one entry per call.
base::Ctx Bound(std::chrono::seconds d) {
  static std::mutex mu;
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(std::move(cancel));
  return ctx;
}

// The Shutdown result is ignored and the server is dropped either way. The store and service stay,
// so /ctl/state and /ctl/calls still work after /ctl/down.
void Shut(Instance& inst) {
  if (inst.server) {
    (void)inst.server->Shutdown(Bound(std::chrono::seconds(5)));
    inst.server.reset();
  }
}

}  // namespace

int main() {
  // Serialises the control handlers' access to current, since httplib may run them on several
  // threads.
  std::mutex mu;
  Instance current;
  httplib::Server ctl;
  std::atomic<bool> quit{false};

  auto reply = [](httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump() + "\n", "application/Json");
  };
  // An empty body counts as {}; malformed JSON throws and reaches the exception handler as a 500.
  auto parse = [](const httplib::Request& req) { return req.body.empty() ? Json::object() : Json::parse(req.body); };

  ctl.Post("/ctl/reset", [&](const httplib::Request& req, httplib::Response& res) {
    Json j = parse(req);
    std::lock_guard lock(mu);
    // The old server is shut down before its store and service are replaced, so it never serves
    // the new ones.
    Shut(current);
    current.state = observe::NewState(Str(j, "server_url"), Str(j, "client_id"), Str(j, "client_name"), 200);
    current.svc = std::make_shared<ScriptedService>();
    // Port 0 lets the system pick a free port; WaitListening then reports which one it chose.
    current.server = webui::New("127.0.0.1:0", current.state, current.svc);
    current.server->Start();
    base::Result<int> port = current.server->WaitListening(Bound(std::chrono::seconds(10)));
    if (!port) {
      reply(res, {{"error", port.error().Message()}}, 500);
      return;
    }
    current.port = *port;
    reply(res, {{"port", *port}});
  });
  ctl.Post("/ctl/state", [&](const httplib::Request& req, httplib::Response& res) {
    Json j = parse(req);
    std::lock_guard lock(mu);
    // Before the first reset there is no store, and that case is answered as an unknown operation
    // too.
    if (!current.state || !Apply(*current.state, j)) {
      reply(res, {{"error", "unknown operation"}}, 400);
      return;
    }
    reply(res, {{"ok", true}});
  });
  ctl.Post("/ctl/service", [&](const httplib::Request& req, httplib::Response& res) {
    Json j = parse(req);
    std::lock_guard lock(mu);
    // Each top-level key names an op, and its spec replaces that op's reply. A key that is not one
    // of the four ops is stored but never answered. An empty spec resets the op to immediate
    // success.
    for (auto& [op, spec] : j.items()) {
      Reply r;
      if (spec.contains("error")) r.error = spec["error"].get<std::string>();
      if (spec.contains("delay_ms")) r.delay_ms = spec["delay_ms"].get<int>();
      current.svc->Script(op, r);
    }
    reply(res, {{"ok", true}});
  });
  ctl.Get("/ctl/calls", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    // Before the first reset there is no service, so the answer is {}.
    reply(res, current.svc ? current.svc->Calls() : Json::object());
  });
  ctl.Post("/ctl/down", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    Shut(current);
    reply(res, {{"ok", true}});
  });
  ctl.Post("/ctl/quit", [&](const httplib::Request&, httplib::Response& res) {
    quit = true;
    reply(res, {{"ok", true}});
  });
  // The reported text is what() for a std::exception and "exception" for anything else.
  ctl.set_exception_handler([&](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    reply(res, {{"error", what}}, 500);
  });

  // Binding before serving makes the port known, so it can be printed before any request arrives;
  // a port of 0 or less means binding failed.
  int port = ctl.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page_server: cannot listen\n";
    return 1;
  }
  std::thread serving([&] { ctl.listen_after_bind(); });
  // std::endl flushes, so the test script reading standard output sees READY at once.
  std::cout << "READY " << port << std::endl;

  // Ends on /ctl/quit or when the test script goes away (standard input closes).
  std::thread stdin_watch([&] {
    // Reads until end of input. The thread is detached because a blocked std::cin.get cannot be
    // interrupted, so joining it would wait until standard input closes.
    char c;
    while (std::cin.get(c)) {
    }
    quit = true;
  });
  stdin_watch.detach();
  while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  {
    // The web server is shut down under the lock before the control server stops, and main joins
    // the serving thread before returning.
    std::lock_guard lock(mu);
    Shut(current);
  }
  ctl.stop();
  serving.join();
  return 0;
}
