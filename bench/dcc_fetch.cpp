// One DCC receive as the agent runs it, for timing against other tools:
//   dcc_fetch PORT SIZE DEST [--rate BYTES_PER_SEC]     the DCC receive from 127.0.0.1:PORT
//   dcc_fetch --xdcc IRC_PORT BOT PACK NAME DEST         the whole IRC/XDCC transfer
// Prints "bytes=N" on success; exits 1 with the error otherwise.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.h"
#include "base/context.h"
#include "download/dcc.h"
#include "download/xdcc.h"

using namespace ferrovane;

int main(int argc, char** argv) {
  bench::Args args(argc, argv,
                   "dcc_fetch PORT SIZE DEST [--rate BYTES_PER_SEC]\n"
                   "       dcc_fetch --xdcc IRC_PORT BOT PACK NAME DEST");
  bool xdcc = false;
  std::int64_t rate = 0;
  while (args.Next()) {
    if (args.Is("--xdcc"))
      xdcc = true;
    else if (args.Is("--rate"))
      rate = args.Int(0);
    else
      args.Positional();
  }
  const std::vector<std::string>& pos = args.Positionals();
  base::Ctx ctx = base::Context::Background();
  if (xdcc) {
    if (pos.size() != 5 || rate != 0) args.Reject("--xdcc wants IRC_PORT BOT PACK NAME DEST and no --rate");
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
  download::Progress progress(offer.Size, download::Progress::Clock::now());
  auto result = download::dccDownload(ctx, offer, pos[2], progress, std::chrono::seconds(20), base::RateLimit::BytesPerSecond(rate));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("bytes=%lld\n", static_cast<long long>(result->Bytes));
  return 0;
}
