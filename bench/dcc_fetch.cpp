// One DCC receive as the agent runs it, for timing against other tools:
//   dcc_fetch PORT SIZE DEST [--rate BYTES_PER_SEC] [--seconds N]
//                                                  the DCC receive from 127.0.0.1:PORT
//   dcc_fetch --xdcc IRC_PORT BOT PACK NAME DEST   the whole IRC/XDCC transfer
// Prints "bytes=N" on success; exits 1 with the error otherwise. --seconds
// ends the receive by cancelling it after N seconds (then the expected end)
// and adds the rate after the first second, and the CPU time and voluntary
// context switches (wake-ups) of the thread that ran the receive.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "base/context.h"
#include "base/file.h"
#include "download/dcc.h"
#include "download/transfer.h"
#include "download/xdcc.h"
#include "limited.h"

using namespace ferrovane;

int main(int argc, char** argv) {
  bench::Args args(argc, argv,
                   "dcc_fetch PORT SIZE DEST [--rate BYTES_PER_SEC] [--seconds N]\n"
                   "       dcc_fetch --xdcc IRC_PORT BOT PACK NAME DEST");
  bool xdcc = false;
  std::int64_t rate = 0;
  double seconds = 0;
  while (args.Next()) {
    if (args.Is("--xdcc"))
      xdcc = true;
    else if (args.Is("--rate"))
      rate = args.Int(0);
    else if (args.Is("--seconds"))
      seconds = args.Positive();
    else
      args.Positional();
  }
  const std::vector<std::string>& pos = args.Positionals();
  base::Ctx ctx = base::Context::Background();
  if (xdcc) {
    if (pos.size() != 5 || rate != 0 || seconds > 0) {
      args.Reject("--xdcc wants IRC_PORT BOT PACK NAME DEST and no --rate or --seconds");
    }
    download::XDCCOptions o;
    o.Nick = "benchfetch";
    o.IRC.Host = "127.0.0.1";
    o.IRC.Port = args.IntOf(pos[0], 1);
    o.IRC.Bot = pos[1];
    o.IRC.Package = args.IntOf(pos[2], 1);
    o.IRC.Filename = pos[3];
    download::Outcome out = download::DownloadXDCCToFile(ctx, pos[4], base::RateLimit(), nullptr, o);
    if (!out.result) {
      std::fprintf(stderr, "%s\n", out.result.error().Message().c_str());
      return 1;
    }
    std::printf("bytes=%lld\n", static_cast<long long>(out.result->Bytes));
    return 0;
  }
  if (pos.size() != 3) args.Reject("wants PORT SIZE DEST");
  download::dccOffer offer{"bench.bin", {127, 0, 0, 1}, args.IntOf(pos[0], 1), args.IntOf(pos[1], 0)};
  // The receive writes into a folder reached through its descriptor, as the
  // transfer hands it over.
  base::Result<download::Destination> dest = download::Destination::At(pos[2]);
  base::Result<base::Dir> folder = dest ? dest->MakeFolder() : base::Result<base::Dir>(std::unexpected(dest.error()));
  if (!folder) {
    std::fprintf(stderr, "%s\n", folder.error().Message().c_str());
    return 1;
  }
  download::Progress progress(offer.Size, download::Progress::Clock::now());
  // A timed receive is cancelled after `seconds`; the count one second in is
  // taken by a helper that wakes once.
  using Clock = std::chrono::steady_clock;
  base::CancelFunc cancel = [] {};
  if (seconds > 0) {
    std::tie(ctx, cancel) = base::WithTimeout(
        ctx, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }
  auto [sample_ctx, stop_sampler] = base::WithCancel(base::Context::Background());
  std::int64_t at_one = -1;
  std::thread sampler;
  if (seconds > 0) {
    sampler = std::thread([&, sample_ctx = sample_ctx] {
      if (base::SleepFor(sample_ctx, std::chrono::seconds(1))) at_one = progress.Downloaded();
    });
  }
  const auto start = Clock::now();
  const bench::Usage used_before = bench::ThreadUsage();
  auto result = download::dccDownload(ctx, offer, *folder, dest->Name(), dest->final_path, progress,
                                      std::chrono::seconds(20), base::RateLimit::BytesPerSecond(rate));
  const bench::Usage used_after = bench::ThreadUsage();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  stop_sampler();
  if (sampler.joinable()) sampler.join();
  cancel();

  if (seconds <= 0) {
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().Message().c_str());
      return 1;
    }
    std::printf("bytes=%lld\n", static_cast<long long>(result->Bytes));
    return 0;
  }
  const bool ok = result || base::Is(result.error(), base::kDeadlineExceeded);
  const std::int64_t bytes = progress.Downloaded();
  std::printf("ok=%d bytes=%lld wall_s=%.3f rate_Bps=%.0f after_first_s_Bps=%.0f %s\n", ok ? 1 : 0,
              static_cast<long long>(bytes), wall, static_cast<double>(bytes) / wall,
              at_one < 0 ? 0.0 : static_cast<double>(bytes - at_one) / (wall - 1.0),
              bench::UsageFields(used_before, used_after).c_str());
  if (!ok) std::fprintf(stderr, "%s\n", result.error().Message().c_str());
  return ok ? 0 : 1;
}
