#pragma once
// A real iroffer bot for tests and benchmarks: joins a channel on a local
// IRC server, offers the given files as packs 1, 2, ... (added through its
// console), advertises 127.0.0.1, and never queues a request. Runs as the
// unprivileged user "nobody" when started as root, so the files must be
// readable by everyone (the fixture opens their folders for searching).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/ngircd.h"

namespace ferrovane::testing {

struct IrofferOptions {
  int irc_port = 0;                          // the IRC server on 127.0.0.1
  std::string nick = "filebot";
  std::string channel = "#files";
  std::vector<std::filesystem::path> files;  // packs 1, 2, ... in this order
};

class Iroffer {
 public:
  // Returns once the bot is registered on the server and has added (and
  // checksummed) every pack.
  static base::Result<std::unique_ptr<Iroffer>> Start(IrofferOptions options);
  ~Iroffer();
  Iroffer(const Iroffer&) = delete;
  Iroffer& operator=(const Iroffer&) = delete;

  const std::string& Nick() const { return options_.nick; }
  pid_t Pid() const { return pid_; }
  std::string Output() const;  // its console output so far

 private:
  Iroffer() = default;

  IrofferOptions options_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// An ngircd with an iroffer bot on it, shared by a test suite: made in
// SetUpTestSuite, deleted in TearDownTestSuite. When either cannot start,
// error says why.
struct XdccNetwork {
  // bot.irc_port is the server's.
  XdccNetwork(NgircdOptions irc, IrofferOptions bot);

  std::unique_ptr<Ngircd> ngircd;
  std::unique_ptr<Iroffer> iroffer;  // ended before the server
  std::string error;
};

}  // namespace ferrovane::testing
