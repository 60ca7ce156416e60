/*
 * Pins the exact texts and error kinds of live-write errors, the positions reported for bad UTF-8,
 * and the results of guarded and unguarded whole-file patches. Most tests loop over a table of
 * cases, so a new case is usually one more row. The patch and decoding tests pass file contents as
 * strings, and the paths serve to fill in errors, so no file has to be present. Since texts are
 * compared in full, a change of wording or punctuation in a message must be made here too.
 */
#include "engine/live/patch/live_write_error.h"

#include <gtest/gtest.h>

#include "engine/live/engine.h"
#include "engine/live/patch/live_patch.h"
#include "engine/live/patch/whole_file.h"

namespace vevodaz::live {
namespace {

const std::filesystem::path kErrorPath = "/home/u/.claude/settings.json";

TEST(KeyPathTest, RendersSegmentsAndRoot) {
  EXPECT_EQ(KeyPath{}.to_string(), "<root>");
  KeyPath env{"env"};
  auto model = env.child("ANTHROPIC_MODEL");
  EXPECT_EQ(model.to_string(), "env.ANTHROPIC_MODEL");
  EXPECT_EQ(env.to_string(), "env");  // child leaves the receiver alone
  // The parentheses keep the comma from splitting the macro's arguments; with bare braces the
  // preprocessor would see three arguments instead of two. The expected text also shows that a key
  // holding a dot looks like two segments.
  EXPECT_EQ(KeyPath({"a.b", "c"}).to_string(), "a.b.c");
}

TEST(LiveWriteErrorTest, OwnTexts) {
  struct Case {
    LiveWriteError error;
    std::string text;
  };
  // One row for each alternative of the variant. The compiler does not ask for a row when an
  // alternative is added, so it has to be added by hand.
  const Case cases[] = {
      {LiveWriteError::parse(kErrorPath, 3, 7, "trailing comma at line 3 column 7"),
       "无法解析 /home/u/.claude/settings.json（第 3 行第 7 列）: trailing comma at line 3 column 7"},
      {LiveWriteError::shape(kErrorPath, KeyPath{"env"}, "对象"),
       "/home/u/.claude/settings.json 里的 env 不是对象，为避免覆盖你的配置，没有写入"},
      {LiveWriteError::io(kErrorPath, IoError::from_errno(EACCES)),
       "IO 错误: /home/u/.claude/settings.json: Permission denied"},
      {LiveWriteError::kept_changing(kErrorPath),
       "/home/u/.claude/settings.json 在写入过程中一直被其他程序修改，没有写入"},
      {LiveWriteError::conflict(kErrorPath, {"model", "env.A"}),
       "/home/u/.claude/settings.json 里的 [\"model\", \"env.A\"] 在编辑期间被其他程序修改过"},
      {LiveWriteError::codex_profile_override("work", "model_provider"),
       "Codex 当前生效的 profile \"work\" 覆盖了 model_provider"},
      {LiveWriteError::unsafe_entry("/g/.env", "GEMINI_API_KEY"),
       "/g/.env 里的 GEMINI_API_KEY 的键名或值含有不能写入的字符，为避免覆盖你的配置，没有写入"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(LiveWriteErrorTest, UserMessages) {
  struct Case {
    LiveWriteError error;
    // Empty for engine errors that are not localized: I/O, concurrency and plain messages.
    std::string_view key;
    std::string text;
  };
  // Localized rows expect the Chinese text followed by the English one in round brackets. The
  // shape rows go through each known type word and then one unknown word, which must stay in the
  // Chinese half and become "the expected type" in the English half.
  const Case cases[] = {
      {LiveWriteError::parse(kErrorPath, 1, 8, "trailing comma at line 1 column 8"), "live.parse_error",
       "无法解析 /home/u/.claude/settings.json（第 1 行第 8 列）：trailing comma at line 1 column "
       "8。为避免覆盖你的配置，本次没有写入任何文件 (Cannot parse /home/u/.claude/settings.json (line 1, column 8): "
       "trailing comma at line 1 column 8. Nothing was written, so your configuration is unchanged)"},
      // A top-level array: the root key and the English word for "对象".
      {LiveWriteError::shape(kErrorPath, KeyPath{}, "对象"), "live.shape_error",
       "/home/u/.claude/settings.json 里的 <root> 不是对象。为避免覆盖你的配置，本次没有写入任何文件 (<root> in "
       "/home/u/.claude/settings.json is not an object. Nothing was written, so your configuration is unchanged)"},
      {LiveWriteError::shape("c.toml", KeyPath{"model_providers", "custom"}, "表"), "live.shape_error",
       "c.toml 里的 model_providers.custom 不是表。为避免覆盖你的配置，本次没有写入任何文件 "
       "(model_providers.custom in c.toml is not a table. Nothing was written, so your configuration is unchanged)"},
      {LiveWriteError::shape("a.json", KeyPath{"x"}, "数组"), "live.shape_error",
       "a.json 里的 x 不是数组。为避免覆盖你的配置，本次没有写入任何文件 (x in a.json is not an array. Nothing was "
       "written, so your configuration is unchanged)"},
      {LiveWriteError::shape("a.json", KeyPath{"x"}, "字符串"), "live.shape_error",
       "a.json 里的 x 不是字符串。为避免覆盖你的配置，本次没有写入任何文件 (x in a.json is not the expected type. "
       "Nothing was written, so your configuration is unchanged)"},
      {LiveWriteError::io(kErrorPath, IoError::from_errno(EISDIR)), "",
       "IO 错误: /home/u/.claude/settings.json: Is a directory"},
      {LiveWriteError::kept_changing(kErrorPath), "", "并发冲突: /home/u/.claude/settings.json 在写入过程中一直被其他程序修改"},
      {LiveWriteError::conflict("/s.json", {"a", "b\"c"}), "",
       R"({"code":"LIVE_EDIT_CONFLICT","path":"/s.json","keys":["a","b\"c"]})"},
      {LiveWriteError::conflict("/s.json", {}), "", R"({"code":"LIVE_EDIT_CONFLICT","path":"/s.json","keys":[]})"},
      {LiveWriteError::codex_profile_override("work", "model_provider"), "provider.codex.config.profile_overrides_route",
       "Codex 当前生效的 profile \"work\"（[profiles.work]）设置了 model_provider，切换后请求仍会按它发出，不会发往目标供应商。"
       "请删掉这个 profile 里的 model_provider，或把顶层的 profile 改掉。本次没有写入任何文件 (The active Codex profile "
       "\"work\" ([profiles.work]) sets model_provider, so requests would keep following it instead of the target "
       "provider. Remove model_provider from that profile or change the top-level profile. Nothing was written)"},
      {LiveWriteError::unsafe_entry("/g/.env", "GEMINI_API_KEY"), "live.unsafe_entry",
       "/g/.env 里的 GEMINI_API_KEY 的键名或值含有不能写入的字符（例如换行符或空字符）。为避免覆盖你的配置，本次没有写入任何文件 "
       "(The name or value of GEMINI_API_KEY in /g/.env holds a character that cannot be written there (such as a "
       "line break or a NUL). Nothing was written, so your configuration is unchanged)"},
  };
  for (const auto& c : cases) {
    auto app = c.error.to_app_error();
    // The expected text is streamed because several rows share a key or have none, so the key
    // alone would not tell which row failed.
    EXPECT_EQ(app.key(), c.key) << c.text;
    EXPECT_EQ(app.to_string(), c.text);
  }
  // These kinds all have an empty key, so the loop above cannot tell them apart by key; the
  // alternative itself is checked here.
  EXPECT_TRUE(LiveWriteError::kept_changing(kErrorPath).to_app_error().is<AppError::Concurrency>());
  EXPECT_TRUE(LiveWriteError::conflict(kErrorPath, {}).to_app_error().is<AppError::Message>());
  EXPECT_TRUE(LiveWriteError::io(kErrorPath, IoError::from_errno(EIO)).to_app_error().is<AppError::Io>());
}

TEST(LiveWriteErrorTest, PathOfEachVariant) {
  // The pointer leads into a temporary error, which lives until the comparison is done. Keeping
  // the pointer for a later statement would leave it dangling.
  EXPECT_EQ(*LiveWriteError::kept_changing(kErrorPath).path(), kErrorPath);
  EXPECT_EQ(*LiveWriteError::unsafe_entry(kErrorPath, "K").path(), kErrorPath);
  EXPECT_EQ(LiveWriteError::codex_profile_override("p", "k").path(), nullptr);
}

TEST(DecodeUtf8Test, PositionOfFirstBadByte) {
  struct Case {
    std::string bytes;
    std::size_t line, column;
  };
  const Case cases[] = {
      {"\xFF", 1, 1},
      {"ab\n\xC0\xAF", 2, 1},                    // overlong form
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xFE", 1, 4},    // columns count characters, not bytes
      {"{\n  \"a\": \"\xED\xA0\x80\"", 2, 9},     // a surrogate
      {"x\xF4\x90\x80\x80", 1, 2},               // past U+10FFFF
      {"ok\xE4\xB8", 1, 3},                      // truncated at the end
  };
  for (const auto& c : cases) {
    auto r = decode_utf8("f.json", c.bytes);
    // Must end the test on an unexpected success, since error() may only be called on a result
    // that holds an error.
    ASSERT_FALSE(r.has_value()) << c.bytes;
    const auto* p = r.error().as<LiveWriteError::Parse>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->line, c.line) << c.bytes;
    EXPECT_EQ(p->column, c.column) << c.bytes;
    EXPECT_EQ(p->message, "不是 UTF-8 文本");
  }
  // Needs a named string: the result is a view of these bytes, and a temporary would be gone
  // before the comparison below.
  std::string bom_and_text = "\xEF\xBB\xBF{\"名\": 1}";
  auto ok = decode_utf8("f.json", bom_and_text);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, bom_and_text);  // the byte-order mark is kept
}

TEST(DecodeUtf8Test, LineColumnClampsOffset) {
  // The offset is clamped to 5, the text's length; after the line feed, c and d move the column
  // from 1 to 3.
  EXPECT_EQ(line_column("ab\ncd", 100), (LineColumn{2, 3}));
  EXPECT_EQ(line_column("", 0), (LineColumn{1, 1}));
  EXPECT_EQ(line_column("名字\n", 6), (LineColumn{1, 3}));
}

TEST(WholeFilePatchTest, GuardedAndWholeFile) {
  const std::string before = "old";
  const auto before_digest = sha256_hex(before);
  struct Case {
    // Digest of the bytes the change was planned on, or nullopt when the file was absent then. The
    // new content is given out only if the current state still matches.
    std::optional<std::string> expected;
    std::optional<std::string> content;
    std::optional<std::string> current;
    bool kept_changing;
    // Not read in rows where kept_changing is set, as those produce an error instead of content.
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {std::nullopt, "new", std::nullopt, false, "new"},       // planned absent, still absent
      {std::nullopt, "new", before, true, std::nullopt},       // appeared meanwhile
      {before_digest, "new", std::nullopt, true, std::nullopt},  // vanished meanwhile
      {before_digest, "new", std::string("other"), true, std::nullopt},
      {before_digest, std::nullopt, before, false, std::nullopt},  // matching: remove
      {before_digest, "new", before, false, "new"},
  };
  for (const auto& c : cases) {
    Guarded g(c.expected, c.content);
    auto r = g.apply_file(kErrorPath, c.current);
    if (c.kept_changing) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<LiveWriteError::KeptChanging>());
      // The guard must hold through both entry points, or a caller using apply could overwrite a
      // file that changed.
      EXPECT_FALSE(g.apply(kErrorPath, c.current).has_value());
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.result);
      // A plain string cannot express removal, so apply gives an empty one for it. A caller that
      // must tell removal from an empty file has to use apply_file.
      EXPECT_EQ(g.apply(kErrorPath, c.current).value(), c.result.value_or(""));
    }
  }
  // No digest is passed here, so the result follows from the wanted content alone: removal with a
  // file present, and creation with none.
  WholeFile remove(std::nullopt);
  EXPECT_EQ(remove.apply_file(kErrorPath, before).value(), std::nullopt);
  EXPECT_EQ(remove.apply(kErrorPath, before).value(), "");
  WholeFile replace(std::string("x"));
  EXPECT_EQ(replace.apply_file(kErrorPath, std::nullopt).value(), std::optional<std::string>("x"));
}

}  // namespace
}  // namespace vevodaz::live
