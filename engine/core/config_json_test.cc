/*
 * Runs the JSON file functions on real files in a temporary home and compares exact bytes, modes
 * and error texts. A small record with its own field table exercises the typed path, and bare JSON
 * values exercise the untyped one. Both kinds of write end in the same sorting and staging code,
 * so the expected text follows the same layout for either.
 */
#include "engine/core/config_json.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/formats/json/record_impl.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz {
namespace {

struct Endpoint {
  std::string url;
  std::int64_t added_at = 0;
  std::optional<std::string> note;
};

}  // namespace
}  // namespace vevodaz

// Specialized at global scope, because a specialization has to sit in a namespace that encloses
// its template, and vevodaz::config does not enclose formats::json. It must also come before the
// first read or write of an Endpoint.
template <>
struct vevodaz::formats::json::RecordInfo<vevodaz::Endpoint> {
  static constexpr std::string_view name = "Endpoint";
  // The table gives the key in the file, which may differ from the member's name, as "addedAt"
  // does. With skip_if_none an empty note is left out and not written as null.
  static constexpr auto fields =
      std::make_tuple(field("url", &vevodaz::Endpoint::url), field("addedAt", &vevodaz::Endpoint::added_at),
                      field("note", &vevodaz::Endpoint::note).skip_if_none());
};

namespace vevodaz::config {
namespace {

namespace fs = std::filesystem;
using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

class JsonFileTest : public vevodaz::testing::TempHomeTest {};

// Keys go in out of order at both levels, and both kinds of empty container occur, so the seven
// expected lines cover nested sorting as well as "{}" and "[]".
boost::json::value seven_line_value() {
  boost::json::object inner;
  inner["d"] = boost::json::array();
  inner["c"] = boost::json::object();
  boost::json::object root;
  root["b"] = 1;
  root["a"] = std::move(inner);
  return root;
}

TEST_F(JsonFileTest, WritesSortedPrettyJsonWithoutFinalNewline) {
  const fs::path path = home_.path() / "new" / "dir" / "state.json";
  // A new file's mode depends on the process umask, so it is fixed here: 0666 without 022 is the
  // expected 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_json_file(path, seven_line_value()).has_value());
  EXPECT_GOLDEN(path, "testdata/sorted_seven_lines.json", 0644u);
  ASSERT_TRUE(write_json_file_with_contents(home_.path() / "other" / "b.json", seven_line_value()).has_value());
  EXPECT_GOLDEN(home_.path() / "other" / "b.json", "testdata/sorted_seven_lines.json", 0644u);
  ::umask(old_mask);
}

TEST_F(JsonFileTest, ModesOfWrittenFiles) {
  const boost::json::value v = {{"k", "v"}};
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    bool private_write;
    mode_t expected;
  };
  // A plain write must preserve what was there, while a private write must end at 0600 both when
  // it tightens 0644 and when it creates the file.
  const Case cases[] = {
      {"plain over 0600 keeps it", 0600, false, 0600},
      {"plain over 0640 keeps it", 0640, false, 0640},
      {"private over 0644", 0644, true, 0600},
      {"private new", std::nullopt, true, 0600},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh name for each case, so no mode carries over from the case before.
    const fs::path path = home_.path() / ("f" + std::to_string(i++) + ".json");
    if (c.existing) {
      // The mode is set by a separate chmod because a mode given at creation is cut by the umask,
      // while chmod applies it exactly.
      home_.write(path.filename(), "{}");
      ::chmod(path.c_str(), *c.existing);
    }
    auto r = c.private_write ? write_json_file_private(path, v) : write_json_file(path, v);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_file(path), "{\n  \"k\": \"v\"\n}");
    EXPECT_EQ(file_mode(path), c.expected);
  }
}

