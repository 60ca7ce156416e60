/*
 * Turns the Content-Encoding text of a message into tokens and undoes those codings over a body
 * held in memory. The tokens are walked from last to first, the output of one step being the input
 * of the next. The zlib, brotli and zstd steps share one shape: decode into a stack buffer, append
 * that to the output under the cap, and leave the loop with either the text or an error, so that
 * the decoder is released in one place.
 */
#include "engine/proxy/upstream/content_encoding.h"

#include <algorithm>
#include <limits>

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::content_encoding {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::content_encoding");
  return instance;
}

constexpr std::size_t kOutChunk = 64 * 1024;
constexpr std::size_t kZlibInChunk = 32 * 1024;
constexpr std::size_t kBrotliInChunk = 4096;

bool is_plain_header_text(std::string_view value) {
  // An empty value passes; get_content_encoding drops it after trimming. The cast makes the range
  // test work on byte values, so 0xC3 is compared as 195 whether or not char is signed.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The cap on one step's output: limit + 1 bytes, so "more than limit" can be seen.
std::uint64_t read_cap(std::uint64_t limit) {
  // Without the special case the largest limit would wrap to a cap of 0, and append_capped would
  // drop all output while still reporting success.
  return limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
}

// Appends up to `n` bytes of `chunk` to `out`; false once `out` holds more than `limit`.
bool append_capped(std::string& out, const unsigned char* chunk, std::size_t n, std::uint64_t limit) {
  const std::uint64_t cap = read_cap(limit);
  // With limit 100, 98 bytes held and a chunk of 10: cap is 101, room is 3, `out` grows to 101 and
  // the result is false.
  const std::uint64_t room = cap > out.size() ? cap - out.size() : 0;
  out.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(std::min<std::uint64_t>(n, room)));
  return out.size() <= limit;
}

using StepResult = std::expected<std::string, DecompressError>;

// zlib's inflate with the given window bits: 16 + 15 gzip, 15 zlib, -15 raw deflate. Stops at the
// end of the first stream; bytes after it are ignored.
StepResult inflate_with(std::string_view input, int window_bits, std::uint64_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return std::unexpected(DecompressError::decode("inflateInit2 failed"));
  std::string out;
  unsigned char buffer[kOutChunk];
  std::size_t offset = 0;
  int rc = Z_OK;
  StepResult result;
  for (;;) {
    // Refilled only once zlib has used up the previous piece, since next_in still points into it
    // until then.
    if (zs.avail_in == 0 && offset < input.size()) {
      const std::size_t n = std::min(kZlibInChunk, input.size() - offset);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = buffer;
    zs.avail_out = sizeof buffer;
    rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - zs.avail_out;
    // The cap is checked before the status, so a stream that ends in the very call that passes the
    // limit is still reported as too large.
    if (!append_capped(out, buffer, produced, limit)) {
      result = std::unexpected(DecompressError::output_too_large(limit));
      break;
    }
    if (rc == Z_STREAM_END) {
      result = std::move(out);
      break;
    }
    // Z_BUF_ERROR means no progress was possible. With a fresh output buffer and no input left,
    // the stream was cut short; an empty body ends here too.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= input.size()) {
      result = std::unexpected(DecompressError::decode("unexpected end of file"));
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      result = std::unexpected(DecompressError::decode(zs.msg != nullptr ? zs.msg : fmt::format("zlib error {}", rc)));
      break;
    }
    if (produced == 0 && zs.avail_in == 0 && offset >= input.size()) {
      result = std::unexpected(DecompressError::decode("unexpected end of file"));
      break;
    }
  }
  inflateEnd(&zs);
  return result;
}

// Same loop as inflate_with, with brotli's status codes. A request for more output matches none of
// the checks and goes round again with the buffer free. Bytes after the end of the stream are
// ignored, as success leaves the loop.
StepResult brotli_step(std::string_view input, std::uint64_t limit) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(DecompressError::decode("brotli decoder could not be created"));
  std::string out;
  unsigned char buffer[kOutChunk];
  std::size_t offset = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = nullptr;
  StepResult result;
  for (;;) {
    if (avail_in == 0 && offset < input.size()) {
      const std::size_t n = std::min(kBrotliInChunk, input.size() - offset);
      next_in = reinterpret_cast<const std::uint8_t*>(input.data() + offset);
      avail_in = n;
      offset += n;
    }
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const BrotliDecoderResult rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    if (!append_capped(out, buffer, sizeof buffer - avail_out, limit)) {
      result = std::unexpected(DecompressError::output_too_large(limit));
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      result = std::move(out);
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      result = std::unexpected(
          DecompressError::decode(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state))));
      break;
    }
    // Asking for more input is normal between pieces; it is an error once the whole body has been
    // handed over.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && offset >= input.size()) {
      result = std::unexpected(DecompressError::decode("unexpected end of file"));
      break;
    }
  }
  BrotliDecoderDestroyInstance(state);
  return result;
}

