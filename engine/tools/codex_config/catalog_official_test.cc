/*
 * Checks the matching, the entry building and the caching of official rows, first with rows and
 * loaders made in memory, then through the real loader with scripts placed on PATH as codex. Loads
 * are counted by a captured counter in the first group and by a file the script appends to in the
 * second. The caches are local to the tests, never the process-wide one, so no test sees rows kept
 * by another. In the cache and program tests the slug "gpt-5.5" marks the fallback template row,
 * which is why the fake lists use other slugs.
 */
#include "engine/tools/codex_config/catalog_official.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/tools/codex_config/templates.h"
#include "testing/fake_program.h"
#include "testing/temp_home.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::read_file;
using ::vevodaz::testing::write_fake_program;

json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // Bad JSON is reported with its text and becomes a null value, so the helper itself does not
  // dereference a missing result.
  return v ? *v : json::value();
}

std::vector<json::value> rows_of(std::string_view array) {
  const json::value v = parse(array);
  // The elements are copied out because the parsed value ends with this function.
  return {v.as_array().begin(), v.as_array().end()};
}

std::string slug_of(const json::value* row) {
  // A miss becomes a string, so the table below can expect it like any slug.
  return row ? std::string(row->at("slug").as_string()) : std::string("<none>");
}

TEST(CodexOfficialRowsTest, Matching) {
  // The empty slug, the numeric slug and the bare string must be passed over without disturbing
  // the other rows. The two "gpt-5" rows differ only in "n", which tells them apart at the end.
  const auto rows = rows_of(R"([{"slug": "gpt-5", "n": 1}, {"slug": "gpt-5.5"}, {"slug": ""}, {"slug": 3}, "x",
                                {"slug": "gpt-5", "n": 2}])");
  struct Case {
    std::string id, slug;
  };
  // "gpt-5.5-mini" fits two slugs and takes the longer; "gpt-" is shorter than either, so neither
  // is its prefix. Matching respects case. The misses with a slash fail on the vendor rule: an
  // empty vendor, a space in it, and a second slash.
  const std::vector<Case> cases = {
      {"gpt-5.5-mini", "gpt-5.5"}, {"gpt-5.5", "gpt-5.5"},  {"gpt-5", "gpt-5"},        {"gpt-4o", "<none>"},
      {"gpt-", "<none>"},          {"openai/gpt-5.5", "gpt-5.5"}, {"my_vendor-2/gpt-5", "gpt-5"},
      {"/gpt-5.5", "<none>"},      {"open ai/gpt-5.5", "<none>"}, {"openai/x/gpt-5.5", "<none>"},
      {"GPT-5.5", "<none>"},       {"", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(slug_of(find_codex_official_model(c.id, rows)), c.slug);
  }
  // Of two equal slugs the later row wins.
  const json::value* later = find_codex_official_model("gpt-5", rows);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(later->at("n").as_uint64(), 2u);
}

TEST(CodexOfficialRowsTest, EntryFromAnOfficialRow) {
  // Each field the entry sets to a fixed value starts out different here, so one left untouched
  // would show in the comparison.
  const json::value official = parse(R"({"slug": "gpt-5.5", "display_name": "GPT-5.5", "priority": 3,
      "service_tiers": [{"id": "priority"}], "additional_speed_tiers": ["fast"], "availability_nux": {"message": "m"},
      "upgrade": {"model": "gpt-6"}, "use_responses_lite": true, "supports_image_detail_original": true,
      "visibility": "hide", "context_window": 272000, "max_context_window": 272000, "base_instructions": "b"})");
  // The id differs from the row's own slug, so the display name follows the id. Index 2 gives
  // priority 1002, and with no window passed both 272000 values stay.
  json::value via_vendor = codex_official_model_entry(official, "openai/gpt-5.5", 2, CodexCatalogToolProfile::Classic,
                                                      std::nullopt, std::nullopt);
  EXPECT_TRUE(formats::json::equal(via_vendor, parse(R"({"slug": "openai/gpt-5.5", "display_name": "openai/gpt-5.5",
      "priority": 1002, "service_tiers": [], "additional_speed_tiers": [], "availability_nux": null, "upgrade": null,
      "use_responses_lite": false, "supports_image_detail_original": false, "visibility": "list",
      "context_window": 272000, "max_context_window": 272000, "base_instructions": "b"})")))
      << json::serialize(via_vendor);

  // Here the id equals the row's slug, so the official display name survives. One given window
  // replaces both window fields, and the Native profile leaves the image detail flag as the row
  // has it.
  json::value own = codex_official_model_entry(official, "gpt-5.5", 0, CodexCatalogToolProfile::Native, 100000,
                                               std::nullopt);
  EXPECT_EQ(own.at("display_name").as_string(), "GPT-5.5");
  EXPECT_EQ(own.at("context_window").as_uint64(), 100000u);
  EXPECT_EQ(own.at("max_context_window").as_uint64(), 100000u);
  EXPECT_TRUE(own.at("supports_image_detail_original").as_bool());

  // A display name passed in wins even though the slug matches.
  json::value named = codex_official_model_entry(official, "gpt-5.5", 0, CodexCatalogToolProfile::Native, std::nullopt,
                                                 std::string("Mine"));
  EXPECT_EQ(named.at("display_name").as_string(), "Mine");
  // The key order of the official row stays; new keys are appended.
  EXPECT_EQ(named.as_object().begin()->key(), "slug");

  // A number in place of a row starts from an empty object; there is no slug to compare, so the id
  // also becomes the display name.
  json::value not_object = codex_official_model_entry(json::value(3), "m", 0, CodexCatalogToolProfile::Native,
                                                      std::nullopt, std::nullopt);
  EXPECT_EQ(not_object.at("slug").as_string(), "m");
  EXPECT_EQ(not_object.at("display_name").as_string(), "m");
}

