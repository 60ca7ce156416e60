/*
 * Runs the models-text editor on small YAML strings and compares the whole result, so a changed
 * comment, blank line or line end fails the test. Replacement, addition and removal go through
 * `edit_provider`, and the expected texts are built from one JSON value and its two rendered
 * forms, which must stay in step. Later tests call the key, block-end, verification and parsing
 * helpers directly, because a wrong answer there is easier to place than in a spliced text. The
 * reader tests at the end are the ones that use real files, in a temporary home.
 */
#include "engine/tools/omp_config/models_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "testing/temp_home.h"

namespace vevodaz::omp_config {
namespace {

namespace json = boost::json;

// The order of the keys matters: the rendered forms below list baseUrl, apiKey and api in this
// same order, and the texts are compared byte for byte.
const json::value kAcmeModels = json::parse(R"({"baseUrl":"https://a.example/v1","apiKey":"ka","api":"openai-completions"})");
// kAcme as the editor writes it, at two and four spaces.
constexpr std::string_view kAcme2 =
    "  acme:\n    baseUrl: https://a.example/v1\n    apiKey: ka\n    api: openai-completions\n";
// Indentation belongs to the entry and its fields sit two deeper, so an entry at four spaces has
// its fields at six.
constexpr std::string_view kAcme4 =
    "    acme:\n      baseUrl: https://a.example/v1\n      apiKey: ka\n      api: openai-completions\n";

// A refusal is reported here and then yields "<refused>", so the caller's comparison fails too
// instead of reading a missing value. The streamed `error()` is evaluated only when the
// expectation fails.
std::string edit(std::string_view text, std::string_view key, const json::value* value) {
  auto got = edit_provider(text, key, value);
  EXPECT_TRUE(got.has_value()) << text << "\n-> " << got.error().to_string();
  return got.value_or("<refused>");
}

TEST(OmpModelsText, ReplacingAnEntryChangesOnlyItsLines) {
  // The flow mapping and the anchor sit on top-level lines outside the providers block, where they
  // must not cause a refusal. Comments and blank lines stand before, inside and after `acme` to
  // show which of them belong to the entry.
  const std::string before =
      "# my models\n"
      "defaults: {x: 1}  # flow is fine outside providers\n"
      "providers:\n"
      "  first:\n"
      "    baseUrl: 'https://first'   # quoted on purpose\n"
      "    apiKey: k1\n"
      "\n"
      "  # about acme\n"
      "  acme:\n"
      "    baseUrl: https://old\n"
      "    # inner comment\n"
      "\n"
      "    apiKey: old\n"
      "\n"
      "  # about last\n"
      "  last:\n"
      "    auth: none\n"
      "\n"
      "# trailing\n"
      "other: &anchor 1\n";
  // The entry runs from its key line to its last field: the inner comment and the blank line
  // between its fields go with it, while "# about acme" above and the blank line below stay.
  const std::string after =
      "# my models\n"
      "defaults: {x: 1}  # flow is fine outside providers\n"
      "providers:\n"
      "  first:\n"
      "    baseUrl: 'https://first'   # quoted on purpose\n"
      "    apiKey: k1\n"
      "\n"
      "  # about acme\n" +
      std::string(kAcme2) +
      "\n"
      "  # about last\n"
      "  last:\n"
      "    auth: none\n"
      "\n"
      "# trailing\n"
      "other: &anchor 1\n";
  EXPECT_EQ(edit(before, "acme", &kAcmeModels), after);
}

TEST(OmpModelsText, ExpectedTexts) {
  struct Case {
    std::string name, before;
    std::string key;
    // True passes a null value to the editor, which asks for removal; `after` is the complete
    // expected text.
    bool remove;
    std::string after;
  };
  const std::string a2(kAcme2), a4(kAcme4);
  // With no entry to copy from, the new one is indented by two spaces; otherwise it follows its
  // siblings, or a lone `{}`. So removing the only four-space entry leaves `{}` at four spaces,
  // and the next row adds the entry back at four. In a block holding only comments the entry goes
  // straight below the `providers:` line. CRLF lines keep their ends while inserted lines end in a
  // bare line feed, so the result is mixed.
  const std::vector<Case> cases = {
      {"empty file", "", "acme", false, "providers:\n" + a2},
      {"no providers, no final line feed", "theme: dark", "acme", false, "theme: dark\nproviders:\n" + a2},
      {"no providers, remove", "theme: dark", "acme", true, "theme: dark"},
      {"null providers with comment", "providers: null # keep me\r\nx: 1\r\n", "acme", false,
       "providers: # keep me\r\n" + a2 + "x: 1\r\n"},
      {"tilde providers", "providers: ~\n", "acme", false, "providers:\n" + a2},
      {"null providers, last line", "providers: null", "acme", false, "providers:\n" + a2},
      {"empty providers block", "providers:\nx: 1\n", "acme", false, "providers:\n" + a2 + "x: 1\n"},
      {"block of comments only", "providers:\n  # c\n\nx: 1\n", "acme", false, "providers:\n" + a2 + "  # c\n\nx: 1\n"},
      {"providers line without line feed", "providers:", "acme", false, "providers:\n" + a2},
      {"four-space entries", "providers:\n    b:\n      auth: none\n", "acme", false,
       "providers:\n    b:\n      auth: none\n" + a4},
      {"remove the only entry", "providers:\n    acme:\n      auth: none\n# end\n", "acme", true,
       "providers:\n    {}\n# end\n"},
      {"add replaces {}", "providers:\n    {}\n# end\n", "acme", false, "providers:\n" + a4 + "# end\n"},
      {"remove keeps neighbours", "providers:\n  a:\n    auth: none\n  acme:\n    auth: none\n  z:\n    auth: none\n",
       "acme", true, "providers:\n  a:\n    auth: none\n  z:\n    auth: none\n"},
      {"CRLF file", "providers:\r\n  b:\r\n    auth: none\r\n", "acme", false,
       "providers:\r\n  b:\r\n    auth: none\r\n" + a2},
      {"quoted key replaced", "providers:\n  \"acme\":\n    auth: none\n  b: {auth: none}\n", "acme", false,
       "providers:\n" + a2 + "  b: {auth: none}\n"},
      {"document start marker", "---\nproviders:\n  b:\n    auth: none\n", "acme", false,
       "---\nproviders:\n  b:\n    auth: none\n" + a2},
      {"tokens outside the block", "anchors: &a {x: 1}\nuse: *a\nproviders:\n", "acme", false,
       "anchors: &a {x: 1}\nuse: *a\nproviders:\n" + a2},
  };
  for (const auto& c : cases) {
    auto got = edit_provider(c.before, c.key, c.remove ? nullptr : &kAcmeModels);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.after) << c.name;
  }
}

TEST(OmpModelsText, Refusals) {
  struct Case {
    std::string name, text;
    // The default spares most rows the error text; the two rows about providers that do not
    // convert override it. The prefix comes from `to_string()`, so a change of its wording breaks
    // these tests.
    std::string error = "配置错误: omp.errors.manualEdit";
  };
  // None of these texts contains `acme`, so each refusal comes from the surrounding text rather
  // than the entry being set. `providers: {}` on one line is refused, although an indented `{}` on
  // its own line is accepted above. The unclosed `[` expects manualEdit, not invalidYaml.
  const std::vector<Case> cases = {
      {"tab in a comment", "# a\tb\nproviders:\n"},
      {"flow providers", "providers: {}\n"},
      {"flow providers with entries", "providers: {b: {auth: none}}\n"},
      {"anchor in another entry", "providers:\n  b: &x\n    auth: none\n"},
      {"alias in another entry", "x: &v none\nproviders:\n  b:\n    auth: *v\n"},
      {"tag in the block", "providers:\n  b: !!map\n    auth: none\n"},
      {"merge key", "base: &b {auth: none}\nproviders:\n  b:\n    <<: *b\n"},
      {"sequence at top level", "- a\n"},
      {"apostrophe in a key", "it's: 1\nproviders:\n"},
      {"document end", "providers:\n...\n"},
      {"shallower entry", "providers:\n    b:\n      auth: none\n  c:\n    auth: none\n"},
      {"does not parse", "providers:\n  b: [\n"},
      {"providers not a mapping", "providers:\n  - a\n", "配置错误: omp.errors.invalidYaml"},
      {"non-text provider key", "providers:\n  1:\n    auth: none\n", "配置错误: omp.errors.invalidYaml"},
  };
  for (const auto& c : cases) {
    auto got = edit_provider(c.text, "acme", &kAcmeModels);
    ASSERT_FALSE(got.has_value()) << c.name << ": " << *got;
    EXPECT_EQ(got.error().to_string(), c.error) << c.name;
  }
  // An object without fields fails validation. The text itself would accept a new entry, so the
  // error can only come from the value.
  const json::value invalid = json::parse("{}");
  EXPECT_EQ(edit_provider("providers:\n", "acme", &invalid).error().to_string(), "配置错误: omp.errors.invalidProvider");
}

TEST(OmpModelsText, MappingKeys) {
  struct Case {
    std::string line;
    // None means that the line must be refused.
    std::optional<std::string> key;
  };
  // The colon inside 'a:b' does not end the key, and the tag in `!t k` is dropped. Keys that YAML
  // resolves to a number, null or boolean are not text. `it's: 1` is valid YAML, yet it is refused
  // because of the apostrophe.
  const std::vector<Case> cases = {
      {"x: 1", "x"},           {"\"x\": 1", "x"},     {"'a:b': 1", "a:b"},   {"\"a\\\"b\": 1", "a\"b"},
      {"providers:", "providers"}, {"!t k: v", "k"},  {"1: x", {}},          {"null: x", {}},
      {"true: x", {}},         {"no colon", {}},      {"it's: 1", {}},      {"{a: 1}", {}},
      {"- a: 1", {}},
  };
  for (const auto& c : cases) {
    auto got = mapping_key(c.line);
    if (c.key) {
      EXPECT_EQ(got.value_or("<refused>"), *c.key) << c.line;
    } else {
      EXPECT_FALSE(got.has_value()) << c.line;
    }
  }
}

TEST(OmpModelsText, BlockEnd) {
  struct Case {
    std::vector<std::string_view> lines;
    std::size_t start;
    std::optional<std::size_t> end;
  };
  // Numbers are zero-based indexes into `lines`. In the first row the unindented comment at 4 does
  // not end the block, so the answer is `x: 1` at 6. A tab before a key ends the block at 1, but a
  // tab before a comment is skipped and `---` at 2 ends it. A line holding only CRLF counts as
  // blank.
  const std::vector<Case> cases = {
      {{"providers:\n", "  a:\n", "\n", "   \n", "# c\n", "   # c\n", "x: 1\n"}, 1, 6},
      {{"providers:\n", "  a:\n", "  # c\n"}, 1, std::nullopt},
      {{"providers:\n", "\tb: 1\n"}, 1, 1},
      {{"providers:\n", "\t# c\n", "---\n"}, 1, 2},
      {{"providers:\n"}, 5, std::nullopt},
      {{"providers:\r\n", "  a:\r\n", "\r\n", "z:\r\n"}, 1, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(providers_block_end(c.lines, c.start), c.end) << c.lines.size();
}

TEST(OmpModelsText, VerifyComparesValuesInAnyOrder) {
  const json::object expected = json::parse(R"({"b":{"y":1,"x":"t"},"a":{}})").as_object();
  EXPECT_TRUE(verify_edit("providers:\n  a: {}\n  b: {x: t, y: 1}\n", expected).has_value());
  // The integer 1 and the floating-point 1.0 count as different values, so a number that changes
  // its kind fails verification.
  EXPECT_EQ(verify_edit("providers:\n  a: {}\n  b: {x: t, y: 1.0}\n", expected).error().to_string(),
            "配置错误: omp.errors.manualEdit");
  EXPECT_EQ(verify_edit("providers:\n  a: {}\n", expected).error().to_string(), "配置错误: omp.errors.manualEdit");
}

TEST(OmpModelsText, ParseAndProviders) {
  EXPECT_TRUE(providers(parse("").value()).value().empty());
  EXPECT_TRUE(providers(parse("# only\n").value()).value().empty());
  EXPECT_TRUE(providers(parse("providers:\n").value()).value().empty());
  EXPECT_EQ(parse("- a\n").error().to_string(), "配置错误: omp.errors.invalidYaml");
  // A second document is an error even though each one is a valid mapping.
  EXPECT_EQ(parse("a: 1\n---\nb: 2\n").error().to_string(), "配置错误: omp.errors.invalidYaml");
  auto listed = providers(parse("providers:\n  z: {auth: none}\n  a: {baseUrl: u}\n").value()).value();
  ASSERT_EQ(listed.size(), 2u);
  // `z` comes first because file order is kept; sorted keys would put `a` there.
  EXPECT_EQ(listed.begin()->key(), "z");
}

// The base fixture supplies `home_`, the temporary directory in which the test files are written.
class OmpReadTest : public testing::TempHomeTest {};

TEST_F(OmpReadTest, OneMebibyteIsTheLimit) {
  // Exactly the limit is accepted and one byte more is refused, which pins the boundary as
  // inclusive.
  const auto exact = home_.write("exact.yml", std::string(kMaxFileBytes, 'a'));
  EXPECT_EQ(read_bytes(exact).value()->size(), kMaxFileBytes);
  const auto over = home_.write("over.yml", std::string(kMaxFileBytes + 1, 'a'));
  EXPECT_EQ(read_bytes(over).error().to_string(), "配置错误: omp.errors.fileTooLarge");
  EXPECT_EQ(read_bytes(home_.path() / "missing.yml").value(), std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, so this fails on encoding, not on YAML syntax.
  EXPECT_EQ(read_text(home_.write("bad.yml", "a: \xff\n")).error().to_string(), "配置错误: omp.errors.invalidYaml");
  auto missing = read_text(home_.path() / "missing.yml").value();
  // A missing file is a success. Only the absent `bytes` tells it from an existing empty file,
  // since both give empty text.
  EXPECT_EQ(missing.bytes, std::nullopt);
  EXPECT_EQ(missing.text, "");
}

}  // namespace
}  // namespace vevodaz::omp_config
