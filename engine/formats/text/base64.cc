/*
 * Converts between bytes and Base64 text, four symbols for every three bytes, with a shorter tail
 * handled apart. Decoding looks symbols up in a table built at compile time, runs through the
 * whole groups, gathers the tail in an accumulator, and checks length, padding and spare bits
 * before writing the tail's bytes. Encoding runs the other way and fills the tail's missing bits
 * with zeros, which is the form the decoder demands.
 */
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

// Symbol -> value, 0xFF for a byte outside the alphabet.
constexpr std::array<std::uint8_t, 256> make_table(std::string_view syms) {
  std::array<std::uint8_t, 256> t{};
  // Real values stop at 63, so bit 7 is set just in this filler; the decoder tests four lookups at
  // once by that bit.
  t.fill(0xFF);
  for (std::size_t i = 0; i < syms.size(); ++i) t[static_cast<unsigned char>(syms[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr std::array<std::uint8_t, 256> kStandardTable = make_table(kStandardSymbols);
constexpr std::array<std::uint8_t, 256> kUrlSafeTable = make_table(kUrlSafeSymbols);

// A byte as a description shows it: printable ASCII quoted, anything else as its value.
std::string show(unsigned char c) {
  if (c >= 0x21 && c <= 0x7E) return std::string("'") + static_cast<char>(c) + "'";
  return "byte " + std::to_string(c);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Base64Padding padding) {
  const auto& table = alphabet == Base64Alphabet::kStandard ? kStandardTable : kUrlSafeTable;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const auto invalid_symbol = [&](std::size_t i) {
    return std::unexpected("invalid symbol " + show(in[i]) + " at offset " + std::to_string(i));
  };

  // Symbols end at the first "="; everything from there on must be canonical padding. Faults are
  // reported in this order: the first byte outside the alphabet, the length, the padding, the
  // last symbol's spare bits.
  std::size_t data_len = text.find('=');
  if (data_len == std::string_view::npos) data_len = text.size();
  const std::size_t whole = data_len - data_len % 4;

  // Two extra bytes leave room for the longest tail; the resize at the end cuts off what was not
  // written.
  std::string out(whole / 4 * 3 + 2, '\0');
  char* p = out.data();
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint8_t a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    if ((a | b | c | d) & 0x80) {
      // Needs no bound: the test above proved that one of these four symbols is bad, so the loop
      // returns by `i + 3`.
      for (std::size_t k = i;; ++k) {
        if (table[in[k]] & 0x80) return invalid_symbol(k);
      }
    }
    // For "aGVs" the values 26, 6, 21 and 44 join to 0x68656C, the bytes of "hel".
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    *p++ = static_cast<char>(v >> 16);
    *p++ = static_cast<char>(v >> 8);
    *p++ = static_cast<char>(v);
  }
  std::uint32_t acc = 0;
  for (std::size_t i = whole; i < data_len; ++i) {
    const std::uint8_t v = table[in[i]];
    if (v & 0x80) return invalid_symbol(i);
    acc = (acc << 6) | v;
  }

  const std::size_t rest = data_len - whole;
  const std::size_t pad_len = text.size() - data_len;
  // One leftover symbol holds 6 bits, too few for a byte. Checked after the tail loop so that a
  // bad symbol there is reported first.
  if (rest == 1) return std::unexpected(std::string("invalid input length"));
  if (padding == Base64Padding::kForbidden) {
    if (pad_len != 0) return std::unexpected(std::string("invalid padding"));
  } else {
    // A tail of 2 needs two "=", a tail of 3 needs one; the outer modulo turns 4 into 0 when there
    // is no tail.
    const std::size_t needed = (4 - rest) % 4;
    // The count alone would pass "aG=k", where two characters follow the data as needed but the
    // second is not "=".
    if (pad_len != needed || text.substr(data_len).find_first_not_of('=') != std::string_view::npos) {
      return std::unexpected(std::string("invalid padding"));
    }
  }
  // Two symbols carry one byte and 4 spare bits, three carry two bytes and 2 spare bits; a
  // canonical text leaves the spare bits zero.
  const std::uint32_t spare = rest == 2 ? 4 : rest == 3 ? 2 : 0;
  // In "aGl=" the last symbol is 37, binary 100101, whose low two bits are 01, so it is refused;
  // "k" is 36 and passes. Without a tail the mask is 0, so empty input never reaches the `data_len
  // - 1` below.
  if ((acc & ((1u << spare) - 1)) != 0) {
    return std::unexpected("invalid last symbol " + show(in[data_len - 1]) + " at offset " +
                           std::to_string(data_len - 1));
  }
  acc >>= spare;
  if (rest == 3) *p++ = static_cast<char>(acc >> 8);
  if (rest >= 2) *p++ = static_cast<char>(acc);
  out.resize(static_cast<std::size_t>(p - out.data()));
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, bool pad) {
  const std::string_view syms = symbols(alphabet);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t rest = n % 3;
  // Four bytes give 8 characters padded, or 6 without padding.
  std::string out(n / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '\0');
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *p++ = syms[(v >> 18) & 63];
    *p++ = syms[(v >> 12) & 63];
    *p++ = syms[(v >> 6) & 63];
    *p++ = syms[v & 63];
  }
  if (rest > 0) {
    // The absent bytes stay zero: "hi" becomes 0x686900, giving the symbols 26, 6 and 36, "aGk".
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *p++ = syms[(v >> 18) & 63];
    *p++ = syms[(v >> 12) & 63];
    if (rest == 2) *p++ = syms[(v >> 6) & 63];
    if (pad) {
      *p++ = '=';
      if (rest == 1) *p++ = '=';
    }
  }
  return out;
}

}  // namespace vevodaz::formats::text
