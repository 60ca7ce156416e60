// Decimal: an exact decimal number for money and multipliers (never binary floating point).
//
//   auto price = Decimal::parse("1.50");        // std::optional<Decimal>
//   price->to_string();                          // "1.50": the written scale is kept
//   auto cost = price->checked_mul(*Decimal::parse("3"));   // 4.50
//   cost->round_dp(1).to_string();               // "4.5"
//   *Decimal::parse("1.5") == *Decimal::parse("1.50");       // true: comparison is by value
//
// A value is a sign, an unsigned mantissa below 2^96 and a scale from 0 to 28 (value = mantissa /
// 10^scale). Sums and products are exact while the exact result fits; beyond that the result is
// rounded (half to even) to the precision that fits, and it fails only when even the integer part
// does not fit (about 7.9e28). The text form is plain positional notation, never an exponent.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vevodaz {

enum class RoundingMode : std::uint8_t {
  HalfEven,          // to nearest, ties to the even digit
  HalfAwayFromZero,  // to nearest, ties away from zero
  TowardZero,        // truncate
  AwayFromZero,      // any dropped digit rounds the magnitude up
};

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;

  // Zero with scale 0.
  constexpr Decimal() = default;
  static Decimal from_int(std::int64_t value);
  // mantissa / 10^scale; none when the mantissa needs more than 96 bits or the scale exceeds 28.
  static std::optional<Decimal> from_parts(bool negative, unsigned __int128 mantissa, std::uint32_t scale);

  // Reads plain decimal text: an optional "+" or "-", digits with at most one ".", at least one
  // digit (".5" and "5." are accepted). No blanks, exponents, separators or other characters.
  // Fraction digits beyond 28 places are rounded half to even; an integer part that does not fit
  // 96 bits gives none.
  static std::optional<Decimal> parse(std::string_view text);
  // Reads a number written with an exponent: plain decimal text as above followed by "e" or "E",
  // an optional sign and decimal digits ("1e-6", "2.5E+3"). The value is exact; digits beyond 28
  // places are rounded half to even, and a value whose integer part does not fit 96 bits gives none.
  static std::optional<Decimal> parse_exponent(std::string_view text);

  // Positional text with exactly `scale()` fraction digits: "1.50", "-0.005", "3". Zero has no sign.
  std::string to_string() const;

  bool is_zero() const { return mantissa_ == 0; }
  bool is_negative() const { return negative_; }
  std::uint32_t scale() const { return scale_; }
  unsigned __int128 mantissa() const { return mantissa_; }

  [[nodiscard]] std::optional<Decimal> checked_add(const Decimal& other) const;
  [[nodiscard]] std::optional<Decimal> checked_sub(const Decimal& other) const;
  [[nodiscard]] std::optional<Decimal> checked_mul(const Decimal& other) const;
  // This value divided by 10^n: exact while the scale stays within 28 places, else rounded half
  // to even. Only a mantissa that cannot be rescaled fails (never for n <= 28 - scale()).
  [[nodiscard]] std::optional<Decimal> checked_div_pow10(std::uint32_t n) const;
  Decimal operator-() const;

  // At most `dp` fraction digits; a value with fewer keeps its scale. Never fails.
  Decimal round_dp(std::uint32_t dp, RoundingMode mode = RoundingMode::HalfEven) const;
  // The same value with trailing fraction zeros removed ("1.500" -> "1.5", "2.00" -> "2").
  Decimal normalized() const;

  friend bool operator==(const Decimal& a, const Decimal& b) { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) { return compare(a, b) <=> 0; }

 private:
  static int compare(const Decimal& a, const Decimal& b);

  unsigned __int128 mantissa_ = 0;  // < 2^96
  std::uint32_t scale_ = 0;         // <= kMaxScale
  bool negative_ = false;           // never set on zero
};

// `Decimal::parse` with the reason of a refusal: "Invalid decimal: " and "empty", "unknown
// character", "two decimal points", "no digits" or "overflow" (an integer part beyond 96 bits).
[[nodiscard]] std::expected<Decimal, std::string> parse_decimal(std::string_view text);

}  // namespace vevodaz
