#include "engine/tools/workbuddy_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

#include <fmt/format.h>
#include <vector>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::workbuddy_config {
namespace {

namespace fs = std::filesystem;
namespace fj = formats::json;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

boost::json::value doc(std::string_view text) {
  auto v = fj::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}
std::string compact(const boost::json::value& v) { return fj::write_compact(v).value_or("?"); }

class WorkBuddyConfigTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path file() const { return home_.path() / ".workbuddy" / "models.json"; }
  void put(std::string_view text) const { home_.write(".workbuddy/models.json", text); }
  // The file as compact JSON, for comparing content where the layout is not the point.
  std::string content() const { return compact(doc(read_file(file()).value_or("null"))); }
  std::string providers() const {
    auto p = get_providers();
    return p ? compact(*p) : "error: " + p.error().to_string();
  }
};

TEST_F(WorkBuddyConfigTest, DirectoryFromEnvironmentOrHome) {
  EXPECT_EQ(data_dir(), home_.path() / ".workbuddy");
  home_.set_env("WORKBUDDY_CONFIG_DIR", "  \t ");
  EXPECT_EQ(data_dir(), home_.path() / ".workbuddy");
  home_.set_env("WORKBUDDY_CONFIG_DIR", " /srv/wb ");
  EXPECT_EQ(data_dir(), fs::path("/srv/wb"));
  EXPECT_EQ(models_path(), fs::path("/srv/wb/models.json"));
}

TEST_F(WorkBuddyConfigTest, ReadsTolerantlyAndRefusesWhatIsNotAnObject) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::string listed;               // get_providers, or "error: ..."
  };
  const std::vector<Case> cases = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF \n\t", "{}"},
      {"null", "{}"},
      {R"({"models":null})", "{}"},
      {R"([{"id":"a","vantrelProviderId":"p"},7,{"id":"u"}])", R"({"p":{"models":[{"id":"a"}]}})"},
      {"\"text\"", "error: 配置错误: WorkBuddy models.json must be a JSON object"},
      {R"({"models":{}})", R"(error: 配置错误: WorkBuddy models.json "models" must be an array)"},
      {"{,}", "error: JSON 解析错误: " + file().string() + ": key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(file(), ec);
    if (c.text) put(*c.text);
    EXPECT_EQ(providers(), c.listed) << c.text.value_or("<none>");
  }
}

