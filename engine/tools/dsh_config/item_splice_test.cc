/*
 * Checks the editing of single profile items on plain strings: one table of edits compared byte
 * for byte, one table of refusals compared by their whole message, and two tests for reading the
 * llm-pi-ai item. Both tables go through replace_entry, so finding the item, splicing it and
 * reading the result back are exercised together. They share kPlugin as the replacement and
 * kRendered as the text it turns into, so a change in the YAML writer's layout shows up in most of
 * the replacing cases at once.
 */
#include "engine/tools/dsh_config/item_splice.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/formats/yaml/reader.h"

namespace vevodaz::dsh_config {
namespace {

// ASSERT macros need a function returning void, so a parse failure is only recorded here and a
// default value handed back.
yaml::Value read(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : yaml::Value();
}

// The llm-pi-ai item used as the replacement throughout, and how the writer renders it.
const yaml::Value kPlugin = read("{id: llm-pi-ai, config: {providers: {gw: {api: openai-completions}}}}");
// The flow-style source of kPlugin comes out in block style with LF line ends, even between CRLF
// neighbours, as the first case below shows.
const std::string kRendered =
    "- id: llm-pi-ai\n"
    "  config:\n"
    "    providers:\n"
    "      gw:\n"
    "        api: openai-completions\n";

struct SpliceCase {
  // Also serves as the test's name, after the generator at the end of the table has cleaned it.
  std::string name;
  std::string text;
  std::string id;        // the item to replace or remove
  bool remove = false;   // remove instead of replacing with kPlugin
  std::string expected;  // byte for byte
};

// gtest finds this by argument-dependent lookup when it prints a parameter, so it has to stay in
// the namespace of SpliceCase.
void PrintTo(const SpliceCase& c, std::ostream* os) { *os << (c.remove ? "remove " : "replace ") << c.id; }

class SpliceTest : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SpliceTest, ChangesOnlyTheItem) {
  const SpliceCase& c = GetParam();
  // nullopt asks for removal; the explicit optional gives both branches of the conditional a
  // common type.
  auto out = replace_entry(c.text, c.id, c.remove ? std::nullopt : std::optional<yaml::Value>(kPlugin));
  // The streamed operands are evaluated only when the assertion fails, so error() is not called on
  // a result that holds a text.
  ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().to_string();
  EXPECT_EQ(*out, c.expected) << c.name;
}

// An item's lines run up to the next "- " at column 0. In the second case "# about next" and the
// blank line below it therefore vanish with the llm-pi-ai item, while comments ahead of the first
// item stay. When the list is empty, the "[]" is taken out and written again at the end: "# c",
// blank, "[]", "# d" becomes "# c", blank, "# d", "[]". Removing an id that is not there returns
// the text as it was, without even adding a final line feed.
INSTANTIATE_TEST_SUITE_P(
    ItemSplice, SpliceTest,
    ::testing::Values(
        SpliceCase{"keeps leading comments, other items and CRLF",
                   "# my profile\r\n\r\n- id: other\r\n  # keep me\r\n  x: 'quoted'\r\n"
                   "- id: llm-pi-ai\r\n  config:\r\n    providers: {}\r\n- id: last\r\n  y: \"2\"\r\n",
                   "llm-pi-ai", false,
                   "# my profile\r\n\r\n- id: other\r\n  # keep me\r\n  x: 'quoted'\r\n" + kRendered +
                       "- id: last\r\n  y: \"2\"\r\n"},
        SpliceCase{"a comment after the item goes with it",
                   "- id: llm-pi-ai\n  config: {}\n# about next\n\n- id: next\n", "llm-pi-ai", false,
                   kRendered + "- id: next\n"},
        SpliceCase{"append after a last line without line feed", "- id: a", "llm-pi-ai", false,
                   "- id: a\n" + kRendered},
        SpliceCase{"append to an empty text", "", "llm-pi-ai", false, kRendered},
        SpliceCase{"a text of comments keeps them", "# a\n\n  # b", "llm-pi-ai", false, "# a\n\n  # b\n" + kRendered},
        SpliceCase{"an empty flow list is replaced", "[]\n", "llm-pi-ai", false, kRendered},
        SpliceCase{"a document marker and null are dropped", "# c\n---\n~\n", "llm-pi-ai", false, "# c\n" + kRendered},
        SpliceCase{"a dash alone starts an item", "-   \n  id: llm-pi-ai\n  config: {}\n- id: b\n", "llm-pi-ai", false,
                   kRendered + "- id: b\n"},
        SpliceCase{"the id is looked at through a tag", "- !t {id: !s llm-pi-ai}\n- id: b\n", "llm-pi-ai", true,
                   "- id: b\n"},
        SpliceCase{"other items may use anchors and tags",
                   "- id: base\n  v: &v 1\n- id: llm-pi-ai\n  config: {}\n- id: other\n  w: *v\n  f: !!js x\n",
                   "llm-pi-ai", false, "- id: base\n  v: &v 1\n" + kRendered + "- id: other\n  w: *v\n  f: !!js x\n"},
        SpliceCase{"removing the only item leaves []", "# head\n- id: llm-pi-ai\n  config: {}\n", "llm-pi-ai", true,
                   "# head\n[]\n"},
        SpliceCase{"removing the middle item", "- id: a\n- id: b\n  # b's note\n- id: c\n", "b", true,
                   "- id: a\n- id: c\n"},
        SpliceCase{"removing what is not there", "- id: a\r\n# tail", "b", true, "- id: a\r\n# tail"},
        SpliceCase{"removing from an empty list keeps comments", "# c\n\n[]\n# d", "b", true, "# c\n\n# d\n[]\n"}),
    [](const auto& info) {
      // gtest accepts only letters, digits and underscores here and wants each name once, so
      // "append to an empty text" becomes append_to_an_empty_text. Two names that differ only in
      // punctuation would collide.
      std::string name = info.param.name;
      for (char& ch : name) {
        // isalnum is undefined for negative values other than EOF, which a plain char can hold;
        // hence the cast.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

struct RefusalCase {
  std::string name;
  std::string text;
  std::string id;
  bool remove;
  std::string message;  // the whole display text
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << (c.remove ? "remove " : "replace ") << c.id; }

class SpliceRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(SpliceRefusalTest, RefusesWithItsMessage) {
  const RefusalCase& c = GetParam();
  auto out = replace_entry(c.text, c.id, c.remove ? std::nullopt : std::optional<yaml::Value>(kPlugin));
  ASSERT_FALSE(out.has_value()) << c.name << " gave:\n" << *out;
  // Each refusal in the table is of the Config kind, malformed YAML and duplicate ids included.
  EXPECT_TRUE(out.error().is<AppError::Config>());
  EXPECT_EQ(out.error().to_string(), c.message) << c.name;
}

// to_string puts the label of the error kind in front, so the expected texts hold it as well as
// the message.
const std::string kBlockStyle = "配置错误: Use block-style YAML for the DeepSeek Harness profile";
const std::string kReferences =
    "配置错误: This DeepSeek Harness profile entry uses YAML tags (such as !!js), anchors or aliases; edit it in "
    "cordis.patch.yml directly";

// The multi-line scalar case parses as two items, yet three lines begin with "- " at column 0, so
// lines and items cannot be paired and the edit is refused. An anchor inside an item being
// replaced is refused for the item's own lines. Removing "base" is different: its lines may go,
// but "*v" in the other item then has no anchor, which gives the dangling-alias message.
INSTANTIATE_TEST_SUITE_P(
    ItemSplice, SpliceRefusalTest,
    ::testing::Values(
        RefusalCase{"flow list", "[{id: a}, {id: b}]\n", "llm-pi-ai", false, kBlockStyle},
        RefusalCase{"indented list", "  - id: a\n  - id: b\n", "a", false, kBlockStyle},
        RefusalCase{"multi-line scalar at column 0", "- id: a\n  note: \"x\n- y\"\n- id: b\n", "a", false, kBlockStyle},
        RefusalCase{"anchor in the item", "- id: llm-pi-ai\n  config: &c {providers: {}}\n- x: *c\n", "llm-pi-ai",
                    false, kReferences},
        RefusalCase{"alias in the item", "- id: a\n  v: &v 1\n- id: llm-pi-ai\n  config: {k: *v}\n", "llm-pi-ai",
                    false, kReferences},
        RefusalCase{"tag in the item", "- id: llm-pi-ai\n  code: !!js x\n", "llm-pi-ai", false, kReferences},
        RefusalCase{"merge key in the item", "- id: a\n  m: &m {x: 1}\n- id: llm-pi-ai\n  c:\n    <<: *m\n",
                    "llm-pi-ai", false, kReferences},
        RefusalCase{"removing an anchor still used", "- id: base\n  v: &v 1\n- id: other\n  w: *v\n", "base", true,
                    "配置错误: This change would leave a YAML alias without its anchor; edit cordis.patch.yml directly"},
        RefusalCase{"two items with the id", "- id: llm-pi-ai\n- id: llm-pi-ai\n", "llm-pi-ai", false,
                    "配置错误: Duplicate DeepSeek Harness plugin id 'llm-pi-ai'"},
        RefusalCase{"a mapping at the top", "id: llm-pi-ai\n", "llm-pi-ai", false,
                    "配置错误: DeepSeek Harness profile must be a YAML sequence"},
        RefusalCase{"invalid YAML", "- id: a\n  b: c: d\n", "a", false,
                    "配置错误: Invalid DeepSeek Harness profile YAML: illegal map value at line 2 column 7"},
        RefusalCase{"a repeated key", "- id: a\n  id: b\n", "a", false,
                    "配置错误: Invalid DeepSeek Harness profile YAML: duplicate mapping key \"id\" at line 2 column 3"}),
    [](const auto& info) {
      // Follows the naming rule of the first table. Both suites use the ItemSplice prefix and are
      // told apart by their fixture class.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(ItemSplice, ProviderEntryDefaultsAndChecksItsShape) {
  auto fresh = provider_entry("# nothing yet\n");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, read("{id: llm-pi-ai, config: {providers: {}}}"));

  auto added = provider_entry("- id: llm-pi-ai\n  enabled: true\n");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, read("{id: llm-pi-ai, enabled: true, config: {providers: {}}}"));
  // Comparing mappings as values does not depend on key order, so the place of the added key needs
  // a check of its own.
  EXPECT_TRUE(added->as_mapping()->entries().back().first.is_string("config"));

  struct Case {
    const char* text;
    const char* message;
  };
  // A missing `config` is filled in, but one that is present with the wrong shape is refused. That
  // includes "config:" with nothing after it, which is null and not an empty mapping.
  for (const Case& c : {Case{"- id: llm-pi-ai\n  config:\n", "配置错误: Invalid DeepSeek Harness llm-pi-ai configuration"},
                        Case{"- id: llm-pi-ai\n  config: [a]\n", "配置错误: Invalid DeepSeek Harness llm-pi-ai configuration"},
                        Case{"- id: llm-pi-ai\n  config: {providers: [a]}\n",
                             "配置错误: Invalid DeepSeek Harness providers mapping"},
                        Case{"- id: llm-pi-ai\n- id: llm-pi-ai\n", "配置错误: Duplicate llm-pi-ai overrides"}}) {
    auto entry = provider_entry(c.text);
    ASSERT_FALSE(entry.has_value()) << c.text;
    EXPECT_EQ(entry.error().to_string(), c.message) << c.text;
  }
}

TEST(ItemSplice, ExistingProviderNodeIsACopyOrNone) {
  std::string text = "- id: llm-pi-ai\n  config:\n    providers:\n      gw: {api: x}\n";
  auto node = existing_provider_node(text, "gw");
  // There are two layers to unwrap: the result tells whether the text could be read, the optional
  // inside it whether the provider is there. An unknown key is not an error.
  ASSERT_TRUE(node.has_value());
  ASSERT_TRUE(node->has_value());
  EXPECT_EQ(**node, read("{api: x}"));
  auto missing = existing_provider_node(text, "other");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

}  // namespace
}  // namespace vevodaz::dsh_config
