// The partial record beside a partial file, read as the HTTP transfer reads
// it (to resume) and as the start-of-run cleanup reads it (to keep or remove
// the partial file). Properties: no crash, leak or undefined behaviour; a
// record that reads encodes and reads back equal; whenever the transfer can
// read a record, the cleanup reads the same URL from it.

#include "base/json.h"
#include "download/download.h"
#include "fuzz.h"
#include "worker/cleanup.h"

namespace download = ferrovane::download;
namespace worker = ferrovane::worker;
namespace json = ferrovane::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);

  auto meta = download::DecodePartMeta(text);
  worker::partMeta seen;
  const bool cleanup_reads = json::DecodeWhole(text, seen).has_value();
  if (!meta) return 0;

  FUZZ_CHECK(cleanup_reads, "the cleanup cannot read a record the transfer reads");
  FUZZ_CHECK(seen.URL == meta->URL, "the cleanup reads another URL: " + seen.URL + " vs " + meta->URL);

  std::string enc = download::EncodePartMeta(*meta);
  FUZZ_CHECK(!enc.empty(), "record does not encode");
  FUZZ_CHECK(enc.find('\n') == std::string::npos, "encoded record spans lines: " + enc);
  auto back = download::DecodePartMeta(enc);
  FUZZ_CHECK(back.has_value(), "encoded record does not read: " + enc);
  FUZZ_CHECK(*back == *meta, "record changed through encoding: " + enc);
  return 0;
}
