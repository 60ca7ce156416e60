// Fuzz target for the raw client's response reader: arbitrary bytes, fed in two pieces split where
// the first byte says, must never crash it or break its promises: it never claims more bytes than
// it was given, the body is never longer than the bytes given, the body limit holds, and a message
// read to its end gives the same body however the bytes were split.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/proxy/upstream/raw_response_parser.h"

using namespace vevodaz::proxy::hyper_client;

namespace {

struct Result {
  bool done = false;
  bool failed = false;
  std::string body;
};

Result run(std::string_view wire, std::size_t cut, bool head_request, const ResponseLimits& limits) {
  ResponseParser parser(head_request, limits);
  Result r;
  std::string pending;
  for (std::string_view piece : {wire.substr(0, cut), wire.substr(cut)}) {
    pending.append(piece);
    while (!pending.empty() && !parser.done()) {
      auto used = parser.feed(pending, r.body);
      if (!used) {
        r.failed = true;
        return r;
      }
      if (*used > pending.size()) std::abort();
      pending.erase(0, *used);
      if (*used == 0) break;
    }
  }
  if (!parser.done() && parser.head_done() && !parser.finish()) {
    r.failed = true;
    return r;
  }
  r.done = parser.done();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool head_request = (data[0] & 1) != 0;
  const std::size_t cut = data[1] % (size - 1);
  std::string_view wire(reinterpret_cast<const char*>(data + 2), size - 2);
  ResponseLimits limits;
  limits.head = 4096;
  limits.head_line = (data[0] & 2) != 0 ? 256 : 0;
  limits.head_utf8 = (data[0] & 4) != 0;
  limits.chunk_line = (data[0] & 8) != 0 ? 64 : 0;
  if ((data[0] & 16) != 0) limits.body = 512;

  Result split = run(wire, std::min(cut, wire.size()), head_request, limits);
  if (split.body.size() > wire.size()) std::abort();
  if (limits.body && split.body.size() > *limits.body) std::abort();
  Result whole = run(wire, wire.size(), head_request, limits);
  if (split.done && whole.done && split.body != whole.body) std::abort();
  return 0;
}
