/*
 * Runs the initialisation against real files in a temporary home and checks both the receipt and
 * the profile texts. The tests cover a first run from nothing, a profile that appears later, a
 * profile that already holds entries, and a damaged receipt. Where nothing may change, file
 * contents from before and after the call are compared.
 */
#include "engine/tools/dsh_config/receipt.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "engine/tools/dsh_config/save_and_commit.h"
#include "testing/fake_process_table.h"
#include "testing/temp_home.h"

namespace vevodaz::dsh_config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::read_file;

// gw carries a key, which must end up in the credentials file. alt has only a reference, which
// must reach the profile without any entry in the credentials.
const char* kProviders = R"({
  "gw": {"name": "Gateway", "api": "openai-completions",
         "options": {"baseURL": "http://127.0.0.1:8080/v1", "apiKey": "sk-gw"}, "models": {"m": {}}},
  "alt": {"api": "anthropic-messages", "options": {"baseURL": "https://alt.example.com"}, "apiKeyEnv": "ALT_KEY",
          "models": {"claude": {}}}
})";
const char* kServers = R"({"fetch": {"command": "uvx", "args": ["mcp-server-fetch"]}})";

class DshReceiptTest : public testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / ".dsh"; }
  fs::path profile(std::string_view name) const { return dir() / "profiles" / std::string(name) / "cordis.patch.yml"; }
  fs::path receipt() const { return dir() / ".vantrel-profile-sync.json"; }
  // Maps each regular file below .dsh to its bytes, so comparing two snapshots reveals created and
  // deleted files as well as changed ones. A missing directory gives an empty map.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir())) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      if (entry.is_regular_file()) out[entry.path().string()] = *read_file(entry.path());
    }
    return out;
  }

  testing::FakeProcessTable processes_;
};

TEST(DshReceipt, ParsesOnlyAListOfTexts) {
  EXPECT_EQ(*parse_profile_receipt(" \n"), std::vector<std::string>{});
  EXPECT_EQ(*parse_profile_receipt(" [\"web\",\"desktop\"] \n"), (std::vector<std::string>{"web", "desktop"}));
  // These cover a wrong outer type, a wrong entry type, text after the list, a trailing comma and
  // a bare string; all must give the same error.
  for (std::string_view bad : {"{}", "[1]", "[\"web\"] x", "[\"web\",]", "\"web\""}) {
    auto parsed = parse_profile_receipt(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_EQ(parsed.error().to_string(), "配置错误: Invalid DeepSeek Harness profile sync receipt");
  }
}

TEST_F(DshReceiptTest, FirstInitialisationWritesEveryProviderAndServerThenNothingMore) {
  // No file exists yet, and a missing receipt counts as an empty one.
  EXPECT_TRUE(*has_uninitialized_profiles());
  auto result = initialize_profiles_and_commit(bj::parse(kProviders).as_object(), bj::parse(kServers).as_object());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // With no other profile on disk, web and desktop are the targets, recorded in that order.
  EXPECT_EQ(read_file(receipt()), "[\"web\",\"desktop\"]");
  EXPECT_EQ(read_file(dir() / ".credentials.yaml"), "version: 1\nrefs:\n  VANTREL_DSH_GW: sk-gw\nrecords: {}\n");
  std::string web = *read_file(profile("web"));
  // desktop is handled second and copies its nodes from the text just made for web, so the two
  // must not differ.
  EXPECT_EQ(web, *read_file(profile("desktop")));
  EXPECT_NE(web.find("      gw:\n"), std::string::npos);
  EXPECT_NE(web.find("      alt:\n"), std::string::npos);
  EXPECT_NE(web.find("apiKeyEnv: ALT_KEY\n"), std::string::npos);
  EXPECT_NE(web.find("id: vevodaz-mcp-fetch\n"), std::string::npos);
  EXPECT_FALSE(*has_uninitialized_profiles());

  // Both names are recorded now, so the second call must leave every file as it is.
  auto before = snapshot();
  ASSERT_TRUE(initialize_profiles_and_commit(bj::parse(kProviders).as_object(), bj::parse(kServers).as_object())
                  .has_value());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DshReceiptTest, ANewProfileReceivesCopiesAndIsRecordedAfterTheOthers) {
  // The web profile holds the provider as the user tuned it, and a server item with its own id.
  ASSERT_TRUE(set_provider("gw", bj::parse(kProviders).at("gw")).has_value());
  std::string tuned = *read_file(profile("web"));
  // The length 20 is that of "displayName: Gateway". Were that text not in the profile, find would
  // give npos and replace would throw.
  tuned.replace(tuned.find("displayName: Gateway"), 20, "displayName: Tuned by hand");
  // The item sits inside an insert list under an id of the user's choosing; what ties it to the
  // server "fetch" is its serverName.
  home_.write(".dsh/profiles/web/cordis.patch.yml",
              tuned + "- insert:\n    - {id: my-fetch, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch,"
                      " command: uvx}}\n");
  home_.write(".dsh/profiles/desktop/cordis.patch.yml", *read_file(profile("web")));
  home_.write(".dsh/profiles/acp/cordis.patch.yml", "# acp\n");
  // web and desktop are recorded, so acp is the one profile left to initialise, with the other two
  // as sources.
  home_.write(".dsh/.vantrel-profile-sync.json", "[\"web\",\"desktop\"]");
  EXPECT_TRUE(*has_uninitialized_profiles());

  bj::object providers;
  providers["gw"] = bj::parse(kProviders).at("gw");
  auto result = initialize_profiles_and_commit(providers, bj::parse(kServers).as_object());
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(receipt()), "[\"web\",\"desktop\",\"acp\"]");
  std::string acp = *read_file(profile("acp"));
  // The provider item goes in after the comment that was already there.
  EXPECT_TRUE(acp.starts_with("# acp\n- id: llm-pi-ai\n")) << acp;
  EXPECT_NE(acp.find("displayName: Tuned by hand"), std::string::npos) << "copied, not rebuilt:\n" << acp;
  EXPECT_NE(acp.find("id: my-fetch\n"), std::string::npos) << acp;
  // An item built from the spec would carry this id, so its absence shows that the user's item was
  // copied.
  EXPECT_EQ(acp.find("vevodaz-mcp-fetch"), std::string::npos) << acp;
}