// The whole input is handed over at once and the library moves in.pos through it. Unlike in the
// gzip and brotli steps, the end of a frame does not leave the loop while input remains, so a
// following frame is decoded into the same output.
StepResult zstd_step(std::string_view input, std::uint64_t limit) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (ctx == nullptr) return std::unexpected(DecompressError::decode("zstd decoder could not be created"));
  std::string out;
  unsigned char buffer[kOutChunk];
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::size_t pending = 0;  // non-zero while a frame is unfinished
  StepResult result;
  for (;;) {
    ZSTD_outBuffer o{buffer, sizeof buffer, 0};
    const std::size_t rc = ZSTD_decompressStream(ctx, &o, &in);
    if (ZSTD_isError(rc)) {
      result = std::unexpected(DecompressError::decode(ZSTD_getErrorName(rc)));
      break;
    }
    pending = rc;
    if (!append_capped(out, buffer, o.pos, limit)) {
      result = std::unexpected(DecompressError::output_too_large(limit));
      break;
    }
    // Input used up and the decoder holds nothing more to flush: done or truncated.
    if (in.pos == in.size && o.pos < o.size) {
      if (pending != 0) {
        result = std::unexpected(DecompressError::decode("incomplete frame"));
      } else {
        result = std::move(out);
      }
      break;
    }
  }
  ZSTD_freeDCtx(ctx);
  return result;
}

// A token that matches none of the tests is treated as deflate, so the caller must have checked
// is_single_supported first.
StepResult decode_step(std::string_view token, std::string_view input, std::uint64_t limit) {
  if (token == "br") return brotli_step(input, limit);
  if (token == "zstd" || token == "zst") return zstd_step(input, limit);
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; a bare zlib stream
  // fails here.
  if (token == "gzip" || token == "x-gzip") return inflate_with(input, 16 + MAX_WBITS, limit);
  // deflate: zlib first; on any failure, raw deflate decides.
  StepResult zlib = inflate_with(input, MAX_WBITS, limit);
  if (zlib) return zlib;
  logger()->debug("deflate 按 zlib 解压失败（{}），回退 raw deflate", zlib.error().to_string());
  return inflate_with(input, -MAX_WBITS, limit);
}

}  // namespace

std::string DecompressError::to_string() const {
  if (kind == Kind::OutputTooLarge) return fmt::format("解压输出超过上限 {} 字节", limit);
  return message;
}

std::vector<std::string_view> encoding_tokens(std::string_view encoding) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    // "gzip, , identity, br" gives gzip and br. "identity" is matched case-sensitively, so the
    // text should be lower-cased beforehand, as get_content_encoding does.
    const std::size_t comma = encoding.find(',', start);
    const std::string_view piece =
        trim_unicode_whitespace(encoding.substr(start, comma == std::string_view::npos ? encoding.npos : comma - start));
    if (!piece.empty() && piece != "identity") tokens.push_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma `start` equals the length, for which substr gives an empty piece
    // rather than throwing.
    start = comma + 1;
  }
  return tokens;
}

std::optional<std::string> get_content_encoding(const HeaderMap& headers) {
  std::string joined;
  bool any = false;
  for (std::string_view value : headers.get_all("content-encoding")) {
    if (!is_plain_header_text(value)) continue;
    value = trim_unicode_whitespace(value);
    if (value.empty()) continue;
    if (any) joined += ", ";
    joined += value;
    any = true;
  }
  if (!any) return std::nullopt;
  joined = lower_ascii(joined);
  if (encoding_tokens(joined).empty()) return std::nullopt;
  return joined;
}

bool is_single_supported(std::string_view token) {
  return token == "br" || token == "zst" || token == "gzip" || token == "zstd" || token == "x-gzip" ||
         token == "deflate";
}

std::expected<std::optional<std::string>, DecompressError> decompress_body_with_limit(std::string_view encoding,
                                                                                      std::string_view body,
                                                                                      std::uint64_t limit) {
  const std::vector<std::string_view> tokens = encoding_tokens(encoding);
  if (tokens.empty()) return std::nullopt;
  // Checked before the layer count: nine tokens with an unsupported one among them give nullopt,
  // not an error.
  if (!std::all_of(tokens.begin(), tokens.end(), is_single_supported)) {
    logger()->warn("不支持的 content-encoding: {}，跳过解压", encoding);
    return std::nullopt;
  }
  if (tokens.size() > kMaxLayers) {
    return std::unexpected(DecompressError::decode(
        fmt::format("too many stacked content-encodings: {} (at most {})", tokens.size(), kMaxLayers)));
  }
  std::string current;
  std::string_view input = body;
  // For "gzip, br", br is undone first and its output goes to gzip. The limit holds for
  // intermediate results too, not just for the final body.
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    StepResult step = decode_step(*it, input, limit);
    if (!step) return std::unexpected(std::move(step.error()));
    // `input` may be a view of `current`, so `current` is replaced only after the step has
    // returned its own string; the view must then be renewed.
    current = std::move(*step);
    input = current;
  }
  return std::optional<std::string>(std::move(current));
}

}  // namespace vevodaz::proxy::content_encoding
