// The scan both the reader and the writer make over string text: the next byte that a JSON string
// cannot hold as it is (a control character below 0x20, a double quote, a backslash).
//
//   const char* stop = string_scan::next_special(p, end);   // `end` when the rest is plain
//
// Eight bytes at a time; bytes of 0x80 and above (UTF-8) are plain. Private to the JSON module.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vevodaz::formats::json::string_scan {

// True for the bytes `next_special` stops at.
constexpr bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The first special byte in [p, end), or `end`.
inline const char* next_special(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Per byte, the high bit of each term is set where the byte is '"', is '\\', or is below
    // 0x20; the lowest set flag is always a true one (borrows only run upwards), so it marks the
    // first special byte of the eight (little-endian order).
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t flags =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
    if (flags != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + (__builtin_ctzll(flags) >> 3);
      } else {
        break;
      }
    }
    p += 8;
  }
  while (p != end && !is_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

}  // namespace vevodaz::formats::json::string_scan
