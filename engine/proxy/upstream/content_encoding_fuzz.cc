// Fuzz target for content decoding: arbitrary bytes under any stack of codings must never crash
// the decoders, and a decoded body never passes the cap it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/proxy/upstream/content_encoding.h"

using namespace vevodaz::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kCodings[] = {"gzip", "deflate", "br", "zstd", "gzip, br", "deflate, zstd",
                                                  "br, gzip, deflate"};
  constexpr std::uint64_t kLimit = 1 << 20;
  const std::string_view coding = kCodings[data[0] % std::size(kCodings)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto result = content_encoding::decompress_body_with_limit(coding, body, kLimit);
  if (result && *result && (*result)->size() > kLimit) std::abort();
  if (!result && result.error().kind == content_encoding::DecompressError::Kind::OutputTooLarge &&
      result.error().limit != kLimit) {
    std::abort();
  }
  return 0;
}
