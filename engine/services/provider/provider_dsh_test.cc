// DeepSeek Harness through the provider service, with the real module in a temporary home: an add,
// a switch and a delete change the profile files, the credentials document and the database row
// together, and a step that fails leaves all three as they were.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/dsh_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr AppType kDsh = AppType::Dsh;

const char* kDshGateway = R"({
  "name": "Gateway", "api": "openai-completions",
  "options": {"baseURL": "http://127.0.0.1:8080/v1", "apiKey": "sk-gw"},
  "models": {"gpt-5": {"limit": {"context": 400000, "output": 128000}}}
})";
const char* kDshBackup = R"({
  "api": "anthropic-messages",
  "options": {"baseURL": "https://backup.example/v1", "apiKey": "sk-bk"},
  "models": {"deepseek-v4": {}}
})";

// The plugin item holding `providers` (already rendered, four-space indented lines).
std::string item(std::string_view providers) {
  return "- id: llm-pi-ai\n  config:\n    providers:" + std::string(providers);
}
const std::string kGatewayNode =
    "\n      gw:\n"
    "        models:\n"
    "          - maxTokens: 128000\n"
    "            id: gpt-5\n"
    "            contextWindow: 400000\n"
    "        api: openai-completions\n"
    "        displayName: Gateway\n"
    "        baseURL: http://127.0.0.1:8080/v1\n"
    "        apiKeyEnv: VANTREL_DSH_GW\n";
const std::string kBackupNode =
    "\n      bk:\n"
    "        api: anthropic-messages\n"
    "        models:\n"
    "          - id: deepseek-v4\n"
    "        displayName: bk\n"  // no "name" in the settings: the key
    "        baseURL: https://backup.example/v1\n"
    "        apiKeyEnv: VANTREL_DSH_BK\n";

std::string credentials_text(std::string_view refs) {
  return "version: 1\nrefs:\n" + std::string(refs) + "records: {}\n";
}

class DshServiceTest : public ServiceTest {
 protected:
  fs::path dir() const { return home_.path() / ".dsh"; }
  fs::path profile(std::string_view name) const { return dir() / "profiles" / std::string(name) / "cordis.patch.yml"; }
  fs::path credentials() const { return dir() / ".credentials.yaml"; }

  // Every file under the data directory: bytes and mode. Lock files show up here too.
  std::map<std::string, std::pair<std::string, unsigned>> files() const {
    std::map<std::string, std::pair<std::string, unsigned>> out;
    if (!fs::exists(dir())) return out;
    for (const auto& entry : fs::recursive_directory_iterator(dir())) {
      if (entry.is_regular_file()) out[entry.path().string()] = {*read_file(entry.path()), file_mode(entry.path())};
    }
    return out;
  }

  Result<bool> add(std::string id, const char* settings, bool switch_now) {
    Provider p = make_provider(std::move(id), settings);
    return ProviderService::add(state_, kDsh, std::move(p), switch_now);
  }

  // The row's "liveConfigManaged" mark; fails the test when the row is missing.
  std::optional<bool> mark(std::string_view id) {
    auto p = row(kDsh, id);
    EXPECT_TRUE(p.has_value()) << id;
    return p && p->meta ? p->meta->live_config_managed : std::nullopt;
  }

