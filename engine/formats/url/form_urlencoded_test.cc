#include "engine/formats/url/form_urlencoded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vevodaz::formats::url {
namespace {

TEST(FormUrlencodedTest, DecodesPairsByTheStandard) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    FormParams expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1&a=2", {{"a", "2"}}},                          // the last duplicate wins
      {"a+b=c+d%2Be", {{"a b", "c d+e"}}},                // "+" is a space, %2B a plus
      {"&&a&=b&", {{"a", ""}, {"", "b"}}},                // empty pieces skipped, no "=" gives ""
      {"k=v=w", {{"k", "v=w"}}},                          // split at the first "="
      {"x=%zz%4&y=%", {{"x", "%zz%4"}, {"y", "%"}}},      // bad escapes kept
      {"n=%E4%B8%AD", {{"n", "\xE4\xB8\xAD"}}},           // UTF-8 decoded
      {"n=%FF&m=%F0%9F", {{"n", r}, {"m", r}}},           // one U+FFFD per maximal subpart
      {"Name=a&name=b", {{"Name", "a"}, {"name", "b"}}},  // names are case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form_urlencoded(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vevodaz::formats::url
