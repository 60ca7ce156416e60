/*
 * Drives the patches through their public apply with literal file contents and compares whole
 * outputs or error fields. Two small steps do the work: one sets a fixed key, the other copies "a"
 * to "b" and fails when "a" is missing, which makes both step order and early stopping visible.
 */
#include "engine/live/patch/toml_patch.h"

#include <gtest/gtest.h>

namespace vevodaz::live::toml_doc {
namespace {

// Sets one key; used as a step.
class SetKey final : public TomlDocPatch {
 public:
  SetKey(Path path, Item value) : path_(std::move(path)), value_(std::move(value)) {}
  live::LiveResult<void> apply_to(const std::filesystem::path& path, Document& doc) const override {
    return edit(path, path_, doc.set(path_, value_));
  }

 private:
  Path path_;
  Item value_;
};

// Copies `from` to `to`: proves a later step sees an earlier one's change.
class CopyKey final : public TomlDocPatch {
 public:
  live::LiveResult<void> apply_to(const std::filesystem::path& path, Document& doc) const override {
    const Item* from = doc.get({"a"});
    if (from == nullptr) return std::unexpected(shape_error(path, {"a"}, 1));
    return edit(path, {"b"}, doc.set({"b"}, *from));
  }
};

const std::filesystem::path kPath = "/home/u/.codex/config.toml";

TEST(TomlPatchTest, AbsentFileGetsOnlyTheKey) {
  SetKey set({"model"}, Item::string("gpt-5"));
  auto out = set.apply(kPath, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "model = \"gpt-5\"\n");
}

TEST(TomlPatchTest, StepsRunInOrderOnOneDocument) {
  SetKey set_a({"a"}, Item::integer(7));
  CopyKey copy;
  TomlSteps steps{set_a, copy};
  auto out = steps.apply(kPath, "# top\r\nx = 1 # c\r\n");
  ASSERT_TRUE(out);
  // The new lines end in CRLF like the rest of the text, and b = 7 can only come from the value
  // the first step wrote.
  EXPECT_EQ(*out, "# top\r\nx = 1 # c\r\na = 7\r\nb = 7\r\n");
  TomlSteps none;
  // A byte order mark, uneven spacing, a comment and a missing final newline would each show up if
  // an empty list of steps normalised the text.
  const std::string odd = "\xEF\xBB\xBF a  =  'x'   # keep\n[t]\nk={}";
  EXPECT_EQ(none.apply(kPath, odd).value(), odd);
}

TEST(TomlPatchTest, FailuresNameFileAndPlace) {
  SetKey set({"model"}, Item::string("x"));
  auto syntax = set.apply(kPath, "a = 1\nb = 2\nc = \"\u00e9\" x\n");
  ASSERT_FALSE(syntax);
  const auto* parse = syntax.error().as<live::LiveWriteError::Parse>();
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->path, kPath);
  EXPECT_EQ(parse->line, 3u);
  // Columns count characters: the stray x is the 9th character of its line but the 10th byte,
  // because é takes two bytes.
  EXPECT_EQ(parse->column, 9u);
  EXPECT_EQ(parse->message.find("a = 1"), std::string::npos);  // description only, no excerpt

  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so decoding fails before the
  // parser runs.
  auto not_utf8 = set.apply(kPath, "ab\n\xC3\x28");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().as<live::LiveWriteError::Parse>()->message, "不是 UTF-8 文本");

  SetKey nested({"agents", "model"}, Item::string("x"));
  auto shape = nested.apply(kPath, "agents = \"oops\"\n");
  ASSERT_FALSE(shape);
  const auto* s = shape.error().as<live::LiveWriteError::Shape>();
  ASSERT_NE(s, nullptr);
  // The error names the parent that holds a string, not the full path agents.model.
  EXPECT_EQ(s->key.to_string(), "agents");
  EXPECT_EQ(s->expected, "表");

  SetKey ok({"a"}, Item::integer(1));
  CopyKey copy;
  // The copy comes first on purpose: with the two steps swapped, "a" would exist and the run would
  // succeed.
  TomlSteps stops{copy, ok};
  EXPECT_FALSE(stops.apply(kPath, "x = 1\n"));
}

}  // namespace
}  // namespace vevodaz::live::toml_doc
