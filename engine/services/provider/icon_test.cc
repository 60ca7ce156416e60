#include "engine/services/provider/icon.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "engine/formats/text/base64.h"

namespace vevodaz::services::provider::icon {
namespace {

using formats::text::Base64Alphabet;
using formats::text::base64_encode;

constexpr std::string_view kPrefix = "data:image/png;base64,";

// A w x h RGBA PNG, written by libpng.
std::string make_png(std::uint32_t width, std::uint32_t height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 31 + 7);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

// One PNG chunk with its length and checksum.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out(4, '\0');
  put_u32(out, 0, static_cast<std::uint32_t>(data.size()));
  out += type;
  out += data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  out += std::string(4, '\0');
  put_u32(out, out.size() - 4, static_cast<std::uint32_t>(crc));
  return out;
}

// The PNG with a tEXt chunk of `n` text bytes inserted after the header (signature 8 + IHDR 25).
std::string with_text(const std::string& png, std::size_t n) {
  return png.substr(0, 33) + chunk("tEXt", "Comment" + std::string(1, '\0') + std::string(n, 'x')) + png.substr(33);
}

// The header's width (offset 16) rewritten, checksum recomputed.
std::string with_width(std::string png, std::uint32_t width) {
  put_u32(png, 16, width);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put_u32(png, 29, static_cast<std::uint32_t>(crc));
  return png;
}

std::size_t idat_offset(const std::string& png) { return png.find("IDAT") - 4; }

std::string url(std::string_view bytes) { return std::string(kPrefix) + base64_encode(bytes, Base64Alphabet::kStandard, true); }

TEST(CustomIconTest, EdgeCases) {
  const std::string small = make_png(16, 16);
  const std::string square = make_png(256, 256);
  std::string bad_idat_crc = small;
  bad_idat_crc[idat_offset(small) + 9] ^= 0x01;  // a byte of the compressed data: checksum no longer matches
  std::string bad_iend_crc = small;
  bad_iend_crc[bad_iend_crc.size() - 1] ^= 0x01;
  std::string no_pad_source = small;
  for (std::size_t n = 1; no_pad_source.size() % 3 == 0; ++n) no_pad_source = with_text(small, n);
  const std::string unpadded = url(no_pad_source).substr(0, url(no_pad_source).find('='));
  // The symbol before the padding keeps unused low bits, which must be zero; the next symbol of
  // the alphabet sets the lowest of them.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string spare_bits = url(no_pad_source);
  char& last = spare_bits[spare_bits.find('=') - 1];
  last = kAlphabet[kAlphabet.find(last) + 1];
  std::string with_space = url(small);
  with_space.insert(kPrefix.size() + 8, " ");
  std::string url_safe = std::string(kPrefix) + base64_encode(square, Base64Alphabet::kUrlSafe, true);
  ASSERT_NE(url_safe, url(square)) << "the fixture must hold a '+' or '/'";

  // The largest text a canonical payload can reach is 22 + 65512 = 65534 bytes; the next one is 65538.
  const std::size_t fill = 49134 - small.size() - 12 - 8;  // 3 * 16378 = 49134 payload bytes
  const std::string at_limit = url(with_text(small, fill));
  const std::string over_limit = url(with_text(small, fill + 3));
  ASSERT_EQ(at_limit.size(), 65534u);
  ASSERT_EQ(over_limit.size(), 65538u);

  struct Case {
    std::string name;
    std::string icon;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"1x1", url(make_png(1, 1)), true},
      {"16x16", url(small), true},
      {"256x256", url(square), true},
      {"257x1", url(make_png(257, 1)), false},
      {"1x257", url(make_png(1, 257)), false},
      {"width 0", url(with_width(small, 0)), false},
      {"prefix alone", std::string(kPrefix), false},
      {"largest length", at_limit, true},
      {"past the length limit", over_limit, false},
      {"64 KiB of text and one byte", std::string(kPrefix) + std::string(65536 - kPrefix.size() + 1, 'A'), false},
      {"jpeg", "data:image/jpeg;base64," + base64_encode(small, Base64Alphabet::kStandard, true), false},
      {"svg", "data:image/svg+xml;base64,PHN2Zy8+", false},
      {"capital prefix", "DATA:IMAGE/PNG;BASE64," + base64_encode(small, Base64Alphabet::kStandard, true), false},
      {"charset parameter", "data:image/png;charset=utf-8;base64," + base64_encode(small, Base64Alphabet::kStandard, true), false},
      {"url-safe alphabet", url_safe, false},
      {"missing padding", unpadded, false},
      {"spare bits set", spare_bits, false},
      {"white space", with_space, false},
      {"cut after the header", url(small.substr(0, 33)), false},
      {"cut inside the image data", url(small.substr(0, idat_offset(small) + 20)), false},
      {"image data checksum", url(bad_idat_crc), false},
      {"end marker checksum", url(bad_iend_crc), false},
      {"not a png", url("GIF89a not a png at all"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_custom_icon(c.icon), c.valid) << c.name;
}

}  // namespace
}  // namespace vevodaz::services::provider::icon
