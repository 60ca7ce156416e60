/*
 * Implements a decimal number held as a sign, a 96-bit integer mantissa and a count of decimal
 * places, so that 1.50 is 150 with scale 2. Parsing and arithmetic first build an exact 256-bit
 * magnitude and then pass it to `fit`, which rounds it back into the 96-bit and scale limits or
 * reports overflow as nullopt. Zero is never stored as negative; comparison relies on that because
 * it looks at the signs first. Printing and rounding to a number of places work on the stored
 * mantissa directly.
 */
#include "engine/core/decimal.h"

#include <algorithm>
#include <array>

namespace vevodaz {
namespace {

using u128 = unsigned __int128;

// A 256-bit unsigned integer: wide enough for the product of two 96-bit mantissas and for a
// mantissa aligned by 28 decimal places, so intermediate results are exact before rounding.
struct U256 {
  std::array<std::uint64_t, 4> limb{};  // little-endian

  static U256 from(u128 v) {
    U256 r;
    r.limb[0] = static_cast<std::uint64_t>(v);
    r.limb[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  bool is_zero() const { return (limb[0] | limb[1] | limb[2] | limb[3]) == 0; }
  bool fits96() const { return limb[3] == 0 && limb[2] == 0 && (limb[1] >> 32) == 0; }
  u128 low128() const { return (static_cast<u128>(limb[1]) << 64) | limb[0]; }
  bool odd() const { return (limb[0] & 1) != 0; }

  // *this *= k; the callers' ranges never overflow 256 bits.
  void mul_small(std::uint64_t k) {
    u128 carry = 0;
    for (auto& l : limb) {
      // Cannot overflow: the largest product (2^64-1)^2 plus a carry below 2^64 stays below 2^128.
      u128 p = static_cast<u128>(l) * k + carry;
      l = static_cast<std::uint64_t>(p);
      carry = p >> 64;
    }
  }
  // *this /= d; returns the remainder.
  std::uint64_t div_small(std::uint64_t d) {
    u128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      u128 cur = (rem << 64) | limb[i];
      limb[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  void add(const U256& o) {
    u128 carry = 0;
    for (int i = 0; i < 4; ++i) {
      u128 s = static_cast<u128>(limb[i]) + o.limb[i] + carry;
      limb[i] = static_cast<std::uint64_t>(s);
      carry = s >> 64;
    }
  }
  // Requires *this >= o.
  void sub(const U256& o) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      std::uint64_t a = limb[i], b = o.limb[i];
      std::uint64_t d = a - b - borrow;
      // A borrow is due when b plus the incoming borrow exceeds a, written without that addition
      // because it could wrap. With a = b = 5 and a borrow of 1, d wraps to 2^64-1 and the borrow
      // goes on.
      borrow = (a < b || (a == b && borrow)) ? 1 : 0;
      limb[i] = d;
    }
  }
  static int cmp(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i) {
      if (a.limb[i] != b.limb[i]) return a.limb[i] < b.limb[i] ? -1 : 1;
    }
    return 0;
  }
  // Full product of two values below 2^128.
  static U256 mul(u128 a, u128 b) {
    std::uint64_t x[2] = {static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(a >> 64)};
    std::uint64_t y[2] = {static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(b >> 64)};
    U256 r;
    for (int i = 0; i < 2; ++i) {
      u128 carry = 0;
      for (int j = 0; j < 2; ++j) {
        u128 cur = static_cast<u128>(x[i]) * y[j] + r.limb[i + j] + carry;
        r.limb[i + j] = static_cast<std::uint64_t>(cur);
        carry = cur >> 64;
      }
      r.limb[i + 2] = static_cast<std::uint64_t>(carry);
    }
    return r;
  }
};

// Multiplies by 10^by. With `by` at most 28 the result stays below 2^190, so the sum of two such
// values cannot overflow either.
U256 scaled(u128 mantissa, std::uint32_t by) {
  U256 r = U256::from(mantissa);
  for (std::uint32_t i = 0; i < by; ++i) r.mul_small(10);
  return r;
}

// Drops one decimal digit at a time until the magnitude fits 96 bits and the scale 28 places,
// then rounds half to even. `sticky` tells whether nonzero digits were already discarded below
// the first digit this call drops.
std::optional<Decimal> fit(bool negative, U256 mag, std::uint32_t scale, bool sticky) {
  bool dropped = false;
  std::uint64_t last = 0;
  while (!mag.fits96() || scale > Decimal::kMaxScale) {
    // With no decimal places left to give up, the integer part itself is too large.
    if (scale == 0) return std::nullopt;
    // The digit dropped before joins sticky before it is overwritten, so `last` ends as the
    // highest dropped digit and sticky covers those below it. Dropping 51 gives last = 5 and
    // sticky true, which is more than half.
    if (dropped) sticky = sticky || last != 0;
    last = mag.div_small(10);
    --scale;
    dropped = true;
  }
  // An exact half goes to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4, while a half with
  // anything nonzero below it goes up.
  if (dropped && (last > 5 || (last == 5 && (sticky || mag.odd())))) {
    mag.add(U256::from(1));
    if (!mag.fits96()) {  // exactly 2^96: one more digit must go (its last digit is 6: round up)
      if (scale == 0) return std::nullopt;
      mag.div_small(10);
      mag.add(U256::from(1));
      --scale;
    }
  }
  return Decimal::from_parts(negative, mag.low128(), scale);
}

}  // namespace

Decimal Decimal::from_int(std::int64_t value) {
  Decimal d;
  d.negative_ = value < 0;
  // Negated in 128 bits because the smallest int64 has no positive counterpart in 64 bits.
  d.mantissa_ = value < 0 ? static_cast<u128>(-(static_cast<__int128>(value))) : static_cast<u128>(value);
  return d;
}

std::optional<Decimal> Decimal::from_parts(bool negative, u128 mantissa, std::uint32_t scale) {
  if ((mantissa >> 96) != 0 || scale > kMaxScale) return std::nullopt;
  Decimal d;
  d.mantissa_ = mantissa;
  d.scale_ = scale;
  d.negative_ = negative && mantissa != 0;
  return d;
}

std::optional<Decimal> Decimal::parse(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Integer digits beyond 29 (after leading zeros) cannot fit 96 bits; fraction digits beyond
  // 29 only feed the rounding.
  constexpr std::size_t kKeptFraction = kMaxScale + 1;
  U256 mag;
  std::uint32_t scale = 0;
  std::size_t int_digits = 0;
  bool seen_digit = false, seen_point = false, sticky = false;
  for (char c : text) {
    if (c == '.') {
      if (seen_point) return std::nullopt;
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    seen_digit = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!seen_point) {
      if (int_digits == 0 && digit == 0) continue;  // leading zeros
      if (++int_digits > 29) return std::nullopt;
    } else if (scale == kKeptFraction) {
      sticky = sticky || digit != 0;
      continue;
    } else {
      ++scale;
    }
    mag.mul_small(10);
    mag.add(U256::from(digit));
  }
  // Refuses an empty text, a lone sign and a lone point; 5. and .5 pass.
  if (!seen_digit) return std::nullopt;
  return fit(negative, mag, scale, sticky);
}

std::optional<Decimal> Decimal::parse_exponent(std::string_view text) {
  const auto e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view exp_text = text.substr(e + 1);
  text = text.substr(0, e);
  bool exp_negative = false;
  if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
    exp_negative = exp_text.front() == '-';
    exp_text.remove_prefix(1);
  }
  if (exp_text.empty()) return std::nullopt;
  // Exponents beyond this bound either round to zero or overflow; the digits are still checked.
  constexpr std::int64_t kExponentCap = 1000;
  std::int64_t exponent = 0;
  for (char c : exp_text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping at each step keeps the value small however many digits follow, while the loop still
    // checks each one.
    exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), kExponentCap);
  }
  if (exp_negative) exponent = -exponent;

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Up to 60 significant digits are kept exactly (U256 holds 77); later ones only feed rounding
  // (fraction) or the magnitude (integer part).
  constexpr std::size_t kKeptDigits = 60;
  U256 mag;
  std::int64_t scale = 0;
  std::size_t significant = 0;
  bool seen_digit = false, seen_point = false, sticky = false;
  for (char c : text) {
    if (c == '.') {
      if (seen_point) return std::nullopt;
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    seen_digit = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (significant == 0 && digit == 0) {
      if (seen_point) ++scale;  // a leading zero after the point still moves the scale
      continue;
    }
    if (significant == kKeptDigits) {
      sticky = sticky || digit != 0;
      if (!seen_point) --scale;  // a dropped integer digit: the kept digits stand one place higher
      continue;
    }
    ++significant;
    if (seen_point) ++scale;
    mag.mul_small(10);
    mag.add(U256::from(digit));
  }
  if (!seen_digit) return std::nullopt;
  // The value is mag / 10^scale, so the exponent lowers the scale: 1.5e3 has mag 15 and scale 1 -
  // 3 = -2, and the loop below turns it into 1500 with scale 0.
  scale -= exponent;
  if (mag.is_zero()) return Decimal{};
  if (scale < 0) {
    if (sticky) return std::nullopt;  // more than 60 integer digits: far beyond 96 bits
    // mag is not zero here, so a number that is too large leaves the loop after at most 29 steps,
    // even with an exponent of 1000.
    for (std::int64_t i = 0; i < -scale; ++i) {
      mag.mul_small(10);
      if (!mag.fits96()) return std::nullopt;
    }
    scale = 0;
  }
  return fit(negative, mag, static_cast<std::uint32_t>(scale), sticky);
}

