#include "engine/tools/codex_config/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/formats/json/writer.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/state_db.h"
#include "testing/temp_home.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class CodexFilesTest : public testing::TempHomeTest {
 protected:
  fs::path write_codex(const std::string& name, std::string_view bytes) {
    return home_.write(fs::path(".codex") / name, bytes);
  }
  // A file of `size` bytes that takes no disk space (zeros, read back as NUL characters).
  fs::path sparse_file(const std::string& name, std::uint64_t size) {
    const fs::path path = home_.path() / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    return path;
  }
};

std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().to_string(); }

TEST_F(CodexFilesTest, SizeLimitIsCheckedBeforeReading) {
  const fs::path exact = sparse_file("exact", kMaxReadBytes);
  auto read = read_limited_string(exact);
  ASSERT_TRUE(read.has_value()) << error_text(read);
  EXPECT_EQ(read->size(), kMaxReadBytes);

  // One byte over, and a file far larger than memory: both refused from the metadata alone.
  for (std::uint64_t size : {kMaxReadBytes + 1, std::uint64_t{1} << 36}) {
    const fs::path big = sparse_file("big", size);
    auto refused = read_limited_string(big);
    ASSERT_FALSE(refused.has_value()) << size;
    EXPECT_EQ(refused.error().to_string(),
              "配置错误: 文件 " + big.string() + " 超过大小上限 33554432 字节");
  }

  const fs::path bad = home_.write("bad", std::string("a\xff", 2));
  EXPECT_TRUE(error_text(read_limited_string(bad)).starts_with("IO 错误: " + bad.string() + ": "));
  EXPECT_TRUE(error_text(read_limited_string(home_.path() / "missing")).starts_with("IO 错误: "));
  EXPECT_EQ(read_limited_string(home_.write("ok", "text \xe4\xb8\xad")).value_or(""), "text \xe4\xb8\xad");
}

TEST_F(CodexFilesTest, ConfigTextAndValidation) {
  EXPECT_EQ(read_and_validate_codex_config_text().value_or("?"), "");  // absent: empty, no error
  write_codex("config.toml", "model = \"gpt\"\r\n# kept as written\n");
  EXPECT_EQ(read_and_validate_codex_config_text().value_or("?"), "model = \"gpt\"\r\n# kept as written\n");

  EXPECT_TRUE(validate_config_toml(" \n\t\n").has_value());
  auto repeated = validate_config_toml("a = 1\na = 2\n");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().is<AppError::Toml>());
  EXPECT_TRUE(repeated.error().to_string().starts_with("TOML 解析错误: config.toml: TOML parse error at line 2"))
      << repeated.error().to_string();

  write_codex("config.toml", "model = \n");
  auto invalid = read_and_validate_codex_config_text();
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().to_string().starts_with("TOML 解析错误: config.toml: ")) << error_text(invalid);
}

TEST_F(CodexFilesTest, LiveSettings) {
  auto none = read_codex_live_settings();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().key(), "codex.live.missing");
  EXPECT_EQ(none.error().to_string(), "Codex 配置文件不存在 (Codex configuration is missing)");

  write_codex("config.toml", "model = \"m\"\n");
  auto only_config = read_codex_live_settings();
  ASSERT_TRUE(only_config.has_value()) << error_text(only_config);
  EXPECT_EQ(formats::json::write_compact(*only_config).value(), R"({"auth":{},"config":"model = \"m\"\n"})");

  fs::remove(get_codex_config_dir() / "config.toml");
  write_codex("auth.json", R"({"OPENAI_API_KEY":"sk","z":1,"a":2})");
  auto only_auth = read_codex_live_settings();
  ASSERT_TRUE(only_auth.has_value()) << error_text(only_auth);
  EXPECT_EQ(formats::json::write_compact(*only_auth).value(), R"({"auth":{"OPENAI_API_KEY":"sk","z":1,"a":2},"config":""})");

  const fs::path auth = write_codex("auth.json", "{\"OPENAI_API_KEY\":");
  auto bad_json = read_codex_live_settings();
  ASSERT_FALSE(bad_json.has_value());
  EXPECT_TRUE(bad_json.error().to_string().starts_with("JSON 解析错误: " + auth.string() + ": ")) << error_text(bad_json);

  write_codex("auth.json", "{}");
  write_codex("config.toml", "[x\n");
  auto bad_toml = read_codex_live_settings();
  ASSERT_FALSE(bad_toml.has_value());
  EXPECT_TRUE(bad_toml.error().to_string().starts_with("TOML 解析错误: config.toml: ")) << error_text(bad_toml);
}

