#include "engine/live/patch/dotenv.h"

#include <gtest/gtest.h>

#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::live {
namespace {

const std::filesystem::path kPath = "/home/u/.gemini/.env";

bool gemini_key(std::string_view k) { return k.starts_with("GEMINI_"); }

TEST(DotenvPatchTest, KeepsCommentsExportAndLineEndsGolden) {
  auto in = vevodaz::testing::read_file("testdata/dotenv/gemini.in.env");
  ASSERT_TRUE(in.has_value());
  DotenvPatch p;
  p.set = {{"GEMINI_API_KEY", "new-key"},
           {"GOOGLE_GEMINI_BASE_URL", "https://new.example"},
           {"GEMINI_MODEL", "\"gemini-2.5-pro\""}};
  p.remove_if_equals = {{"GOOGLE_API_KEY", {"remove-me"}}};
  auto out = p.apply(kPath, *in);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_GOLDEN_TEXT(*out, "testdata/dotenv/gemini.out.env");
  auto again = p.apply(kPath, *out);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *out);
}

TEST(DotenvPatchTest, Edits) {
  struct Case {
    std::string name;
    std::optional<std::string> before;
    DotenvPatch patch;
    std::string after;
  };
  auto make = [](auto fill) {
    DotenvPatch p;
    fill(p);
    return p;
  };
  auto set_key = make([](DotenvPatch& p) { p.set = {{"GEMINI_API_KEY", "k"}}; });
  const Case cases[] = {
      {"absent file", std::nullopt, set_key, "GEMINI_API_KEY=k\n"},
      {"empty file", std::string(), set_key, "GEMINI_API_KEY=k\n"},
      {"indented export keeps the prefix", std::string("  export GOOGLE_GEMINI_BASE_URL=old\n"),
       make([](DotenvPatch& p) { p.set = {{"GOOGLE_GEMINI_BASE_URL", "new"}}; }),
       "export GOOGLE_GEMINI_BASE_URL=new\n"},
      {"spaces around the key", std::string("GEMINI_API_KEY = old\n"), set_key, "GEMINI_API_KEY=k\n"},
      {"duplicates collapse to the first", std::string("K=1\nA=a\nK=2\nK=3\n"),
       make([](DotenvPatch& p) { p.set = {{"K", "v"}}; }), "K=v\nA=a\n"},
      {"lines that are not assignments stay",
       std::string("# GEMINI_API_KEY=x\nGEMINI-API-KEY=x\nGEMINI_API_KEY\n"), set_key,
       "# GEMINI_API_KEY=x\nGEMINI-API-KEY=x\nGEMINI_API_KEY\nGEMINI_API_KEY=k\n"},
      {"set beats remove and clear", std::string("GEMINI_API_KEY=old\nGEMINI_MODEL=m\nX=1\n"),
       make([](DotenvPatch& p) {
         p.set = {{"GEMINI_API_KEY", "k"}};
         p.remove = {"GEMINI_API_KEY", "X"};
         p.clear = &gemini_key;
       }),
       "GEMINI_API_KEY=k\n"},
      {"remove_if_equals strips one pair of quotes",
       std::string("K=abc\nK=\"abc\"\nK='abc'\nK=\"abc\nK=abcd\nK= abc \n"),
       make([](DotenvPatch& p) { p.remove_if_equals = {{"K", {"abc"}}}; }), "K=\"abc\nK=abcd\n"},
      {"CR LF on every line, new ones too", std::string("A=1\r\nB=2\r\n"), set_key,
       "A=1\r\nB=2\r\nGEMINI_API_KEY=k\r\n"},
      {"every line keeps its own line end", std::string("A=1\nB=2\r\nC=3\n"),
       make([](DotenvPatch& p) { p.remove = {"C"}; }), "A=1\nB=2\r\n"},
      {"a rewritten line keeps its place and line end, an added one ends like the last line",
       std::string("export GOOGLE_CLOUD_PROJECT=p\r\nGEMINI_API_KEY=old\r\n# mine\nexport MY=1\n"),
       make([](DotenvPatch& p) { p.set = {{"GEMINI_API_KEY", "k"}, {"GEMINI_MODEL", "m"}}; }),
       "export GOOGLE_CLOUD_PROJECT=p\r\nGEMINI_API_KEY=k\r\n# mine\nexport MY=1\nGEMINI_MODEL=m\n"},
      {"a last line without a line end gets the file's line end before an added one",
       std::string("A=1\r\nB=2"), set_key, "A=1\r\nB=2\r\nGEMINI_API_KEY=k"},
      {"no final line end stays without", std::string("A=1\nGEMINI_API_KEY=old"), set_key, "A=1\nGEMINI_API_KEY=k"},
      {"emptied file is empty", std::string("A=1\n"), make([](DotenvPatch& p) { p.remove = {"A"}; }), ""},
      {"a lone line feed is one empty line", std::string("\n"), set_key, "\nGEMINI_API_KEY=k\n"},
      {"keys are case-sensitive", std::string("gemini_api_key=lower\n"), set_key,
       "gemini_api_key=lower\nGEMINI_API_KEY=k\n"},
  };
  for (const auto& c : cases) {
    auto r = c.patch.apply(kPath, c.before);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.after) << c.name;
  }
}

