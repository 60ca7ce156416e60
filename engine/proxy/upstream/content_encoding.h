// Content decoding of whole bodies: the Content-Encoding of a header map, the codings we can undo,
// and the decoding of a body through a list of stacked codings under a cap on the decoded size.
// Upstream responses and compressed request bodies sent by tools both go through here; the HTTP
// clients never decompress on their own.
//
//   if (auto coding = content_encoding::get_content_encoding(response.headers)) {
//     auto decoded = content_encoding::decompress_body_with_limit(*coding, body, 128 << 20);
//     if (!decoded) return map_error(decoded.error());      // corrupt, or more than the cap
//     if (*decoded) body = std::move(**decoded);            // nullopt: keep the body as received
//   }
//
// Supported tokens: "gzip"/"x-gzip" (first member only), "deflate" (zlib, else raw deflate),
// "br", "zstd"/"zst". "identity" is no coding and is dropped wherever tokens are read. A list with
// any unsupported token is not decoded at all. Every step stops producing output after limit + 1
// bytes, so a small body that expands without bound (a decompression bomb) costs at most that
// much memory per step; a list of more than kMaxLayers codings is refused as a decoding error.
// All functions are synchronous and pure apart from logging; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vevodaz::proxy {
class HeaderMap;
}

namespace vevodaz::proxy::content_encoding {

// The most codings decoded one after the other for one body; a longer list is a decoding error.
inline constexpr std::size_t kMaxLayers = 8;

// Why a decoding failed.
struct DecompressError {
  enum class Kind : std::uint8_t {
    Decode,          // corrupt or truncated data, or too many stacked codings
    OutputTooLarge,  // the decoded output would pass the limit
  };
  Kind kind = Kind::Decode;
  // Kind::Decode: the decoder's own error text.
  std::string message;
  // Kind::OutputTooLarge: the limit (not the size reached).
  std::uint64_t limit = 0;

  static DecompressError decode(std::string message) { return {Kind::Decode, std::move(message), 0}; }
  static DecompressError output_too_large(std::uint64_t limit) { return {Kind::OutputTooLarge, {}, limit}; }

  // Kind::Decode: `message`; Kind::OutputTooLarge: "解压输出超过上限 {limit} 字节".
  std::string to_string() const;

  friend bool operator==(const DecompressError&, const DecompressError&) = default;
};

// The pieces of an encoding text: split at ",", each trimmed of white space, empty pieces and
// "identity" dropped. The views point into `encoding`.
std::vector<std::string_view> encoding_tokens(std::string_view encoding);

// Every content-encoding value of `headers` in order (a value holding a byte other than tab
// outside 0x20..0x7E is skipped; values are trimmed, empty ones skipped), joined with ", " and
// lower-cased. Nothing when no header is left or its token list is empty; otherwise the joined
// text itself, "identity" pieces included.
std::optional<std::string> get_content_encoding(const HeaderMap& headers);

// True exactly for "gzip", "x-gzip", "deflate", "br", "zstd" and "zst" (case-sensitive).
bool is_single_supported(std::string_view token);

// Decodes `body` by the codings of `encoding`, last applied first removed.
//   - the token list is empty: nullopt (use the body as received);
//   - any token is unsupported: a warning naming the whole text, nullopt, nothing decoded;
//   - more than kMaxLayers tokens: a Decode error;
//   - a step's output passes `limit`: OutputTooLarge carrying `limit` (exactly `limit` bytes is
//     fine); corrupt or truncated data: Decode with the decoder's text. A "deflate" step that
//     fails as zlib for any reason (the cap included) is retried as raw deflate, whose result
//     stands.
[[nodiscard]] std::expected<std::optional<std::string>, DecompressError> decompress_body_with_limit(
    std::string_view encoding, std::string_view body, std::uint64_t limit);

}  // namespace vevodaz::proxy::content_encoding
