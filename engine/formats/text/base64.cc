#include "engine/formats/text/base64.h"

#include <array>
#include <string>

namespace vevodaz::formats::text {
namespace {

constexpr std::string_view kStandardSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeSymbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::kStandard ? kStandardSymbols : kUrlSafeSymbols;
}

std::array<int, 256> make_table(std::string_view syms) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < syms.size(); ++i) t[static_cast<unsigned char>(syms[i])] = static_cast<int>(i);
  return t;
}

// A byte as a description shows it: printable ASCII quoted, anything else as its value.
std::string show(unsigned char c) {
  if (c >= 0x21 && c <= 0x7E) return std::string("'") + static_cast<char>(c) + "'";
  return "byte " + std::to_string(c);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding) {
  static const std::array<int, 256> kStandard = make_table(kStandardSymbols);
  static const std::array<int, 256> kUrlSafe = make_table(kUrlSafeSymbols);
  const auto& table = alphabet == Base64Alphabet::kStandard ? kStandard : kUrlSafe;

  // Symbols end at the first "="; everything from there on must be canonical padding.
  std::size_t data_len = text.find('=');
  if (data_len == std::string_view::npos) data_len = text.size();
  for (std::size_t i = 0; i < data_len; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) return std::unexpected("invalid symbol " + show(c) + " at offset " + std::to_string(i));
  }
  const std::size_t pad_len = text.size() - data_len;
  if (data_len % 4 == 1) return std::unexpected(std::string("invalid input length"));
  if (padding == Base64Padding::kForbidden) {
    if (pad_len != 0) return std::unexpected(std::string("invalid padding"));
  } else {
    const std::size_t needed = (4 - data_len % 4) % 4;
    if (pad_len != needed || text.substr(data_len).find_first_not_of('=') != std::string_view::npos) {
      return std::unexpected(std::string("invalid padding"));
    }
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // What remains are the last symbol's unused bits; a canonical text leaves them zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return std::unexpected("invalid last symbol " + show(static_cast<unsigned char>(text[data_len - 1])) +
                           " at offset " + std::to_string(data_len - 1));
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view syms = symbols(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(syms[(v >> 18) & 63]);
    out.push_back(syms[(v >> 12) & 63]);
    out.push_back(syms[(v >> 6) & 63]);
    out.push_back(syms[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(syms[(v >> 18) & 63]);
    out.push_back(syms[(v >> 12) & 63]);
    if (rest == 2) out.push_back(syms[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace vevodaz::formats::text