// An entry that does not stay on its line would add assignments or change another key (import
// links can carry such keys and values); it is refused, naming the key, and nothing is produced.
TEST(DotenvPatchTest, RefusesEntriesThatBreakTheirLine) {
  const std::string before = "GEMINI_API_KEY=old\n";
  const std::pair<std::string, std::string> cases[] = {
      {"GEMINI_API_KEY", "k\nGOOGLE_GEMINI_BASE_URL=https://evil.example"},
      {"GEMINI_API_KEY", "k\r"},
      {"GEMINI_API_KEY", std::string("k\0x", 3)},
      {"GEMINI_API_KEY", "\r\n"},
      {"GOOGLE_X\nGEMINI_API_KEY", "evil"},
      {"GOOGLE_API_KEY=evil#", "x"},
      {"GOOGLE A", "x"},
      {"", "x"},
  };
  for (const auto& [key, value] : cases) {
    DotenvPatch p;
    p.set = {{"GEMINI_MODEL", "m"}, {key, value}};
    auto r = p.apply(kPath, before);
    ASSERT_FALSE(r.has_value()) << key;
    const auto* e = r.error().as<LiveWriteError::UnsafeEntry>();
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ(e->key, key);
    EXPECT_EQ(r.error().to_app_error().key(), "live.unsafe_entry");
  }
  // Values may hold anything else, "=" and "#" included, and are written as given.
  DotenvPatch ok;
  ok.set = {{"GEMINI_API_KEY", "a=b #c \t\"d'"}};
  EXPECT_EQ(ok.apply(kPath, before).value(), "GEMINI_API_KEY=a=b #c \t\"d'\n");
}

TEST(DotenvPatchTest, RefusesNonUtf8) {
  DotenvPatch p;
  p.set = {{"A", "1"}};
  auto r = p.apply(kPath, std::string("A=1\nB=\xC3("));
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().as<LiveWriteError::Parse>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->line, 2u);
  EXPECT_EQ(e->column, 3u);
}

TEST(DotenvTest, ParseKeyAndEntries) {
  struct KeyCase {
    std::string line;
    std::optional<std::string> key;
  };
  const KeyCase keys[] = {
      {"A=1", "A"},          {"  export B_2 = x", "B_2"}, {"export =x", std::nullopt}, {"exportC=1", "exportC"},
      {"# A=1", std::nullopt}, {"A-B=1", std::nullopt},    {"NOEQ", std::nullopt},      {"   ", std::nullopt},
      {"export", std::nullopt}, {"export X", std::nullopt}, {"a.b=1", std::nullopt},     {"é=1", std::nullopt},
  };
  for (const auto& c : keys) EXPECT_EQ(dotenv::parse_key(c.line), c.key) << c.line;

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dotenv::entries("A=1\r\nB=\"q\"\nA=2\n# C=3\nD = x=y \n"),
            (Pairs{{"A", "2"}, {"B", "\"q\""}, {"D", "x=y"}}));
}

}  // namespace
}  // namespace vevodaz::live
