/*
 * Fixes the observable behaviour of Decimal with tables of literal cases: text is parsed, an
 * operation runs, and the outcome is mostly compared as text. Text is the stricter check, because
 * == goes by value and would let 4.5 pass for 4.50, while to_string exposes the scale and the
 * sign. The tests share no state beyond the dec helper, so their order does not matter.
 */
#include "engine/core/decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vevodaz {
namespace {

// For literals that are expected to parse. A refusal is recorded without stopping the test, since
// the fatal ASSERT macros cannot be used in a function that returns a value; the caller then goes
// on with zero, so a later mismatch may only be a consequence.
Decimal dec(std::string_view text) {
  auto d = Decimal::parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

TEST(DecimalTest, ParseKeepsWrittenForm) {
  struct Case {
    std::string_view text;
    std::string written;
    std::uint32_t scale;
  };
  // The last rows separate a tie from a near tie at place 28: 1.5 units go to 2 and 2.5 units also
  // to 2, but 2.50001 units go to 3, so digits after the 5 must still count.
  const std::vector<Case> cases = {
      {"1.50", "1.50", 2},
      {"1.5", "1.5", 1},
      {"0", "0", 0},
      {"0.000", "0.000", 3},
      {"-0.00", "0.00", 2},  // zero carries no sign
      {"007.10", "7.10", 2},
      {".5", "0.5", 1},
      {"5.", "5", 0},
      {"+3", "3", 0},
      {"-12.345", "-12.345", 3},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001", 28},
      {"79228162514264337593543950335", "79228162514264337593543950335", 0},  // 2^96 - 1
      // Fraction digits beyond 28 places round half to even.
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002", 28},
      {"0.00000000000000000000000000025", "0.0000000000000000000000000002", 28},
      {"0.000000000000000000000000000250001", "0.0000000000000000000000000003", 28},
      {"1.23456789012345678901234567891", "1.2345678901234567890123456789", 28},
  };
  for (const auto& c : cases) {
    auto d = Decimal::parse(c.text);
    // Fatal, because the next lines dereference the optional.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->to_string(), c.written) << c.text;
    EXPECT_EQ(d->scale(), c.scale) << c.text;
  }
}

// Exponent forms are refused here although parse_exponent reads them; the two grammars stay apart.
// The first of the two long integers is 2^96, exactly one above the largest mantissa.
TEST(DecimalTest, ParseRejects) {
  for (std::string_view text : {"", ".", "-", "+", "1e2", "1E2", " 1", "1 ", "1,5", "1_0", "1.2.3", "--1",
                                "0x10", "inf", "NaN", "1.5x", "79228162514264337593543950336",
                                "100000000000000000000000000000"}) {
    EXPECT_FALSE(Decimal::parse(text).has_value()) << text;
  }
}

TEST(DecimalTest, ComparisonIsByValue) {
  struct Case {
    std::string_view a, b;
    int order;  // sign of a - b
  };
  // Mantissas alone would mislead: 0.1 and 0.09 hold 1 and 9, the reverse of their order. In the
  // last pair, scaling the larger value to 28 places would need about 7.9e56, more than 128 bits
  // can hold.
  const std::vector<Case> cases = {
      {"1.5", "1.50", 0},   {"0", "-0.000", 0},  {"1000", "1000.01", -1}, {"-1", "0", -1},
      {"-1.5", "-1.49", -1}, {"2", "10", -1},     {"0.1", "0.09", 1},      {"79228162514264337593543950335",
                                                                            "0.0000000000000000000000000001", 1},
  };
  for (const auto& c : cases) {
    auto ord = dec(c.a) <=> dec(c.b);
    // Reduces the ordering to -1, 0 or 1 so that it can be matched with the table and printed on
    // failure.
    int got = ord < 0 ? -1 : ord > 0 ? 1 : 0;
    EXPECT_EQ(got, c.order) << c.a << " vs " << c.b;
    // Equality is an operator of its own, so it is checked for agreement with the ordering.
    EXPECT_EQ(dec(c.a) == dec(c.b), c.order == 0) << c.a << " vs " << c.b;
  }
}

TEST(DecimalTest, ArithmeticIsExactAndKeepsScales) {
  struct Case {
    char op;
    std::string_view a, b;
    std::string result;
  };
  // A sum takes the larger scale (1.50 + 2.5 = 4.00) and a product adds the scales (4 + 1 places
  // give 0.01575). Half of the largest value is 39614081257132168796771975167.5; with that digit
  // the mantissa exceeds 96 bits, so the tie goes to the even 168.
  const std::vector<Case> cases = {
      {'+', "1.50", "2.5", "4.00"},
      {'+', "0.1", "0.2", "0.3"},
      {'+', "-1.25", "1.25", "0.00"},
      {'+', "-3", "1.5", "-1.5"},
      {'-', "1", "0.001", "0.999"},
      {'-', "0.5", "2", "-1.5"},
      {'*', "1000", "3", "3000"},
      {'*', "1.50", "3", "4.50"},
      {'*', "0.0105", "1.5", "0.01575"},
      {'*', "-2", "0.5", "-1.0"},
      {'*', "0", "-7.25", "0.00"},
      // Products past 28 places round half to even to the precision that fits.
      {'*', "0.00000000000001", "0.000000000000015", "0.0000000000000000000000000002"},
      // A product whose mantissa outgrows 96 bits keeps as many places as fit.
      {'*', "79228162514264337593543950335", "0.5", "39614081257132168796771975168"},
  };
  for (const auto& c : cases) {
    std::optional<Decimal> r;
    switch (c.op) {
      case '+': r = dec(c.a).checked_add(dec(c.b)); break;
      case '-': r = dec(c.a).checked_sub(dec(c.b)); break;
      // Every operator other than '+' and '-' is treated as multiplication.
      default: r = dec(c.a).checked_mul(dec(c.b)); break;
    }
    ASSERT_TRUE(r.has_value()) << c.a << c.op << c.b;
    EXPECT_EQ(r->to_string(), c.result) << c.a << c.op << c.b;
  }
}

// With scale 0 there are no fraction digits to give up, so one step past the limit has to fail.
// The limit applies to the magnitude and is the same on the negative side.
TEST(DecimalTest, OverflowFails) {
  auto max = dec("79228162514264337593543950335");
  EXPECT_FALSE(max.checked_add(dec("1")).has_value());
  EXPECT_FALSE(max.checked_mul(dec("2")).has_value());
  EXPECT_FALSE((-max).checked_sub(dec("1")).has_value());
  // Adding a fraction to the largest integer rounds instead of failing.
  auto r = max.checked_add(dec("0.4"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->to_string(), "79228162514264337593543950335");
}

TEST(DecimalTest, Rounding) {
  struct Case {
    std::string_view value;
    std::uint32_t dp;
    RoundingMode mode;
    std::string result;
  };
  using M = RoundingMode;
  // 1.005 is an exact tie in decimal and goes to 1.00, while 1.0051 lies past it. AwayFromZero
  // must look at every dropped digit: 2.0001 becomes 2.01 although the first one is zero. A carry
  // keeps the requested places (9.99 to 10.0), and a result of zero loses its sign.
  const std::vector<Case> cases = {
      {"2.5", 0, M::HalfEven, "2"},          {"3.5", 0, M::HalfEven, "4"},
      {"2.51", 0, M::HalfEven, "3"},         {"-2.5", 0, M::HalfEven, "-2"},
      {"2.5", 0, M::HalfAwayFromZero, "3"},  {"-2.5", 0, M::HalfAwayFromZero, "-3"},
      {"2.49", 0, M::HalfAwayFromZero, "2"}, {"2.99", 0, M::TowardZero, "2"},
      {"-2.99", 0, M::TowardZero, "-2"},     {"2.001", 2, M::AwayFromZero, "2.01"},
      {"2.0001", 2, M::AwayFromZero, "2.01"}, {"2.000", 2, M::AwayFromZero, "2.00"},
      {"1.005", 2, M::HalfEven, "1.00"},     {"1.0051", 2, M::HalfEven, "1.01"},
      {"1.5", 3, M::HalfEven, "1.5"},        {"-0.004", 2, M::HalfEven, "0.00"},
      {"9.99", 1, M::HalfEven, "10.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dec(c.value).round_dp(c.dp, c.mode).to_string(), c.result) << c.value << " dp " << c.dp;
  }
}

// Only fraction zeros may go, so 100 stays whole. Comparing with == would prove nothing here, as
// it also holds when no zero is removed.
TEST(DecimalTest, NormalizedDropsTrailingZeros) {
  struct Case {
    std::string_view value;
    std::string result;
  };
  const std::vector<Case> cases = {{"1.500", "1.5"}, {"2.00", "2"}, {"100", "100"}, {"0.000", "0"},
                                   {"-0.0100", "-0.01"}};
  for (const auto& c : cases) EXPECT_EQ(dec(c.value).normalized().to_string(), c.result) << c.value;
}

TEST(DecimalTest, FromIntAndParts) {
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal. The
  // minimum is the one value whose magnitude cannot be had by negating within that type.
  EXPECT_EQ(Decimal::from_int(-9223372036854775807 - 1).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal::from_int(1000000).to_string(), "1000000");
  EXPECT_EQ(Decimal::from_parts(true, 16, 1)->to_string(), "-1.6");
  EXPECT_FALSE(Decimal::from_parts(false, 1, 29).has_value());
  // The cast has to come before the shift: shifting a plain int by 96 bits is undefined.
  EXPECT_FALSE(Decimal::from_parts(false, static_cast<unsigned __int128>(1) << 96, 0).has_value());
}

TEST(DecimalTest, DivisionByPowerOfTen) {
  struct Case {
    std::string_view value;
    std::uint32_t n;
    std::string result;
  };
  // Within 28 places the digits stay and the scale grows by n, so 3000 / 10^6 keeps its zeros as
  // 0.003000. For n = 30 the scale would be 30, two too many; the last digits 35 are dropped, and
  // being less than half of 100 they round down.
  const std::vector<Case> cases = {
      {"3000", 6, "0.003000"},
      {"1.25", 6, "0.00000125"},
      {"-7", 2, "-0.07"},
      {"0", 6, "0.000000"},
      // Past 28 places the quotient is rounded half to even.
      {"0.0000000000000000000000000015", 1, "0.0000000000000000000000000002"},
      {"0.0000000000000000000000000025", 1, "0.0000000000000000000000000002"},
      {"79228162514264337593543950335", 6, "79228162514264337593543.950335"},
      {"79228162514264337593543950335", 30, "0.0792281625142643375935439503"},
  };
  for (const auto& c : cases) {
    auto q = dec(c.value).checked_div_pow10(c.n);
    ASSERT_TRUE(q.has_value()) << c.value;
    EXPECT_EQ(q->to_string(), c.result) << c.value << " / 10^" << c.n;
  }
}

TEST(DecimalTest, ExponentNotation) {
  struct Case {
    std::string_view text;
    // Empty when the text must be refused.
    std::optional<std::string> value;
  };
  // A positive exponent uses up fraction digits before it appends zeros: 2.5E+3 becomes 2500 with
  // scale 0. Zero gains no digits from 0e5, and 1e-40 is no failure but rounds to zero with all 28
  // places.
  const std::vector<Case> cases = {
      {"1e-6", "0.000001"},
      {"2.5E+3", "2500"},
      {"-1.5e2", "-150"},
      {"0.00015e2", "0.015"},
      {"12.50e0", "12.50"},
      {"0e5", "0"},
      {"1e-28", "0.0000000000000000000000000001"},
      {"15e-29", "0.0000000000000000000000000002"},  // 1.5e-28: half to even
      {"25e-29", "0.0000000000000000000000000002"},
      {"35e-29", "0.0000000000000000000000000004"},
      {"1e-40", "0.0000000000000000000000000000"},
      {"7.9228162514264337593543950335e28", "79228162514264337593543950335"},
      {"7.9228162514264337593543950336e28", std::nullopt},  // 2^96: beyond the mantissa
      {"1e29", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"1.5", std::nullopt},  // no exponent
      {"1e5.0", std::nullopt},
      {"1..2e3", std::nullopt},
      {" 1e3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = Decimal::parse_exponent(c.text);
    // Presence is matched first, so a parsed value below implies an expected text to dereference.
    ASSERT_EQ(d.has_value(), c.value.has_value()) << c.text;
    if (d) EXPECT_EQ(d->to_string(), *c.value) << c.text;
  }
}

TEST(DecimalTest, ParseDecimalNamesTheReason) {
  // A text is refused for its form before its size matters: 1e-6 stops at the "e", as this reader
  // takes plain notation only.
  const std::vector<std::pair<std::string_view, std::string>> refused = {
      {"", "Invalid decimal: empty"},
      {"abc", "Invalid decimal: unknown character"},
      {"1e-6", "Invalid decimal: unknown character"},
      {"1.2.3", "Invalid decimal: two decimal points"},
      {"-.", "Invalid decimal: no digits"},
      {"792281625142643375935439503350", "Invalid decimal: overflow"},
  };
  for (const auto& [text, reason] : refused) {
    auto d = parse_decimal(text);
    // Fatal, because error() may only be called when no value is held.
    ASSERT_FALSE(d.has_value()) << text;
    EXPECT_EQ(d.error(), reason) << text;
  }
  EXPECT_EQ(parse_decimal("0.30")->to_string(), "0.30");
}

}  // namespace
}  // namespace vevodaz