TEST(CodexOfficialRowsTest, UsableListsAreKeptForTheProgramsTheyCameFrom) {
  CodexOfficialModelsCache cache;
  int loads = 0;
  std::vector<json::value> answer = rows_of(R"([{"slug": "gpt-a", "base_instructions": "b"},
                                                {"slug": "  ", "base_instructions": "b"}])");
  // Captures by reference: changing `answer` between calls changes what the next load gives, and
  // `loads` shows whether a call reached the loader at all.
  const CodexBundledModelsLoader loader = [&]() -> std::expected<std::vector<json::value>, CodexBundledModelsError> {
    ++loads;
    return answer;
  };
  // One row with a blank slug drops the list: the template row answers, nothing is kept, and the
  // next call loads again.
  auto first = codex_openai_official_models(cache, "v1", loader);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("slug").as_string(), "gpt-5.5");
  EXPECT_FALSE(cache.rows.has_value());
  EXPECT_EQ(codex_openai_official_models(cache, "v1", loader)[0].at("slug").as_string(), "gpt-5.5");
  EXPECT_EQ(loads, 2);

  // Other programs load again. A row lacking the support flags is completed from the template
  // and the list is kept.
  answer = rows_of(R"([{"slug": "gpt-a", "model_messages": {"instructions_template": "t"}}])");
  auto loaded = codex_openai_official_models(cache, "v2", loader);
  ASSERT_EQ(loaded.size(), 1u);
  // The missing base_instructions come from the row's own message template, hence the "t" in both
  // places.
  EXPECT_TRUE(formats::json::equal(loaded[0], parse(R"({"slug": "gpt-a", "model_messages": {"instructions_template": "t"},
      "supports_reasoning_summaries": true, "supports_parallel_tool_calls": true, "base_instructions": "t"})")));
  // A load would now give an empty list and so the template row. Getting "gpt-a" with the count
  // still at 3 shows that the cache answered.
  answer.clear();
  EXPECT_EQ(codex_openai_official_models(cache, "v2", loader).at(0).at("slug").as_string(), "gpt-a");
  EXPECT_EQ(loads, 3);

  // Then an empty list for yet other programs: the template row, and the list of "v2" is gone.
  EXPECT_EQ(codex_openai_official_models(cache, "v3", loader).at(0).at("slug").as_string(), "gpt-5.5");
  EXPECT_FALSE(cache.rows.has_value());
  EXPECT_EQ(loads, 4);

  // A failed load leaves no rows.
  CodexOfficialModelsCache other;
  const CodexBundledModelsLoader failing = [&]() -> std::expected<std::vector<json::value>, CodexBundledModelsError> {
    ++loads;
    return std::unexpected(CodexBundledModelsError{CodexBundledModelsError::Kind::NotFound, ""});
  };
  EXPECT_EQ(codex_openai_official_models(other, "", failing)[0].at("slug").as_string(), "gpt-5.5");
  EXPECT_FALSE(other.rows.has_value());
  // Neither member may be set after a failure, or the next call could take the cache for filled.
  EXPECT_FALSE(other.stamp.has_value());
}

