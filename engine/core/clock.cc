/*
 * Supplies the process-wide real clock and sleeper, and converts between time points and RFC 3339
 * text. Both formatting functions reduce their input to whole seconds plus a non-negative fraction
 * and share one writer, which emits UTC. The parser walks the text with one position that the
 * small helpers advance, stops at the first mismatch, and turns the fields into milliseconds only
 * after the whole text has been consumed.
 */
#include "engine/core/clock.h"

#include <cstdint>
#include <thread>

#include <fmt/format.h>

namespace vevodaz {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point utc_now() const override { return std::chrono::system_clock::now(); }
};

class SystemSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

// Reads `n` ASCII digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
  // Exactly `n` digits are required, and `pos` moves only on success.
  if (pos + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

const Clock& Clock::system() {
  // A function-local static is built on first use, with concurrent first calls synchronized by the
  // language, so it also works from other static initializers.
  static const SystemClock clock;
  return clock;
}

const Sleeper& Sleeper::system() {
  static const SystemSleeper sleeper;
  return sleeper;
}

namespace {

// `secs` whole seconds since the epoch and `nanos` (0..999999999) more, as `rfc3339_utc` writes them.
std::string write_rfc3339_utc(std::int64_t secs, std::int64_t nanos) {
  using namespace std::chrono;
  // Calendar arithmetic rather than gmtime_r, which takes the C library's time-zone lock.
  const sys_seconds whole{seconds(secs)};
  // `floor` rounds towards the past, which keeps `in_day` within 0..86399 before 1970 too: second
  // -1 falls on day -1 with 86399 left, giving 1969-12-31T23:59:59.
  const sys_days day = floor<days>(whole);
  const std::int64_t in_day = (whole - day).count();
  const year_month_day date{day};
  const int year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto mday = static_cast<unsigned>(date.day());
  const auto hour = static_cast<unsigned>(in_day / 3'600);
  const auto minute = static_cast<unsigned>(in_day / 60 % 60);
  const auto second = static_cast<unsigned>(in_day % 60);

  // Fills exactly `width` characters from the right, with leading zeros: 7 in width 2 gives "07".
  // Digits beyond the width are dropped, so callers must pass values that fit, and `out` must
  // already be long enough.
  auto put = [](std::string& out, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  std::string out;
  // Such years do not fit the four fixed columns below, so they take the slower formatter, which
  // can widen the field.
  if (year < 0 || year > 9'999) {
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, mday, hour, minute, second);
  } else {
    // "YYYY-MM-DDTHH:MM:SS" written in place: this runs for every proxied request.
    out.reserve(35);
    // The reserved 35 characters cover the longest result: 19 here, 10 for a point and nine
    // digits, 6 for the offset.
    out = "0000-00-00T00:00:00";
    put(out, 0, static_cast<unsigned>(year), 4);
    put(out, 5, month, 2);
    put(out, 8, mday, 2);
    put(out, 11, hour, 2);
    put(out, 14, minute, 2);
    put(out, 17, second, 2);
  }
  if (nanos != 0) {
    // As many digits as the value needs, in groups of three.
    std::size_t width = 9;
    auto fraction = static_cast<std::uint64_t>(nanos);
    // For 120000000 the loop drops two zero groups and leaves 120 with width 3, written as ".120".
    // It stops at width 3, so a fraction never has fewer than three digits.
    for (; width > 3 && fraction % 1'000 == 0; width -= 3) fraction /= 1'000;
    const std::size_t at = out.size() + 1;
    // Appends the point and `width` placeholders in one go; `put` then overwrites all but the
    // first.
    out.append(width + 1, '.');
    put(out, at, fraction, width);
  }
  out += "+00:00";
  return out;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 can leave a negative remainder. One
  // nanosecond before the epoch gives 0 and -1, which becomes -1 second and 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  return write_rfc3339_utc(secs, nanos);
}

std::optional<std::string> rfc3339_utc_from_unix_seconds(std::int64_t unix_seconds) {
  constexpr std::int64_t kFirst = -62'167'219'200;  // 0000-01-01T00:00:00+00:00
  constexpr std::int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59+00:00
  // Refusing other values here keeps the result to a four-digit year, so the writer's wide-year
  // branch is not reached from this function.
  if (unix_seconds < kFirst || unix_seconds > kLast) return std::nullopt;
  return write_rfc3339_utc(unix_seconds, 0);
}

std::optional<std::int64_t> rfc3339_to_unix_millis(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  const auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  const auto d = digits(text, pos, 2);
  if (!d || pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  const auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  const auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  const auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;
  std::int64_t millis = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the third are checked and skipped, not rounded: ".1239" gives 123. This also
      // keeps `millis` from overflowing on a long fraction.
      if (count < 3) millis = millis * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions up to milliseconds: ".5" becomes 500.
    for (std::size_t i = count; i < 3; ++i) millis *= 10;
  }
  int offset_minutes = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    // The sign is kept apart from the hours because "-00:30" has zero hours, which could not carry
    // it; here it gives -30 minutes.
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    const auto oh = digits(text, pos, 2);
    if (!oh || !expect(text, pos, ':')) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    // An offset is mandatory: a time without one does not name a definite instant.
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // `ok()` rejects days the month lacks, such as 30 February. Second 60 is let through for leap
  // seconds and counts as the first second of the next minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  // The offset is subtracted because local time is UTC plus offset: "1970-01-01T01:00:00+01:00"
  // gives 3600000 - 60 * 60000 = 0.
  return days * 86'400'000 + std::int64_t{*h} * 3'600'000 + std::int64_t{*mi} * 60'000 + std::int64_t{*s} * 1000 +
         millis - std::int64_t{offset_minutes} * 60'000;
}

}  // namespace vevodaz
