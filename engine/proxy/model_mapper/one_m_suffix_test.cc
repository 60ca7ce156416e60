#include "engine/proxy/model_mapper/one_m_suffix.h"

#include <gtest/gtest.h>

#include <string>

namespace vevodaz::proxy::model_mapper {
namespace {

TEST(StripOneMSuffix, RemovesTheMarkerAndTheBlanksAroundIt) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"glm-4.6[1m]", "glm-4.6"},
      {"glm-4.6[1M]", "glm-4.6"},
      {"glm-4.6 [1m]  ", "glm-4.6"},
      {"glm-4.6\t[1m]\n", "glm-4.6"},
      {"glm-4.6\u3000[1m]\u00a0", "glm-4.6"},  // Unicode blanks count as white space
      {"[1m]", ""},
      {"glm-4.6", "glm-4.6"},
      {"glm-4.6  ", "glm-4.6  "},       // no marker: trailing blanks stay
      {"glm-4.6[1m]x", "glm-4.6[1m]x"},  // the marker must end the text
      {"glm-4.6[2m]", "glm-4.6[2m]"},
      {"glm-4.6(1m)", "glm-4.6(1m)"},
      {"1m]", "1m]"},
      {"", ""},
      {"m[1m][1m]", "m[1m]"},  // one marker comes off, not two
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_one_m_suffix_for_upstream(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace vevodaz::proxy::model_mapper
