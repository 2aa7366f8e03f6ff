// One resumable HTTP transfer as the agent runs it, for timing against other
// tools: http_fetch URL DEST [--rate BYTES_PER_SEC] [--seconds N] [--ca FILE]
//
// Prints one line "key=value ..." with the bytes received and, with --rate
// or --seconds, the achieved rate and the largest number of bytes counted in
// any one-second window (sampled every 2 ms). --seconds ends the transfer by
// cancelling it after N seconds (a cancellation is then the expected end).
// It also prints the CPU time and the voluntary context switches (wake-ups)
// of the thread that ran the transfer (the sampler's are not counted).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "base/context.h"
#include "base/http.h"
#include "download/download.h"
#include "limited.h"

using namespace ferrovane;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  bench::Args args(argc, argv, "http_fetch URL DEST [--rate BYTES_PER_SEC] [--seconds N] [--ca FILE]");
  std::int64_t rate = 0;
  double seconds = 0;
  std::string ca;
  while (args.Next()) {
    if (args.Is("--rate"))
      rate = args.Int(0);
    else if (args.Is("--seconds"))
      seconds = args.Positive();
    else if (args.Is("--ca"))
      ca = args.Value();
    else
      args.Positional();
  }
  if (args.Positionals().size() != 2) args.Reject("wants a URL and a destination file");
  const std::string url = args.Positionals()[0];
  const std::string dest = args.Positionals()[1];
  base::HttpGlobalInit();
  base::HttpClient client(base::HttpClientOptions{.timeout = {}, .follow_redirects = true, .ca_file = ca});

  base::Ctx ctx = base::Context::Background();
  base::CancelFunc cancel = [] {};
  if (seconds > 0) {
    std::tie(ctx, cancel) = base::WithTimeout(
        ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }
  auto progress = download::NewProgress(0);

  // (elapsed, bytes) samples for the window figures.
  std::vector<std::pair<Clock::duration, std::int64_t>> samples;
  std::atomic<bool> done{false};
  const bool sample = rate > 0 || seconds > 0;
  const auto start = Clock::now();
  std::thread sampler;
  if (sample) {
    samples.reserve(1 << 16);
    sampler = std::thread([&] {
      while (!done.load(std::memory_order_relaxed)) {
        samples.emplace_back(Clock::now() - start, progress->Downloaded());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      samples.emplace_back(Clock::now() - start, progress->Downloaded());
    });
  }

  const bench::Usage used_before = bench::ThreadUsage();
  download::Outcome o = download::DownloadToFile(ctx, &client, url, dest, 0, base::RateLimit::BytesPerSecond(rate), progress);
  const bench::Usage used_after = bench::ThreadUsage();
  const auto wall = Clock::now() - start;
  done = true;
  if (sampler.joinable()) sampler.join();
  cancel();

  const bool ok = o.result || (seconds > 0 && base::Is(o.result.error(), base::kDeadlineExceeded));
  const std::int64_t bytes = o.progress ? o.progress->Downloaded() : 0;
  std::string line =
      fmt::format("ok={} bytes={} wall_s={:.3f} {}", ok ? 1 : 0, bytes, std::chrono::duration<double>(wall).count(),
                  bench::UsageFields(used_before, used_after));
  if (sample && samples.size() > 1) {
    // The largest count in any window of one second, and the rate after the
    // first second (the bucket starts full).
    std::int64_t max_window = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      while (j + 1 < samples.size() && samples[j + 1].first - samples[i].first <= std::chrono::seconds(1)) ++j;
      if (samples[j].first - samples[i].first < std::chrono::milliseconds(990)) continue;
      max_window = std::max(max_window, samples[j].second - samples[i].second);
    }
    const double total_s = std::chrono::duration<double>(samples.back().first).count();
    std::int64_t at_one = 0;
    for (const auto& s : samples) {
      if (s.first <= std::chrono::seconds(1)) at_one = s.second;
    }
    line += fmt::format(" rate_Bps={:.0f} after_first_s_Bps={:.0f} max_1s_window_B={}",
                        static_cast<double>(samples.back().second) / total_s,
                        static_cast<double>(samples.back().second - at_one) / (total_s - 1.0), max_window);
  }
  if (!ok) line += " error=" + o.result.error().Message();
  std::puts(line.c_str());
  return ok ? 0 : 1;
}
