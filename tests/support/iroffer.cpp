/*
 * Starts a real iroffer process for tests. Start writes a config into a fresh folder and spawns
 * the bot with its console on a pipe. It then drives the bot through that pipe and watches the
 * console log for set phrases until the bot has registered, added each file and checksummed them.
 * The destructor stops the process and removes the folder. XdccNetwork starts an ngircd first and
 * hands its port to the bot, recording the first failure's message in error.
 */
#include "support/iroffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/peer.h"
#include "support/temp_dir.h"

namespace ferrovane::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A DES crypt(3) hash of a throw-away password: the bot insists on an admin
// password, and the tests administer it through its console only.
constexpr const char* kAdminPassHash = "abA5hjwYqm1.I";

// Lets everyone search the folders above a file and read the file.
void OpenForEveryone(const fs::path& file) {
  ::chmod(file.c_str(), 0644);
  // Walks up from the file's folder, stopping below the root or at the first folder stat cannot
  // read; a folder already searchable by others is left alone, otherwise only the others-execute
  // bit is added to its permission bits.
  for (fs::path dir = file.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) break;
    if ((st.st_mode & S_IXOTH) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Counts non-overlapping occurrences: the next search starts past the match, so "aa" in "aaaa"
  // counts 2.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool WaitForText(const fs::path& log, pid_t pid, std::string_view what, std::size_t count,
                 std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The whole log is reread on each poll, so count covers every earlier occurrence too; a bot
    // that has exited ends the wait early with false.
    if (Count(ReadFile(log), what) >= count) return true;
    if (!PeerRunning(pid)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

base::Result<std::unique_ptr<Iroffer>> Iroffer::Start(IrofferOptions options) {
  auto binary = FindProgram("iroffer");
  if (!binary) return base::Fail("iroffer is not installed (scripts/setup installs it)");
  std::unique_ptr<Iroffer> bot(new Iroffer());
  bot->options_ = std::move(options);
  bot->dir_ = MakePeerDir("ferrovane-iroffer");
  if (bot->dir_.empty()) return base::Fail("iroffer: cannot make its folder");
  // It writes its state, log and pid file here after dropping root.
  ::chmod(bot->dir_.c_str(), 0777);
  for (const auto& f : bot->options_.files) OpenForEveryone(f);

  const std::string d = bot->dir_.string();
  std::string conf = fmt::format(
      "pidfile {d}/bot.pid\n"
      "logfile {d}/bot.log\n"
      "statefile {d}/bot.state\n"
      "connectionmethod direct\n"
      "server 127.0.0.1 {port}\n"
      "channel {channel}\n"
      "user_nick {nick}\n"
      "user_realname ferrovane test bot\n"
      "user_modes +i\n"
      "slotsmax 20\n"
      "queuesize 20\n"
      "maxtransfersperperson 20\n"
      "maxqueueditemsperperson 20\n"
      "downloadhost *!*@*\n"
      "adminpass {pass}\n"
      "adminhost nobody!nobody@nowhere.invalid\n"
      "usenatip 127.0.0.1\n"
      "notifytime 0\n",
      fmt::arg("d", d), fmt::arg("port", bot->options_.irc_port), fmt::arg("channel", bot->options_.channel),
      fmt::arg("nick", bot->options_.nick), fmt::arg("pass", kAdminPassHash));
  {
    std::ofstream out(bot->dir_ / "iroffer.cfg");
    out << conf;
  }
  ::chmod((bot->dir_ / "iroffer.cfg").c_str(), 0644);

  std::vector<std::string> argv{binary->string(), "-s", "-n"};
  // Only when running as root is the bot told to drop to nobody, which is why the folder and the
  // files are opened to everyone above.
  if (::geteuid() == 0) {
    argv.push_back("-u");
    argv.push_back("nobody");
  }
  argv.push_back((bot->dir_ / "iroffer.cfg").string());
  const fs::path console = bot->dir_ / "console.log";
  auto proc = SpawnPeer(argv, console, /*pipe_stdin=*/true);
  if (!proc) return base::Fail(proc.error());
  bot->pid_ = proc->pid;
  bot->stdin_fd_ = proc->stdin_fd;

  if (!WaitForText(console, bot->pid_, "Server welcome", 1, 20s)) {
    return base::Fail("iroffer did not register: " + ReadFile(console));
  }
  for (const auto& f : bot->options_.files) {
    // Each file becomes the next pack in the order of options.files; the absolute path keeps it
    // independent of the bot's working directory.
    std::string cmd = "ADD " + fs::absolute(f).string() + "\n";
    if (::write(bot->stdin_fd_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) {
      return base::Fail("iroffer: cannot write to its console");
    }
  }
  // Waits for as many ADD PACK lines as there are files; with no files the count is 0 and the
  // first check passes.
  if (!WaitForText(console, bot->pid_, "ADD PACK", bot->options_.files.size(), 20s)) {
    return base::Fail("iroffer did not add its packs: " + ReadFile(console));
  }
  // It checksums every new pack in its main loop; let that finish first so
  // it does not compete with the transfers.
  if (!WaitForText(console, bot->pid_, "[MD5]: is", bot->options_.files.size(), 300s)) {
    return base::Fail("iroffer did not checksum its packs: " + ReadFile(console));
  }
  return bot;
}

Iroffer::~Iroffer() {
  // This also runs for a bot whose Start failed part way, so stdin_fd_ and dir_ are checked before
  // use and removal errors are ignored.
  StopPeer(pid_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string Iroffer::Output() const { return ReadFile(dir_ / "console.log"); }

XdccNetwork::XdccNetwork(NgircdOptions irc, IrofferOptions bot) {
  auto server = Ngircd::Start(irc);
  if (!server) {
    error = server.error().Message();
    return;
  }
  ngircd = std::move(*server);
  // Overwrites whatever irc_port the caller set with the port the server actually got.
  bot.irc_port = ngircd->Port();
  auto started = Iroffer::Start(std::move(bot));
  if (!started) {
    error = started.error().Message();
    return;
  }
  iroffer = std::move(*started);
}

}  // namespace ferrovane::testing
