// Compressors for tests of content decoding: gzip, zlib, raw deflate, Brotli and Zstandard.
#pragma once

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <string_view>

namespace vevodaz::proxy::test {

// window_bits: 16 + 15 gzip, 15 zlib, -15 raw deflate.
inline std::string deflate_with(std::string_view data, int window_bits) {
  // Zeroed because deflateInit2 reads the allocator fields, where null selects zlib's own
  // allocators.
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so the single Z_FINISH call below can end the stream; any other
  // result than Z_STREAM_END means it did not fit or failed.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  // The cast only satisfies zlib's non-const input pointer; deflate does not write to its input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
inline std::string gzip(std::string_view d) { return deflate_with(d, 16 + 15); }
inline std::string zlib(std::string_view d) { return deflate_with(d, 15); }
inline std::string raw_deflate(std::string_view d) { return deflate_with(d, -15); }

inline std::string brotli(std::string_view data) {
  // Goes in as the buffer's capacity and comes back as the compressed length, which the resize
  // then uses.
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

inline std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // The result is either a length or an error code, which ZSTD_isError tells apart. The last
  // argument is the compression level.
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

}  // namespace vevodaz::proxy::test
