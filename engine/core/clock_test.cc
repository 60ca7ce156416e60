/*
 * Checks the time-text functions of clock.h in both directions against tables of fixed instants,
 * then the hand-driven test clock and the shape of generated UUIDs. Formatting cases go from a
 * count to the full text; parsing cases go from text to milliseconds, with an empty optional for
 * input that must be refused. The tests share no state, so their order does not matter.
 */
#include "engine/core/clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/uuid.h"
#include "testing/manual_clock.h"

namespace vevodaz {
namespace {

using std::chrono::system_clock;

TEST(Rfc3339Utc, WritesAsManyFractionDigitsAsNeededInGroupsOfThree) {
  // A whole second, so the offset alone decides how many fraction digits appear.
  const system_clock::time_point base{std::chrono::seconds(1714557600)};  // 2024-05-01T10:00:00Z
  struct Case {
    std::chrono::nanoseconds offset;
    const char* text;
  };
  // A group is printed whole: 1 microsecond needs the second group and gives ".000001", 7
  // nanoseconds need the third. The -1 s case borrows across the hour and still has no fraction.
  const Case cases[] = {
      {std::chrono::nanoseconds(0), "2024-05-01T10:00:00+00:00"},
      {std::chrono::milliseconds(250), "2024-05-01T10:00:00.250+00:00"},
      {std::chrono::microseconds(1), "2024-05-01T10:00:00.000001+00:00"},
      {std::chrono::nanoseconds(7), "2024-05-01T10:00:00.000000007+00:00"},
      {std::chrono::seconds(-1), "2024-05-01T09:59:59+00:00"},
  };
  for (const auto& c : cases) {
    // The tick of system_clock is up to the library and a finer duration does not convert to it
    // implicitly, hence the cast. The 7 ns case keeps its digits only with a nanosecond tick.
    EXPECT_EQ(rfc3339_utc(base + std::chrono::duration_cast<system_clock::duration>(c.offset)), c.text);
  }
}

TEST(Rfc3339Utc, DatesAcrossMonthYearAndEpochBoundaries) {
  struct Case {
    std::int64_t unix_nanos;
    const char* text;
  };
  // Counts below zero must round toward the earlier second: -1'000'000 ns is 1 ms before the epoch
  // and reads 23:59:59.999 of the day before, where division truncating toward zero would leave
  // second 0 and a negative fraction. Exactly one day back is midnight of 31 December; one
  // nanosecond more falls on the 30th.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {-1'000'000, "1969-12-31T23:59:59.999+00:00"},
      {-86'400'000'000'000, "1969-12-31T00:00:00+00:00"},
      {-86'400'000'000'001, "1969-12-30T23:59:59.999999999+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},    // a leap day of a 400th year
      {4'107'542'399'000'000'000, "2100-02-28T23:59:59+00:00"},  // 2100 is no leap year
      {4'107'542'400'000'000'000, "2100-03-01T00:00:00+00:00"},
      {1'704'067'199'123'456'000, "2023-12-31T23:59:59.123456+00:00"},
      {-2'208'988'800'000'000'000, "1900-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    const auto since_epoch = std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(c.unix_nanos));
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(since_epoch)), c.text) << c.unix_nanos;
  }
}

TEST(Rfc3339Test, Millis) {
  constexpr std::int64_t kQuarterPastTen = 1772359200250;  // 2026-03-01T10:00:00.250Z
  struct Case {
    std::string text;
    std::optional<std::int64_t> ms;
  };
  // An offset is taken off the written time: 18:00 at +08:00 and 04:30 at -05:30 are both 10:00
  // UTC. The fraction is a decimal, so ".25" is 250 ms and not 25.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-03-01T10:00:00.250Z", kQuarterPastTen},
      {"2026-03-01T10:00:00.250999999Z", kQuarterPastTen},  // cut, not rounded
      {"2026-03-01t18:00:00.25+08:00", kQuarterPastTen},
      {"2026-03-01 04:30:00.250-05:30", kQuarterPastTen},
      {"1969-12-31T23:59:59.999z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00", std::nullopt},   // no offset
      {"2026-03-01T10:00:00.Z", std::nullopt},  // no fraction digits
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T10:00:00+0800", std::nullopt},
      {"2026-03-01T10:00:00Z ", std::nullopt},
      {"2026-3-01T10:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_to_unix_millis(c.text), c.ms) << c.text;
}

TEST(ManualClock, BothReadingsMoveOnlyWhenAdvanced) {
  testing::ManualClock clock;
  const auto steady = clock.steady_now();
  const auto utc = clock.utc_now();
  EXPECT_EQ(clock.steady_now(), steady);
  clock.advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::milliseconds(2900));
  // Also pins where a new manual clock starts: 2.9 s before this text is midnight UTC on
  // 2024-01-01.
  EXPECT_EQ(rfc3339_utc(clock.utc_now()), "2024-01-01T00:00:02.900+00:00");
  EXPECT_EQ(utc + std::chrono::milliseconds(2900), clock.utc_now());
}

TEST(Uuid, IsVersionFourInTheHyphenatedLowerCaseForm) {
  const std::string a = new_uuid_v4();
  const std::string b = new_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  // A generator that returned one fixed, well-formed value would pass the shape checks below.
  EXPECT_NE(a, b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens here: 32 digits and 4 hyphens make the 36
    // characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  EXPECT_EQ(a[14], '4');
  // The first digit of the fourth group carries the variant in its top two bits, binary 10, which
  // leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

}  // namespace
}  // namespace vevodaz