  // Every later delete of a provider row fails.
  void fail_provider_deletes() {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->execute_batch(
        "CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON providers BEGIN SELECT RAISE(ABORT, 'injected delete "
        "failure'); END;");
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
};

TEST_F(DshServiceTest, AddSwitchAndDeleteMoveProfilesCredentialsAndRowTogether) {
  // An add that switches writes web and desktop (0600) and the key, then saves the row marked.
  auto added = add("gw", kDshGateway, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  EXPECT_EQ(read_file(profile("web")), item(kGatewayNode));
  EXPECT_EQ(read_file(profile("desktop")), item(kGatewayNode));
  EXPECT_EQ(file_mode(profile("web")), 0600u);
  EXPECT_EQ(read_file(credentials()), credentials_text("  VANTREL_DSH_GW: sk-gw\n"));
  EXPECT_EQ(file_mode(credentials()), 0600u);
  EXPECT_EQ(mark("gw"), true);

  // An add without switching only saves the row.
  auto before = files();
  ASSERT_TRUE(add("bk", kDshBackup, /*switch_now=*/false).has_value());
  EXPECT_EQ(files(), before);
  EXPECT_EQ(mark("bk"), false);

  // Switching to it writes it into every profile beside the first and its key beside the first key.
  auto switched = ProviderService::switch_provider(state_, kDsh, "bk");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(read_file(profile("web")), item(kGatewayNode + kBackupNode.substr(1)));
  EXPECT_EQ(read_file(profile("desktop")), item(kGatewayNode + kBackupNode.substr(1)));
  EXPECT_EQ(read_file(credentials()), credentials_text("  VANTREL_DSH_GW: sk-gw\n  VANTREL_DSH_BK: sk-bk\n"));
  EXPECT_EQ(mark("bk"), true);

  // Deleting the first takes it out of every profile and deletes its row; the key entry stays.
  const auto credentials_before = read_file(credentials());
  auto deleted = ProviderService::delete_provider(state_, kDsh, "gw");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(read_file(profile("web")), item(kBackupNode));
  EXPECT_EQ(read_file(profile("desktop")), item(kBackupNode));
  EXPECT_EQ(read_file(credentials()), credentials_before);
  EXPECT_FALSE(row(kDsh, "gw").has_value());

  // The list agrees with the files: the deleted provider does not come back from a profile.
  auto listed = ProviderService::list(state_, kDsh);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NE(listed->find("bk"), nullptr);

  // No lock file of ours is left anywhere.
  for (const auto& [path, content] : files()) EXPECT_FALSE(path.ends_with(".lock")) << path;
}

TEST_F(DshServiceTest, AFailedDatabaseStepLeavesEveryFileAndRowAsItWas) {
  ASSERT_TRUE(add("gw", kDshGateway, true).has_value());
  ASSERT_TRUE(add("bk", kDshBackup, false).has_value());
  // A profile the user keeps with CRLF line ends and other items; its bytes must come back exactly.
  const std::string headless = "# mine\r\n- id: other\r\n  disabled: true\r\n";
  home_.write(".dsh/profiles/headless/cordis.patch.yml", headless);
  ::chmod(profile("headless").c_str(), 0600);  // a restored file is 0600

  struct Case {
    std::string name;
    bool fail_deletes;
    std::function<Result<void>()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"switch", false,
       [&]() -> Result<void> {
         VZ_TRY_VOID(ProviderService::switch_provider(state_, kDsh, "bk"));
         return {};
       },
       "injected save failure"},
      {"add with switch", false,
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("nw", kDshBackup, true));
         return {};
       },
       "injected save failure"},
      {"delete", true, [&] { return ProviderService::delete_provider(state_, kDsh, "gw"); }, "injected delete failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files_before = files();
    const auto gw_before = row(kDsh, "gw");
    const auto bk_before = row(kDsh, "bk");
    if (c.fail_deletes) {
      fail_provider_deletes();
    } else {
      fail_provider_saves();
    }
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error().to_string();
    EXPECT_EQ(files(), files_before);
    EXPECT_EQ(read_file(profile("headless")), headless);
    EXPECT_EQ(row(kDsh, "gw"), gw_before);
    EXPECT_EQ(row(kDsh, "bk"), bk_before);
    EXPECT_FALSE(row(kDsh, "nw").has_value());
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)
                    ->execute_batch("DROP TRIGGER IF EXISTS fail_INSERT; DROP TRIGGER IF EXISTS fail_UPDATE; "
                                    "DROP TRIGGER IF EXISTS fail_delete;")
                    .has_value());
  }
}

TEST_F(DshServiceTest, RefusalsChangeNoFileAndNoRow) {
  ASSERT_TRUE(add("gw", kDshGateway, true).has_value());
  ASSERT_TRUE(add("bk", kDshBackup, false).has_value());
  const std::string web = *read_file(profile("web"));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Result<void>()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a key only a profile holds",
       [&] {
         home_.write(".dsh/profiles/web/cordis.patch.yml",
                     web + "      mine:\n        api: openai-completions\n        baseURL: https://mine.example\n");
       },
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("mine", kDshBackup, true));
         return {};
       },
       "无效输入: dsh provider key 'mine' already exists"},
      {"settings that fail validation", [] {},
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("nokey", R"({"api": "openai-completions", "options": {"baseURL": "https://x.example"},
                                       "models": {"m": {}}})",
                         true));
         return {};
       },
       "无效输入: Enter an API key or retain a native credential reference"},
      {"a desktop copy the user edited",
       [&] {
         std::string edited = *read_file(profile("desktop"));
         edited.replace(edited.find("127.0.0.1:8080"), 14, "localhost:9");
         home_.write(".dsh/profiles/desktop/cordis.patch.yml", edited);
       },
       [&]() -> Result<void> {
         VZ_TRY_VOID(ProviderService::switch_provider(state_, kDsh, "gw"));
         return {};
       },
       "differs between the 'desktop' and 'web' profiles"},
      {"a lock held by a running process",
       [&] { home_.write(".dsh/profiles/desktop/cordis.patch.yml.lock", fmt::format("{}\n", ::getpid())); },
       [&] { return ProviderService::delete_provider(state_, kDsh, "gw"); },
       "并发冲突: DeepSeek Harness is saving its configuration; retry shortly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto files_before = files();
    const auto gw_before = row(kDsh, "gw");
    const auto bk_before = row(kDsh, "bk");
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error().to_string();
    EXPECT_EQ(files(), files_before);
    EXPECT_EQ(row(kDsh, "gw"), gw_before);
    EXPECT_EQ(row(kDsh, "bk"), bk_before);
    EXPECT_EQ(row_count(kDsh), 2u);
    // Back to the state every case starts from.
    fs::remove(profile("desktop").native() + ".lock");
    home_.write(".dsh/profiles/web/cordis.patch.yml", web);
    home_.write(".dsh/profiles/desktop/cordis.patch.yml", web);
  }
}

}  // namespace
}  // namespace vevodaz::services::provider::test
