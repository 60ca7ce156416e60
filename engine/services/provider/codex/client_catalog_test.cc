// The Codex client histories: a generation only when the fingerprint changes, the last 32 kept, the
// catalog fingerprint only for our own catalog, the login fingerprint only for a file login with an
// account.

#include "engine/services/provider/codex/client_catalog.h"

#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/live/engine.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::codex_client_catalog {
namespace {

using ::vevodaz::testing::read_file;

constexpr std::string_view kIdToken = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTEifQ.sig";  // sub "user-1"

class HistoryTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  std::filesystem::path dir() const { return home_.path() / "engine"; }
  boost::json::value history(std::string_view file) const {
    return *formats::json::parse(read_file(dir() / file).value_or("null"));
  }
  ::vevodaz::testing::ManualClock clock_;  // 2024-01-01T00:00:00Z = 1704067200000 ms
};

TEST_F(HistoryTest, CatalogGenerationsFollowTheFileCodexUses) {
  observe(dir(), clock_);
  EXPECT_EQ(history(kCatalogHistoryFile), boost::json::parse(R"([{"fingerprint":"none","sinceMs":1704067200000}])"));

  home_.write(".codex/config.toml", "model_catalog_json = \"/elsewhere/vantrel-model-catalog.json.bak\"\n");
  clock_.advance(std::chrono::seconds(1));
  observe(dir(), clock_);
  EXPECT_EQ(history(kCatalogHistoryFile).as_array().size(), 1u) << "another file: still none, nothing added";

  const std::string catalog = R"({"models":[]})";
  home_.write(".codex/vantrel-model-catalog.json", catalog);
  home_.write(".codex/config.toml", "model_catalog_json = \"" + (home_.path() / ".codex/vantrel-model-catalog.json").string() + "\"\n");
  clock_.advance(std::chrono::seconds(1));
  observe(dir(), clock_);
  observe(dir(), clock_);
  const auto list = history(kCatalogHistoryFile).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("fingerprint"), boost::json::value(live::sha256_hex(catalog)));
  EXPECT_EQ(list[1].at("sinceMs"), 1704067202000);
  EXPECT_FALSE(std::filesystem::exists(dir() / kLoginHistoryFile)) << "no auth.json: no login history";
}

TEST_F(HistoryTest, LoginFingerprintOnlyForAFileLoginWithAnAccount) {
  auto auth = [&](std::string_view account) {
    home_.write(".codex/auth.json", std::string(R"({"tokens":{"account_id":)") + std::string(account) +
                                        R"(,"id_token":")" + std::string(kIdToken) + "\"}}");
  };
  auth("\" acc \"");
  EXPECT_EQ(current_login_fingerprint(), live::sha256_hex(R"([" acc ","sub:user-1"])"));
  auth("\"   \"");
  EXPECT_EQ(current_login_fingerprint(), std::nullopt);
  auth("7");
  EXPECT_EQ(current_login_fingerprint(), std::nullopt);
  auth("\"acc\"");
  home_.write(".codex/config.toml", "cli_auth_credentials_store = \"keyring\"\n");
  EXPECT_EQ(current_login_fingerprint(), std::nullopt);
  home_.write(".codex/config.toml", "cli_auth_credentials_store = \"file\"\n");
  EXPECT_EQ(current_login_fingerprint(), live::sha256_hex(R"(["acc","sub:user-1"])"));
  home_.write(".codex/auth.json", R"({"tokens":{"account_id":"acc"}})");
  EXPECT_EQ(current_login_fingerprint(), live::sha256_hex(R"(["acc",null])"));
}

TEST_F(HistoryTest, KeepsTheLastThirtyTwoAndStartsOverAfterAnUnparsableFile) {
  for (int i = 0; i < 33; ++i) record_history(dir(), kLoginHistoryFile, "f" + std::to_string(i), 1000 + i);
  auto list = history(kLoginHistoryFile).as_array();
  ASSERT_EQ(list.size(), 32u);
  EXPECT_EQ(list.front().at("fingerprint"), "f1");
  EXPECT_EQ(list.back().at("sinceMs"), 1032);

  home_.write("engine/codex-login-history.json", "[{");
  auto fresh = record_history(dir(), kLoginHistoryFile, "f32", 2000);
  ASSERT_EQ(fresh.size(), 1u) << "an unparsable file counts as empty";
  EXPECT_EQ(fresh[0], (Generation{2000, "f32"}));
}

}  // namespace
}  // namespace vevodaz::services::provider::codex_client_catalog
