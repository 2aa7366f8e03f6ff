// The partial record beside a partial file, read as the HTTP transfer reads
// it to resume. Properties: no crash, leak or undefined behaviour; a record
// that reads encodes and reads back equal.

#include "download/download.h"
#include "fuzz.h"

namespace download = ferrovane::download;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);

  auto meta = download::DecodePartMeta(text);
  if (!meta) return 0;

  std::string enc = download::EncodePartMeta(*meta);
  FUZZ_CHECK(!enc.empty(), "record does not encode");
  FUZZ_CHECK(enc.find('\n') == std::string::npos, "encoded record spans lines: " + enc);
  auto back = download::DecodePartMeta(enc);
  FUZZ_CHECK(back.has_value(), "encoded record does not read: " + enc);
  FUZZ_CHECK(*back == *meta, "record changed through encoding: " + enc);
  return 0;
}
