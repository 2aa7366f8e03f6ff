#include "observe/logwriter.h"

#include "observe/state.h"

namespace ferrovane::observe {

std::size_t LogWriter::Write(std::string_view bytes) const {
  if (state == nullptr) return bytes.size();
  std::string_view rest = bytes;
  while (true) {
    std::size_t lf = rest.find('\n');
    // AppendLog trims (a CR before the LF included) and drops blank pieces.
    state->AppendLog(rest.substr(0, lf));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return bytes.size();
}

}  // namespace ferrovane::observe
