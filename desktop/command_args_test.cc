/*
 * Pins the exact refusal texts and the accepted values of the argument readers that command
 * handling relies on. Each test parses a small JSON document, passes it to one reader with a
 * command name and a key, and looks at the returned expected value. The refusals share the prefix
 * "invalid args `key` for command `name`: ", followed by a detail that depends on what was wrong.
 * The texts are compared whole, so a change of wording, quoting or number format in a reader fails
 * here.
 */
#include "desktop/command_args.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace vevodaz::desktop::args {
namespace {

namespace json = boost::json;

// An array in place of the argument object gives the same missing-key text as an empty object.
// Numbers are quoted as they were typed: 2.0 stays a floating point `2.0` and is not reported as
// integer 2. Sequences and maps are named by kind only, without their content.
TEST(CommandArgs, StringArgumentRefusals) {
  struct Case {
    std::string args;
    std::string expected;  // "" for success
  } cases[] = {
      {R"({"name":"tokens"})", ""},
      {R"({})",
       "invalid args `name` for command `credential_read`: command credential_read missing required key name"},
      {R"([])",
       "invalid args `name` for command `credential_read`: command credential_read missing required key name"},
      {R"({"name":5})",
       "invalid args `name` for command `credential_read`: invalid type: integer `5`, expected a string"},
      {R"({"name":-5})",
       "invalid args `name` for command `credential_read`: invalid type: integer `-5`, expected a string"},
      {R"({"name":1.5})",
       "invalid args `name` for command `credential_read`: invalid type: floating point `1.5`, expected a string"},
      {R"({"name":2.0})",
       "invalid args `name` for command `credential_read`: invalid type: floating point `2.0`, expected a string"},
      {R"({"name":null})",
       "invalid args `name` for command `credential_read`: invalid type: null, expected a string"},
      {R"({"name":true})",
       "invalid args `name` for command `credential_read`: invalid type: boolean `true`, expected a string"},
      {R"({"name":[1]})",
       "invalid args `name` for command `credential_read`: invalid type: sequence, expected a string"},
      {R"({"name":{"a":1}})",
       "invalid args `name` for command `credential_read`: invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = string_arg(json::parse(c.args), "credential_read", "name");
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << c.args;
    } else {
      // Stops the test when a bad input is accepted, because error() may be called only on a
      // failed result.
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

// Presence of the key is what counts here, not the value: an explicit null is a plan and comes
// back as JSON null, while an empty object is refused with the missing-key text.
TEST(CommandArgs, AnyValueIsAPlanButAbsenceIsNot) {
  for (const char* v : {"null", "1", "[1,2]", "\"x\"", "{}"}) {
    // For v = 1 the text becomes {"plan":1}; the value read back must equal v parsed by itself.
    auto r = any_arg(json::parse(std::string("{\"plan\":") + v + "}"), "tessary_apply_import", "plan");
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(*r, json::parse(v));
  }
  auto r = any_arg(json::parse("{}"), "tessary_apply_import", "plan");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `plan` for command `tessary_apply_import`: command tessary_apply_import missing required "
            "key plan");
}

// An id must be a JSON integer that fits 32 unsigned bits. 4294967296 is 2^32, one past the
// largest such value, and is refused rather than wrapped to 0; the string "7" is not converted to
// a number.
TEST(CommandArgs, ResourceIds) {
  struct Case {
    std::string args;
    std::string expected;
  } cases[] = {
      {R"({"rid":7})", ""},
      {R"({"rid":-1})", "invalid args `rid` for command `fetch_send`: invalid value: integer `-1`, expected u32"},
      {R"({"rid":4294967296})",
       "invalid args `rid` for command `fetch_send`: invalid value: integer `4294967296`, expected u32"},
      {R"({"rid":"7"})", "invalid args `rid` for command `fetch_send`: invalid type: string \"7\", expected u32"},
      {R"({})", "invalid args `rid` for command `fetch_send`: command fetch_send missing required key rid"},
  };
  for (const auto& c : cases) {
    auto r = u32_arg(json::parse(c.args), "fetch_send", "rid");
    if (c.expected.empty()) {
      ASSERT_TRUE(r);
      // The table has a single accepted row, rid 7, so the expected number is fixed here.
      EXPECT_EQ(*r, 7u);
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST(CommandArgs, ClientConfig) {
  auto ok = client_config_arg(
      json::parse(R"({"clientConfig":{"method":"POST","url":"https://x/","headers":[["a","b"]],"data":[104,105]}})"),
      "fetch");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->method, "POST");
  // The body arrives as an array of byte values and is joined into a string: 104 and 105 are the
  // ASCII codes of h and i.
  EXPECT_EQ(ok->data, std::optional<std::string>("hi"));
  ASSERT_EQ(ok->headers.size(), 1u);

  // Every row is refused. `detail` is just the part after the common prefix, and faults deep
  // inside, such as a header pair of length 1 or a byte of 256, are still reported against the
  // whole `clientConfig` argument.
  struct Case {
    std::string config;
    std::string detail;
  } cases[] = {
      {R"("x")", "invalid type: string \"x\", expected struct ClientConfig"},
      {R"({"url":"https://x/","headers":[]})", "missing field `method`"},
      {R"({"method":"GET","headers":[]})", "missing field `url`"},
      {R"({"method":"GET","url":1,"headers":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","url":"https://x/"})", "missing field `headers`"},
      {R"({"method":"GET","url":"https://x/","headers":[["a"]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"method":"GET","url":"https://x/","headers":[["a",1]]})", "invalid type: integer `1`, expected a string"},
      {R"({"method":"GET","url":"https://x/","headers":[],"data":[256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"method":"GET","url":"https://x/","headers":[],"data":"abc"})",
       "invalid type: string \"abc\", expected a sequence"},
  };
  for (const auto& c : cases) {
    // The row's text is placed as the value of the key, so the first row is parsed as
    // {"clientConfig":"x"}.
    auto r = client_config_arg(json::parse("{\"clientConfig\":" + c.config + "}"), "fetch");
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error(), "invalid args `clientConfig` for command `fetch`: " + c.detail);
  }
}

}  // namespace
}  // namespace vevodaz::desktop::args
