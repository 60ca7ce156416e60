// OpenClaw through the provider service, with the real module in a temporary home: an add, a switch
// and a delete change the catalog in "openclaw.json" and the database row together, and every byte
// of the user's own configuration around the catalog stays.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr AppType kOpenClaw = AppType::OpenClaw;

constexpr std::string_view kHead =
    "// my setup\n"
    "{\n"
    "  gateway: { port: 18789, },  // local only\n"
    "  models: ";
constexpr std::string_view kUsersModels = "{ mode: 'merge', providers: { mine: { baseUrl: 'https://mine', }, }, }";
constexpr std::string_view kTail =
    ",\n"
    "  agents: { defaults: { workspace: '~/w' } },\n"
    "}\n";

const char* kGateway = R"({"baseUrl":"https://gw.example/v1","apiKey":"sk-gw","api":"openai-completions",
  "models":[{"id":"gpt-5","contextWindow":400000}]})";
const char* kBackup = R"({"baseUrl":"https://bk.example/v1","api":"anthropic-messages","models":{"m":{}}})";

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

class OpenClawServiceTest : public ServiceTest {
 protected:
  fs::path file() const { return home_.path() / ".openclaw" / "openclaw.json"; }
  fs::path backups() const { return home_.path() / ".vantrel" / "vevodaz" / "backups" / "openclaw"; }
  // The catalog as it stands in the file, compact.
  std::string catalog() const {
    auto v = formats::json5::parse(read_file(file()).value_or("null"));
    return v ? compact(v->at("models").at("providers")) : "<unreadable>";
  }
  // The file around the "models" value is the user's own.
  void expect_users_bytes_around_models() const {
    const std::string text = read_file(file()).value_or("");
    EXPECT_TRUE(text.starts_with(kHead)) << text;
    EXPECT_TRUE(text.ends_with(kTail)) << text;
  }
  Result<bool> add(std::string id, const char* settings, bool switch_now) {
    return ProviderService::add(state_, kOpenClaw, make_provider(std::move(id), settings), switch_now);
  }
};

TEST_F(OpenClawServiceTest, AddSwitchAndDeleteMoveTheCatalogAndTheRowTogether) {
  home_.write(".openclaw/openclaw.json", std::string(kHead) + std::string(kUsersModels) + std::string(kTail));
  ::chmod(file().c_str(), 0640);

  // An add that switches writes the typed entry beside the user's own.
  auto added = add("gw", kGateway, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(catalog(),
            R"({"mine":{"baseUrl":"https://mine"},"gw":{"baseUrl":"https://gw.example/v1","apiKey":"sk-gw",)"
            R"("api":"openai-completions","models":[{"id":"gpt-5","contextWindow":400000}]}})");
  expect_users_bytes_around_models();
  EXPECT_EQ(file_mode(file()), 0640u);
  ASSERT_TRUE(row(kOpenClaw, "gw").has_value());
  ASSERT_TRUE(fs::exists(backups()));
  for (const auto& e : fs::directory_iterator(backups())) EXPECT_EQ(file_mode(e.path()), 0600u) << e.path();

  // An add without switching leaves the file alone; the switch writes it, raw (its models are a map).
  const auto before = read_file(file());
  ASSERT_TRUE(add("bk", kBackup, /*switch_now=*/false).has_value());
  EXPECT_EQ(read_file(file()), before);
  auto switched = ProviderService::switch_provider(state_, kOpenClaw, "bk");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_NE(catalog().find(R"("bk":{"baseUrl":"https://bk.example/v1","api":"anthropic-messages","models":{"m":{}}})"),
            std::string::npos)
      << catalog();
  expect_users_bytes_around_models();

  // Deleting takes the entry and the row; the user's provider and the rest of the file stay.
  auto deleted = ProviderService::delete_provider(state_, kOpenClaw, "gw");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(catalog().find("\"gw\""), std::string::npos) << catalog();
  EXPECT_NE(catalog().find(R"("mine":{"baseUrl":"https://mine"})"), std::string::npos) << catalog();
  EXPECT_FALSE(row(kOpenClaw, "gw").has_value());
  expect_users_bytes_around_models();
}

TEST_F(OpenClawServiceTest, EntryOfNoKnownShapeIsRefusedAndTheFileKept) {
  const std::string text = std::string(kHead) + std::string(kUsersModels) + std::string(kTail);
  home_.write(".openclaw/openclaw.json", text);
  auto added = add("odd", R"({"headers":[1]})", /*switch_now=*/true);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().to_string(),
            "OpenClaw provider 'odd' has invalid config structure for live config (must contain 'baseUrl', 'api', or "
            "'models')");
  EXPECT_EQ(read_file(file()), text);
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(OpenClawServiceTest, FirstProviderCreatesAPrivateFile) {
  auto added = add("gw", kGateway, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(file_mode(file()), 0600u);
  const std::string text = read_file(file()).value_or("");
  EXPECT_TRUE(text.starts_with("{\n  models: {\n    \"mode\": \"merge\",\n    \"providers\": {\n      \"gw\": {\n"))
      << text;
  EXPECT_FALSE(fs::exists(backups()));
}

}  // namespace
}  // namespace vevodaz::services::provider::test