TEST(CodexConfigValuesTest, SingleValues) {
  struct UrlCase {
    std::string config;
    std::optional<std::string> url;
  };
  const std::vector<UrlCase> url_cases = {
      {"model_provider = \"r\"\nbase_url = \"https://top\"\n[model_providers.r]\nname = \"r\"\n", "https://top"},
      {"model_provider = \"r\"\nbase_url = \"https://top\"\n[model_providers.r]\nbase_url = \"\"\n", ""},
      {"model_provider = \"r\"\n[model_providers.r]\nbase_url = \"https://r\"\n", "https://r"},
      {"model_provider = \" r\"\n[model_providers.r]\nbase_url = \"https://r\"\n", std::nullopt},  // exact name
      {"model_provider = \"r\"\n[model_providers.r]\nbase_url = 7\n", std::nullopt},
      {"model_provider = \"r\"\nmodel_providers = { r = { base_url = \"https://inline\" } }\n", "https://inline"},
      {"model = \"gpt\"\n", std::nullopt},
      {"base_url = 1\n", std::nullopt},
      {"base_url = \"a\"\nbase_url = \"b\"\n", std::nullopt},  // not valid TOML
  };
  for (const auto& c : url_cases) EXPECT_EQ(extract_codex_base_url(c.config), c.url) << c.config;

  struct NumberCase {
    std::string config;
    std::optional<std::uint64_t> value;
  };
  const std::vector<NumberCase> numbers = {
      {"model_context_window = 272000\n", 272000},
      {"model_context_window = 0\n", std::nullopt},
      {"model_context_window = -5\n", std::nullopt},
      {"model_context_window = \"5\"\n", std::nullopt},
      {"model_context_window = 5.0\n", std::nullopt},
      {"[x]\nmodel_context_window = 5\n", std::nullopt},  // top level only
      {"model_context_window = 5\n[", std::nullopt},
  };
  for (const auto& c : numbers) {
    EXPECT_EQ(extract_codex_top_level_u64(c.config, "model_context_window"), c.value) << c.config;
  }

  EXPECT_EQ(codex_top_level_model("model = \"  gpt-5 \"\n"), "gpt-5");
  EXPECT_EQ(codex_top_level_model("model = \"  \"\n"), std::nullopt);
  EXPECT_EQ(codex_top_level_model("model = 5\n"), std::nullopt);
  EXPECT_EQ(codex_top_level_model("model = \"m\"\n["), std::nullopt);

  using M = CodexAuthStoreMode;
  struct ModeCase {
    std::string config;
    M mode;
  };
  const std::vector<ModeCase> modes = {
      {"model = \"m\"\n[", M::File},  // never mentioned: not even parsed
      {"# cli_auth_credentials_store = \"keyring\"\nmodel = \"m\"\n", M::File},
      {"cli_auth_credentials_store = \"keyring\"\n[", M::Unrecognized},
      {"cli_auth_credentials_store = 1\n", M::File},
      {"[t]\ncli_auth_credentials_store = \"keyring\"\n", M::File},
      {"cli_auth_credentials_store = \"file\"\n", M::File},
      {"cli_auth_credentials_store = \"keyring\"\n", M::Keyring},
      {"cli_auth_credentials_store = \"auto\"\n", M::Auto},
      {"cli_auth_credentials_store = \"ephemeral\"\n", M::Ephemeral},
      {"cli_auth_credentials_store = \"Keyring\"\n", M::Unrecognized},
      {"cli_auth_credentials_store = \" file\"\n", M::Unrecognized},
  };
  for (const auto& c : modes) EXPECT_EQ(codex_config_auth_store_mode(c.config), c.mode) << c.config;
}

TEST_F(CodexFilesTest, StateDatabasePaths) {
  const fs::path home = home_.path();
  const fs::path codex = home / ".codex";
  const fs::path db = codex / "state_5.sqlite";
  home_.set_env("CODEX_SQLITE_HOME", " /var/codex-env ");
  struct Case {
    std::string config;
    std::vector<fs::path> paths;
  };
  const std::vector<Case> cases = {
      // "sqlite_home" wins over the variable.
      {"sqlite_home = \"~/state\"\n", {db, home / "state" / "state_5.sqlite"}},
      {"sqlite_home = \"~\"\n", {db, home / "state_5.sqlite"}},
      {"sqlite_home = \"~\\\\win\"\n", {db, home / "win" / "state_5.sqlite"}},
      {"sqlite_home = \" " + codex.string() + " \"\n", {db}},
      {"sqlite_home = \"rel/dir\"\n", {db, fs::path("rel/dir/state_5.sqlite")}},
      {"sqlite_home = \"~user/x\"\n", {db, fs::path("~user/x/state_5.sqlite")}},
      // A blank or mistyped key, or a text that does not parse, falls back to the variable.
      {"sqlite_home = \"  \"\n", {db, fs::path("/var/codex-env/state_5.sqlite")}},
      {"sqlite_home = 3\n", {db, fs::path("/var/codex-env/state_5.sqlite")}},
      {"sqlite_home = \"~/x\"\n[", {db, fs::path("/var/codex-env/state_5.sqlite")}},
      {"", {db, fs::path("/var/codex-env/state_5.sqlite")}},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_state_db::codex_state_db_paths(codex, c.config), c.paths) << c.config;

  home_.set_env("CODEX_SQLITE_HOME", "   ");
  EXPECT_EQ(codex_state_db::codex_state_db_paths(codex, ""), std::vector<fs::path>{db});
  home_.set_env("CODEX_SQLITE_HOME", "~/.codex");
  EXPECT_EQ(codex_state_db::codex_state_db_paths(codex, ""), std::vector<fs::path>{db});
  home_.unset_env("CODEX_SQLITE_HOME");
  EXPECT_EQ(codex_state_db::codex_state_db_paths(codex, "model = \"m\""), std::vector<fs::path>{db});
}

}  // namespace
}  // namespace vevodaz::codex_config