// The official rows through the real loader with fake Codex programs on PATH.
class CodexOfficialRowsProgramTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    // A real codex in one of these places would make the results depend on the machine. A fatal
    // failure in SetUp keeps the test body from running.
    for (const char* path : {"/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/home/linuxbrew/.linuxbrew/bin/codex",
                             "/usr/bin/codex", "/bin/codex", "/Applications"}) {
      ASSERT_FALSE(fs::exists(path)) << path << " exists on this machine; these checks need it absent";
    }
    bin_ = home_.path() / "bin";
    fs::create_directories(bin_);
    // The fake's directory comes first so that it is found before the system ones, which stay on
    // PATH for the commands the scripts use.
    home_.set_env("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  std::vector<json::value> official() {
    // A fresh cache at each call makes every case load. The stamp and the loader get the same
    // options, so both look at the same set of programs.
    CodexOfficialModelsCache cache;
    BundledModelsOptions options;
    options.login_shell_path = std::optional<std::string>();
    return codex_openai_official_models(cache, codex_cli_stamp(options), [&] { return load_codex_bundled_models(options); });
  }
  fs::path bin_;
};

TEST_F(CodexOfficialRowsProgramTest, FallbackWhenTheProgramIsMissingOrPrintsABadRow) {
  struct Case {
    std::string name;
    std::string body;  // empty: no program
    std::vector<std::string> slugs;
  };
  // In the blank-slug case the first row is good, so the fallback shows that one bad row costs the
  // whole list. In the last case "gpt-y" has no base_instructions but can take them from its
  // message template, unlike the row without either.
  const std::vector<Case> cases = {
      {"no program", "", {"gpt-5.5"}},
      {"a row with a blank slug", "echo '{\"models\": [{\"slug\": \"gpt-x\", \"base_instructions\": \"b\"}, {\"slug\": \" \"}]}'\n",
       {"gpt-5.5"}},
      {"a row without instructions", "echo '{\"models\": [{\"slug\": \"gpt-x\"}]}'\n", {"gpt-5.5"}},
      {"not JSON", "echo 'models: none'\n", {"gpt-5.5"}},
      {"a failing program", "echo boom >&2; exit 3\n", {"gpt-5.5"}},
      {"good rows", "echo '{\"models\": [{\"slug\": \"gpt-x\", \"base_instructions\": \"b\"}, {\"slug\": \"gpt-y\", "
                    "\"model_messages\": {\"instructions_template\": \"t\"}}]}'\n",
       {"gpt-x", "gpt-y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case, so an empty body means no program whatever the order of the cases.
    fs::remove(bin_ / "codex");
    if (!c.body.empty()) write_fake_program(bin_ / "codex", c.body);
    std::vector<std::string> slugs;
    for (const auto& row : official()) {
      slugs.emplace_back(row.at("slug").as_string());
      // The fallback row has to pass the same check as loaded ones.
      EXPECT_TRUE(codex_native_row_is_valid(row));
    }
    EXPECT_EQ(slugs, c.slugs);
  }
}

// One cache over time: the programs run once for what they are; a program put in place, or
// changed, is run again.
TEST_F(CodexOfficialRowsProgramTest, AUsableListIsLoadedOnceUntilTheProgramsChange) {
  CodexOfficialModelsCache cache;
  BundledModelsOptions options;
  options.login_shell_path = std::optional<std::string>();
  const fs::path runs = home_.path() / "runs";
  // Takes the stamp anew at each call, as the process-wide function does; that is how a replaced
  // script is noticed.
  auto official_slug = [&] {
    auto rows = codex_openai_official_models(cache, codex_cli_stamp(options),
                                             [&] { return load_codex_bundled_models(options); });
    return rows.empty() ? std::string() : std::string(rows[0].at("slug").as_string());
  };
  // Each run appends one "r" and a newline, so counting that letter counts runs. A file not yet
  // written counts as 0.
  auto count_runs = [&] {
    const std::string text = read_file(runs).value_or("");
    return std::count(text.begin(), text.end(), 'r');
  };

  EXPECT_EQ(official_slug(), "gpt-5.5");  // no program at all
  // A failing program is asked again at every call: it may only have been busy.
  write_fake_program(bin_ / "codex", "echo r >> " + runs.string() + "\necho boom >&2; exit 3\n");
  EXPECT_EQ(official_slug(), "gpt-5.5");
  EXPECT_EQ(official_slug(), "gpt-5.5");
  EXPECT_EQ(count_runs(), 2);

  write_fake_program(bin_ / "codex", "echo r >> " + runs.string() +
                                         "\necho '{\"models\": [{\"slug\": \"gpt-x\", \"base_instructions\": \"b\"}]}'\n");
  EXPECT_EQ(official_slug(), "gpt-x");
  EXPECT_EQ(official_slug(), "gpt-x");
  // The file is not reset: two failing runs plus one good run make 3. A fourth would mean that the
  // second "gpt-x" answer did not come from the cache.
  EXPECT_EQ(count_runs(), 3);
}

}  // namespace
}  // namespace vevodaz::codex_config