std::expected<Decimal, std::string> parse_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Invalid decimal: empty"));
  // The work is left to `parse`; the checks after it just find out why it failed. Once unknown
  // characters, a second point and missing digits are ruled out, overflow is what remains.
  if (auto d = Decimal::parse(text)) return *d;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body.find_first_not_of("0123456789.") != std::string_view::npos) {
    return std::unexpected(std::string("Invalid decimal: unknown character"));
  }
  if (body.find('.') != body.rfind('.')) return std::unexpected(std::string("Invalid decimal: two decimal points"));
  if (body.find_first_of("0123456789") == std::string_view::npos) {
    return std::unexpected(std::string("Invalid decimal: no digits"));
  }
  return std::unexpected(std::string("Invalid decimal: overflow"));
}

std::string Decimal::to_string() const {
  std::string digits;
  u128 m = mantissa_;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  while (digits.size() <= scale_) digits.push_back('0');
  // digits holds the lowest digit first and is padded to at least scale_ + 1 entries, so that a
  // digit stands before the point: mantissa 5 with scale 3 is stored as 5,0,0,0 and prints as
  // 0.005.
  std::string out;
  if (negative_) out.push_back('-');
  for (std::size_t i = digits.size(); i-- > 0;) {
    out.push_back(digits[i]);
    if (i == scale_ && i != 0) out.push_back('.');
  }
  return out;
}

