// One DCC receive as the agent runs it, for timing against other tools:
//   dcc_fetch PORT SIZE DEST [--rate BYTES_PER_SEC]     the DCC receive from 127.0.0.1:PORT
//   dcc_fetch --xdcc IRC_PORT BOT PACK NAME DEST         the whole IRC/XDCC transfer
// Prints "bytes=N" on success; exits 1 with the error otherwise.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "download/dcc.h"
#include "download/xdcc.h"

using namespace ferrovane;

int main(int argc, char** argv) {
  base::Ctx ctx = base::Context::Background();
  if (argc >= 7 && std::string(argv[1]) == "--xdcc") {
    download::XDCCOptions o;
    o.Nick = "benchfetch";
    o.Host = "127.0.0.1";
    o.Port = std::atoll(argv[2]);
    o.Bot = argv[3];
    o.Package = std::atoll(argv[4]);
    o.Filename = argv[5];
    download::Outcome out = download::DownloadXDCCToFile(ctx, argv[6], 0, nullptr, o);
    if (!out.result) {
      std::fprintf(stderr, "%s\n", out.result.error().Message().c_str());
      return 1;
    }
    std::printf("bytes=%lld\n", static_cast<long long>(out.result->Bytes));
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT SIZE DEST [--rate BYTES_PER_SEC]\n       %s --xdcc IRC_PORT BOT PACK NAME DEST\n",
                 argv[0], argv[0]);
    return 2;
  }
  download::dccOffer offer{"bench.bin", {127, 0, 0, 1}, std::atoll(argv[1]), std::atoll(argv[2])};
  std::int64_t rate = argc >= 6 && std::string(argv[4]) == "--rate" ? std::atoll(argv[5]) : 0;
  download::Progress progress(offer.Size, download::Progress::Clock::now());
  auto result = download::dccDownload(ctx, offer, argv[3], progress, std::chrono::seconds(20), rate);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().Message().c_str());
    return 1;
  }
  std::printf("bytes=%lld\n", static_cast<long long>(result->Bytes));
  return 0;
}
