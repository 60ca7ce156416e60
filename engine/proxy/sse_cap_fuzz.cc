// Fuzz target for the event splitter's cap: a push is refused exactly when what the buffer would
// then hold, decoded (an ill-formed byte as its replacement, an unfinished character's bytes as
// they are), passes the cap, and a buffer never holds more than its cap. Byte 0 is the cap; then
// pushes, each a length byte and that many bytes (the last one as long as the input allows). An
// unlimited twin takes the same pushes: until the first refusal the two give the same blocks and
// hold the same, and each push of the capped one is refused exactly when the twin then holds more
// than the cap. It runs in both fuzz sets, so the clang build's count is checked by `make test`
// (its seeds hold pushes of exactly the cap and one byte more).
// seeds: testdata/sse_cap
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/proxy/sse.h"

namespace {

using vevodaz::proxy::sse::SseBuffer;

[[noreturn]] void broken(const char* what, std::size_t push, std::size_t cap, std::size_t held) {
  std::fprintf(stderr, "broken promise at push %zu (cap %zu, held %zu): %s\n", push, cap, held, what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cap = static_cast<unsigned char>(input[0]);
  SseBuffer capped = SseBuffer::with_max_bytes(cap);
  SseBuffer twin;
  bool in_step = true;
  std::size_t at = 1;
  for (std::size_t push = 0; at < input.size(); ++push) {
    const std::size_t length = static_cast<unsigned char>(input[at++]);
    const std::string_view chunk = input.substr(at, length);
    at += chunk.size();
    const std::uint64_t refusals = capped.overflow_count();
    capped.push_bytes(chunk);
    if (capped.held_bytes() > cap) broken("holds more than its cap", push, cap, capped.held_bytes());
    if (!in_step) {
      while (capped.next_block()) {
      }
      continue;
    }
    twin.push_bytes(chunk);
    const bool refused = capped.overflow_count() != refusals;
    if (refused != (twin.held_bytes() > cap)) {
      broken(refused ? "refused a push that fits" : "took a push past the cap", push, cap, twin.held_bytes());
    }
    if (refused) {
      in_step = false;
      continue;
    }
    if (capped.held_bytes() != twin.held_bytes() || capped.pending() != twin.pending()) {
      broken("holds other text than an unlimited buffer", push, cap, capped.held_bytes());
    }
    for (;;) {
      const auto block = capped.next_block();
      const auto expected = twin.next_block();
      if (block != expected) broken("other blocks than an unlimited buffer", push, cap, capped.held_bytes());
      if (!block) break;
    }
  }
  return 0;
}