int Decimal::compare(const Decimal& a, const Decimal& b) {
  if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
  const std::uint32_t s = std::max(a.scale_, b.scale_);
  // 1.5 and 1.50 both become 150 at the common scale 2 and compare equal; their different scales
  // do not count.
  const int mag = U256::cmp(scaled(a.mantissa_, s - a.scale_), scaled(b.mantissa_, s - b.scale_));
  return a.negative_ ? -mag : mag;
}

std::optional<Decimal> Decimal::checked_add(const Decimal& other) const {
  const std::uint32_t s = std::max(scale_, other.scale_);
  U256 a = scaled(mantissa_, s - scale_);
  U256 b = scaled(other.mantissa_, s - other.scale_);
  if (negative_ == other.negative_) {
    a.add(b);
    return fit(negative_, a, s, false);
  }
  // With opposite signs the smaller magnitude is taken from the larger, as `sub` requires, and the
  // larger one's sign wins. 1.5 + -2.25 gives 225 - 150 = 75 at scale 2 with a minus, so -0.75.
  if (U256::cmp(a, b) >= 0) {
    a.sub(b);
    return fit(negative_, a, s, false);
  }
  b.sub(a);
  return fit(other.negative_, b, s, false);
}

std::optional<Decimal> Decimal::checked_sub(const Decimal& other) const { return checked_add(-other); }

std::optional<Decimal> Decimal::checked_mul(const Decimal& other) const {
  // The scales add up to at most 56, and `fit` brings them back to 28 where needed: 1.5 * 0.25 is
  // 15 * 25 = 375 at scale 3, so 0.375.
  return fit(negative_ != other.negative_, U256::mul(mantissa_, other.mantissa_), scale_ + other.scale_, false);
}

std::optional<Decimal> Decimal::checked_div_pow10(std::uint32_t n) const {
  // Dividing just raises the scale: 123.45 with n = 2 becomes 1.2345. Digits are rounded away once
  // the scale passes 28.
  return fit(negative_, U256::from(mantissa_), scale_ + n, false);
}

Decimal Decimal::operator-() const {
  Decimal d = *this;
  d.negative_ = !negative_ && mantissa_ != 0;
  return d;
}

Decimal Decimal::round_dp(std::uint32_t dp, RoundingMode mode) const {
  // Shorter numbers are not padded: 1.5 rounded to 3 places stays 1.5.
  if (scale_ <= dp) return *this;
  u128 m = mantissa_;
  u128 last = 0;
  bool sticky = false;
  for (std::uint32_t i = dp; i < scale_; ++i) {
    sticky = sticky || last != 0;
    last = m % 10;
    m /= 10;
  }
  bool up = false;
  switch (mode) {
    // 2.345 to 2 places leaves m = 234 and last = 5: half to even keeps 2.34, half away from zero
    // gives 2.35.
    case RoundingMode::HalfEven: up = last > 5 || (last == 5 && (sticky || (m & 1) != 0)); break;
    case RoundingMode::HalfAwayFromZero: up = last >= 5; break;
    case RoundingMode::TowardZero: up = false; break;
    // sticky is needed when the highest dropped digit is zero: 2.301 to one place ends with last =
    // 0 and sticky true, and becomes 2.4.
    case RoundingMode::AwayFromZero: up = last != 0 || sticky; break;
  }
  if (up) ++m;  // m < 2^96 / 10 before the increment, so it still fits
  Decimal d;
  d.mantissa_ = m;
  d.scale_ = dp;
  d.negative_ = negative_ && m != 0;
  return d;
}

Decimal Decimal::normalized() const {
  Decimal d = *this;
  // Stops at scale 0, so 100 stays 100 and 0.00 becomes 0.
  while (d.scale_ > 0 && d.mantissa_ % 10 == 0) {
    d.mantissa_ /= 10;
    --d.scale_;
  }
  return d;
}

}  // namespace vevodaz