TEST_F(WorkBuddyConfigTest, FirstWriteCreatesThePrivateFileAndReadsBack) {
  // One model whose id has blanks around it takes the shared vendor and url, the vendor as its
  // name, then the owner tag; listing the file again gives the settings back exactly.
  const auto settings = doc(R"({"vendor":"V","url":"https://u.example/v1","models":[{"id":" m "}]})");
  ASSERT_TRUE(set_provider("p", settings).has_value());
  EXPECT_EQ(read_file(file()),
            "{\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"id\": \" m \",\n"
            "      \"vendor\": \"V\",\n"
            "      \"url\": \"https://u.example/v1\",\n"
            "      \"name\": \"V\",\n"
            "      \"vantrelProviderId\": \"p\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(file_mode(file()), 0600u);
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(fj::equal(listed->at("p"), settings)) << compact(*listed);
}

TEST_F(WorkBuddyConfigTest, WritesReplaceAndRemoveOnlyTheProvidersCards) {
  put(R"({"theme":"dark","models":[{"id":"c","name":"mine"},{"id":"q1","url":"https://q.example","vantrelProviderId":"Q"}],)"
      R"("availableModels":["x","a","c"]})");
  ::chmod(file().c_str(), 0644);
  const auto p = doc(R"({"url":"https://p.example","apiKey":"k","models":[{"id":"a"},{"id":"b","name":"B"}]})");
  ASSERT_TRUE(set_provider("P", p).has_value());
  EXPECT_EQ(content(),
            R"({"theme":"dark","models":[{"id":"c","name":"mine"},{"id":"q1","url":"https://q.example","vantrelProviderId":"Q"},)"
            R"({"id":"a","url":"https://p.example","apiKey":"k","vantrelProviderId":"P"},)"
            R"({"id":"b","name":"B","url":"https://p.example","apiKey":"k","vantrelProviderId":"P"}],)"
            R"("availableModels":["x","a","c","b"]})");
  EXPECT_EQ(file_mode(file()), 0600u);

  // Writing P again replaces its cards (they stay at the end); "a" given up leaves availableModels.
  ASSERT_TRUE(set_provider("P", doc(R"({"url":"https://p.example","models":[{"id":"b"}]})")).has_value());
  EXPECT_EQ(content(),
            R"({"theme":"dark","models":[{"id":"c","name":"mine"},{"id":"q1","url":"https://q.example","vantrelProviderId":"Q"},)"
            R"({"id":"b","url":"https://p.example","vantrelProviderId":"P"}],"availableModels":["x","c","b"]})");

  // A model id another card uses is refused, whoever owns that card; nothing is written.
  const auto before = read_file(file());
  for (const char* taken : {"c", " q1"}) {
    auto r = set_provider("P", doc(fmt::format(R"({{"url":"https://p.example","models":[{{"id":"{}"}}]}})", taken)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().key(), "workbuddy.model.duplicate");
    EXPECT_EQ(r.error().to_string(),
              fmt::format("WorkBuddy 暂时不支持同一个模型添加多次，模型「{0}」已在别的卡里 (WorkBuddy doesn't support adding "
                          "the same model more than once yet; model '{0}' is already in another card)",
                          std::string_view(taken).substr(std::string_view(taken).find_first_not_of(' '))));
    EXPECT_EQ(read_file(file()), before);
  }

  // Removing P leaves the user's card and Q's; removing a provider without cards writes nothing.
  ASSERT_TRUE(remove_provider("P").has_value());
  EXPECT_EQ(content(),
            R"({"theme":"dark","models":[{"id":"c","name":"mine"},{"id":"q1","url":"https://q.example","vantrelProviderId":"Q"}],)"
            R"("availableModels":["x","c"]})");
  put("{\"models\": [ {\"id\": \"c\"} ] }");
  ASSERT_TRUE(remove_provider("P").has_value());
  EXPECT_EQ(read_file(file()), "{\"models\": [ {\"id\": \"c\"} ] }");
}

TEST_F(WorkBuddyConfigTest, BareArrayIsWrittenBackAsObjectAndEmptyAvailableModelsStaysEmpty) {
  put(R"([{"id":"u"}])");
  ASSERT_TRUE(set_provider("P", doc(R"({"url":"http://h:1","models":[{"id":"a"}]})")).has_value());
  EXPECT_EQ(content(), R"({"models":[{"id":"u"},{"id":"a","url":"http://h:1","vantrelProviderId":"P"}]})");
  put(R"({"availableModels":[],"models":[]})");
  ASSERT_TRUE(set_provider("P", doc(R"({"url":"http://h:1","models":[{"id":"a"}]})")).has_value());
  EXPECT_EQ(content(), R"({"availableModels":[],"models":[{"id":"a","url":"http://h:1","vantrelProviderId":"P"}]})");
  // Missing file: removal succeeds and creates nothing.
  std::error_code ec;
  fs::remove(file(), ec);
  ASSERT_TRUE(remove_provider("P").has_value());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WorkBuddyConfigTest, BadFilesAreNeverRewritten) {
  for (const char* text : {"{,}", "\"x\"", R"({"models":"no"})"}) {
    put(text);
    EXPECT_FALSE(set_provider("P", doc(R"({"url":"http://h","models":[{"id":"a"}]})")).has_value()) << text;
    EXPECT_FALSE(remove_provider("P").has_value()) << text;
    EXPECT_EQ(read_file(file()), text);
  }
}

TEST(WorkBuddyValidationTest, FirstBrokenRule) {
  struct Case {
    std::string settings;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {R"({"url":"https://h/v1","models":[{"id":"a"}]})", ""},
      {R"({"models":[{"id":"a","url":"${WB_URL}/v1"}]})", ""},
      {R"({"url":"ftp://h","models":[{"id":"a","url":"http://127.0.0.1:8080"}]})", ""},
      {R"({"url":"https://h","models":[]})", "Add at least one WorkBuddy model"},
      {R"({"models":{}})", "Add at least one WorkBuddy model"},
      {R"([])", "Add at least one WorkBuddy model"},
      {R"({"url":"https://h","models":[{"id":"  "}]})", "Every WorkBuddy model needs a model ID"},
      {R"({"url":"https://h","models":[{"id":3}]})", "Every WorkBuddy model needs a model ID"},
      {R"({"url":"https://h","models":[7]})", "Every WorkBuddy model needs a model ID"},
      {R"({"url":"https://h","models":[{"id":"a"},{"id":" a "}]})", "Duplicate WorkBuddy model ID 'a'"},
      {R"({"models":[{"id":"a"}]})", "Enter a valid WorkBuddy endpoint URL"},
      {R"({"url":"ftp://h","models":[{"id":"a"}]})", "Enter a valid WorkBuddy endpoint URL"},
      {R"({"url":"file:///etc","models":[{"id":"a"}]})", "Enter a valid WorkBuddy endpoint URL"},
      {R"({"url":"https://h","models":[{"id":"a","url":7}]})", "Enter a valid WorkBuddy endpoint URL"},
      {R"({"url":"not a url","models":[{"id":"a"}]})", "Enter a valid WorkBuddy endpoint URL"},
  };
  for (const auto& c : cases) {
    auto r = validate_provider(doc(c.settings));
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error.empty() ? "" : "无效输入: " + c.error) << c.settings;
  }
}

TEST(WorkBuddyCardsTest, DropProviderModels) {
  struct Case {
    std::string cards, id, kept;
  };
  const std::vector<Case> cases = {
      {"[]", "p", "[]"},
      {R"([{"vantrelProviderId":"p","id":1},{"vantrelProviderId":"q","id":2},{"vantrelProviderId":"p","id":3},)"
       R"({"vantrelProviderId":"q","id":4}])",
       "p", R"([{"vantrelProviderId":"q","id":2},{"vantrelProviderId":"q","id":4}])"},
      {R"([{"vantrelProviderId":12},"x",null,{"id":"u"},{"vantrelProviderId":"P"},{"vantrelProviderId":" p"}])", "12",
       R"([{"vantrelProviderId":12},"x",null,{"id":"u"},{"vantrelProviderId":"P"},{"vantrelProviderId":" p"}])"},
      {R"([{"vantrelProviderId":" p"}])", " p", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(drop_provider_models(doc(c.cards).get_array(), c.id)), c.kept) << c.cards;
  }
  EXPECT_EQ(provider_model_ids(doc(R"([{"vantrelProviderId":"p","id":" a "},{"vantrelProviderId":"p","id":" "},)"
                                   R"({"vantrelProviderId":"p","id":5},{"vantrelProviderId":"q","id":"b"}])")
                                   .get_array(),
                               "p"),
            std::vector<std::string>{"a"});
}

TEST(WorkBuddyCardsTest, OfficialProvider) {
  struct Case {
    std::optional<std::string> category;
    bool official;
  };
  const std::vector<Case> cases = {
      {"official", true}, {"Official", false}, {" official", false}, {std::nullopt, false}, {"custom", false}};
  for (const auto& c : cases) {
    Provider p;
    p.category = c.category;
    EXPECT_EQ(is_official_provider(p), c.official) << c.category.value_or("<none>");
  }
}

TEST(WorkBuddyCardsTest, RebuildsProviderSettings) {
  struct Case {
    std::string entries;  // a JSON array of entry objects
    std::string settings;
  };
  const std::vector<Case> cases = {
      {R"([{"id":"a","vendor":"V","url":"u","apiKey":"k1","vantrelProviderId":"p"},
           {"id":"b","vendor":"V","url":"u","apiKey":"k2","vantrelProviderId":"p"}])",
       R"({"vendor":"V","url":"u","apiKey":"k1","models":[{"id":"a"},{"id":"b","apiKey":"k2"}]})"},
      // A removed key's place is taken by the entry's last key.
      {R"([{"vantrelProviderId":"p","id":"a","name":"V","vendor":"V","api":"x","extra":1}])",
       R"({"vendor":"V","api":"x","models":[{"extra":1,"id":"a"}]})"},
      {R"([{"id":"a","name":"N","vantrelProviderId":"p"}])", R"({"models":[{"id":"a","name":"N"}]})"},
      {R"([{"id":"a","url":{"x":1,"y":2}},{"id":"b","url":{"y":2,"x":1}}])",
       R"({"url":{"x":1,"y":2},"models":[{"id":"a"},{"id":"b"}]})"},
      {R"([{"id":"a","api":1},{"id":"b","api":1.0}])", R"({"api":1,"models":[{"id":"a"},{"id":"b","api":1.0}]})"},
      {"[]", R"({"models":[]})"},
  };
  for (const auto& c : cases) {
    std::vector<boost::json::object> entries;
    const auto parsed = doc(c.entries);
    for (const auto& e : parsed.get_array()) entries.push_back(e.get_object());
    EXPECT_EQ(compact(workbuddy_provider_settings(entries)), c.settings) << c.entries;
  }
}

// Two writers of two providers in one process: every round ends with both providers' cards.
TEST_F(WorkBuddyConfigTest, TwoThreadsWritingTwoProvidersKeepBoth) {
  put(R"({"models":[{"id":"user"}]})");
  for (int round = 0; round < 25; ++round) {
    auto write = [round](std::string id) {
      const auto settings =
          doc(fmt::format(R"({{"url":"https://h","models":[{{"id":"{}-{}"}},{{"id":"{}-x"}}]}})", id, round, id));
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(set_provider(id, settings).has_value());
    };
    std::thread a(write, "A");
    std::thread b(write, "B");
    a.join();
    b.join();
    auto listed = get_providers();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 2u) << "round " << round << ": " << content();
    EXPECT_EQ(compact(listed->at("A")), fmt::format(R"({{"url":"https://h","models":[{{"id":"A-{}"}},{{"id":"A-x"}}]}})", round));
    EXPECT_EQ(compact(listed->at("B")), fmt::format(R"({{"url":"https://h","models":[{{"id":"B-{}"}},{{"id":"B-x"}}]}})", round));
  }
}

}  // namespace
}  // namespace vevodaz::workbuddy_config