TEST_F(JsonFileTest, SortsKeysByteWiseAtEveryLevel) {
  auto parsed = formats::json::parse(
      R"({"b": [{"z": 1, "Z": 2}, 3], "aa": null, "a": {"é": 1, "e": 2, "E": 3}, "B": "中文", "": true})");
  ASSERT_TRUE(parsed.has_value());
  auto bytes = sorted_json_bytes(*parsed);
  ASSERT_TRUE(bytes.has_value());
  // Order follows the bytes: "B" (0x42) comes before "a" (0x61), "é" starts with 0xC3 and so
  // follows "e" (0x65), a prefix such as "a" precedes "aa", and the empty key is first. The array
  // keeps its order, but the object inside it is sorted.
  EXPECT_EQ(*bytes,
            "{\n  \"\": true,\n  \"B\": \"中文\",\n  \"a\": {\n    \"E\": 3,\n    \"e\": 2,\n    \"é\": 1\n  },\n"
            "  \"aa\": null,\n  \"b\": [\n    {\n      \"Z\": 2,\n      \"z\": 1\n    },\n    3\n  ]\n}");
  // sort_json_keys copies: the input keeps its order.
  EXPECT_EQ(parsed->as_object().begin()->key(), "b");
  EXPECT_EQ(sort_json_keys(*parsed).as_object().begin()->key(), "");
}

TEST_F(JsonFileTest, TypedValuesRoundTrip) {
  const fs::path path = home_.path() / "endpoint.json";
  ASSERT_TRUE(write_json_file_private(path, Endpoint{"https://x.example", 17, std::nullopt}).has_value());
  // The empty note leaves no line, and "addedAt" comes first although the table lists "url" first.
  EXPECT_EQ(read_file(path), "{\n  \"addedAt\": 17,\n  \"url\": \"https://x.example\"\n}");
  auto back = read_json_file<Endpoint>(path);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->url, "https://x.example");
  EXPECT_EQ(back->added_at, 17);
  // Reads the same file through the other branch of read_json_file, which parses without a record.
  auto any = read_json_file<boost::json::value>(path);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->at("addedAt").to_number<std::int64_t>(), 17);
}

TEST_F(JsonFileTest, ReadErrors) {
  home_.write("open.json", "{");
  home_.write("trailing.json", "{} x");
  home_.write("wrong_type.json", R"({"url": 5, "addedAt": 1})");
  // The byte 0xFF cannot occur in UTF-8, so this fails while the text is being read, before any
  // JSON parsing.
  home_.write("bad_utf8.json", "{\"url\": \"\xff\"}");
  fs::create_directories(home_.path() / "dir.json");
  const fs::path h = home_.path();
  struct Case {
    fs::path path;
    std::string display_prefix;
    // Position of the error's alternative in its variant; the cases pair 0 with configuration, 3
    // with I/O and 5 with JSON errors. Reordering those alternatives means changing these numbers.
    std::size_t variant;
  };
  // The two syntax cases stop after the path, which leaves the parser's own wording open; the type
  // mismatch fixes its wording as well.
  const std::vector<Case> cases = {
      {h / "missing.json", "配置错误: 文件不存在: " + (h / "missing.json").string(), 0},
      {h / "open.json", "JSON 解析错误: " + (h / "open.json").string() + ": ", 5},
      {h / "trailing.json", "JSON 解析错误: " + (h / "trailing.json").string() + ": ", 5},
      {h / "wrong_type.json", "JSON 解析错误: " + (h / "wrong_type.json").string() + ": invalid type: integer `5`", 5},
      {h / "bad_utf8.json", "IO 错误: " + (h / "bad_utf8.json").string() + ": stream did not contain valid UTF-8", 3},
      {h / "dir.json", "IO 错误: " + (h / "dir.json").string() + ": Is a directory", 3},
  };
  for (const auto& c : cases) {
    auto r = read_json_file<Endpoint>(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_TRUE(r.error().to_string().starts_with(c.display_prefix)) << r.error().to_string();
    EXPECT_EQ(r.error().value().index(), c.variant) << r.error().to_string();
  }
  // Both branches of read_json_file share read_text, so the untyped read must give the same
  // message.
  auto missing = read_json_file<boost::json::value>(h / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "配置错误: 文件不存在: " + (h / "missing.json").string());
}

TEST_F(JsonFileTest, UnwritableValueLeavesTheFileUntouched) {
  const fs::path path = home_.path() / "keep.json";
  home_.write("keep.json", "old");
  // JSON has no form for infinity, so serializing fails before anything is staged.
  boost::json::value v = {{"x", std::numeric_limits<double>::infinity()}};
  auto r = write_json_file(path, v);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<AppError::JsonSerialize>());
  EXPECT_EQ(r.error().to_string(), "JSON 序列化失败: cannot write a non-finite number as JSON");
  EXPECT_EQ(read_file(path), "old");
  // Staging puts its temporary file beside the target, so one left behind would raise the count to
  // 3.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 2);  // keep.json, .runtime
}

}  // namespace
}  // namespace vevodaz::config