TEST_F(DshReceiptTest, AProfileHoldingOneOfThemIsOnlyRecorded) {
  // headless holds alt but not gw, and a server item at the top level instead of in an insert
  // list. One entry of each kind is enough to keep the rest out.
  home_.write(".dsh/profiles/headless/cordis.patch.yml",
              "- id: llm-pi-ai\n  config:\n    providers:\n      alt: {api: x}\n"
              "- {id: m, name: '@deepseek-ai/dsh-mcp-client', config: {serverName: fetch}}\n");
  const std::string headless_before = *read_file(profile("headless"));
  home_.write(".dsh/.vantrel-profile-sync.json", "[\"web\",\"desktop\"]");
  ASSERT_TRUE(initialize_profiles_and_commit(bj::parse(kProviders).as_object(), bj::parse(kServers).as_object())
                  .has_value());
  EXPECT_EQ(read_file(profile("headless")), headless_before);
  // The profile is recorded although its text did not change.
  EXPECT_EQ(read_file(receipt()), "[\"web\",\"desktop\",\"headless\"]");
  EXPECT_FALSE(fs::exists(profile("web")));  // recorded already: not touched
}

TEST_F(DshReceiptTest, ADamagedReceiptStopsEverything) {
  // Valid JSON, but an object and not a list, so it must not pass for an empty receipt.
  home_.write(".dsh/.vantrel-profile-sync.json", "{\"web\": true}");
  auto before = snapshot();
  auto pending = has_uninitialized_profiles();
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().to_string(), "配置错误: Invalid DeepSeek Harness profile sync receipt");
  auto result = initialize_profiles_and_commit(bj::parse(kProviders).as_object(), bj::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "配置错误: Invalid DeepSeek Harness profile sync receipt");
  // The damaged receipt itself is also left as it was, not replaced by a new one.
  EXPECT_EQ(snapshot(), before);
  // With nothing to bring, nothing is read at all.
  EXPECT_TRUE(initialize_profiles_and_commit(bj::object(), bj::object()).has_value());
}

}  // namespace
}  // namespace vevodaz::dsh_config
