/*
 * Pins how the JSON helpers compare, sort, erase and name values. Inputs are JSON text read by the
 * strict reader, so number kinds are the ones that reader chooses. Results that depend on member
 * order are checked as compact text, because `equal` ignores that order.
 */
#include "engine/formats/json/helpers.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::formats::json {
namespace {

// `value()` throws when the text is refused, so a mistyped input fails its test instead of being
// compared.
boost::json::value j(std::string_view text) { return parse(text).value(); }

TEST(HelpersTest, EqualIgnoresMemberOrderButTellsIntegerFromDouble) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"(1)", R"(1.0)", false},
      {R"(-1)", R"(-1.0)", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"("x")", R"("x")", true},
      {R"(null)", R"({})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal(j(c.a), j(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // int64 and uint64 holding the same number are the same JSON number.
  EXPECT_TRUE(equal(boost::json::value(std::int64_t{5}), boost::json::value(std::uint64_t{5})));
}

TEST(HelpersTest, SortKeysIsByteWiseAndRecursive) {
  auto v = j(R"({"b":1,"aa":2,"a":{"z":1,"B":2},"B":[{"y":1,"x":2}],"\u00e9":0,"_":0})");
  // Byte order puts `B` (0x42) before `_` (0x5F) and `a` (0x61); the UTF-8 bytes 0xC3 0xA9 come
  // last, and `a` precedes `aa` as its prefix.
  auto out = write_compact(sort_keys(v)).value();
  EXPECT_EQ(out, "{\"B\":[{\"x\":2,\"y\":1}],\"_\":0,\"a\":{\"B\":2,\"z\":1},\"aa\":2,\"b\":1,"
                 "\"\xc3\xa9\":0}");
}

TEST(HelpersTest, SwapEraseMovesLastIntoTheGapStableEraseShifts) {
  auto v = j(R"({"a":1,"b":2,"c":3,"d":4})");
  // `auto` copies the object, so `v` still has four members for the stable erase.
  auto swapped = v.get_object();
  EXPECT_TRUE(swap_erase(swapped, "b"));
  EXPECT_EQ(write_compact(swapped).value(), R"({"a":1,"d":4,"c":3})");
  EXPECT_FALSE(swap_erase(swapped, "zz"));

  auto stable = v.get_object();
  EXPECT_TRUE(stable_erase(stable, "b"));
  EXPECT_EQ(write_compact(stable).value(), R"({"a":1,"c":3,"d":4})");
  EXPECT_FALSE(stable_erase(stable, "b"));
}

TEST(HelpersTest, KindNames) {
  EXPECT_EQ(kind_name(j("1")), "uint64");
  EXPECT_EQ(kind_name(j("-1")), "int64");
  EXPECT_EQ(kind_name(j("1.5")), "double");
  EXPECT_EQ(json_type_name(j("-1")), "number");
  EXPECT_EQ(json_type_name(j("[]")), "array");
  EXPECT_EQ(json_type_name(j("true")), "boolean");
}

}  // namespace
}  // namespace vevodaz::formats::json
