/*
 * Runs the service against a real database and real tool files under a temporary home directory. A
 * test inserts rows with enabled flags, syncs one or more tools and then reads the files back from
 * disk. Expected server maps are compared as compact JSON text, which makes the order of the
 * entries part of the check. The last test drives the whole list of tool kinds from the same rows,
 * first with both servers enabled and then with one turned off.
 */
#include "engine/services/mcp/mcp_service.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/services/claude_account/layout.h"
#include "engine/tools/hermes_config.h"
#include "engine/tools/opencode_config/document.h"
#include "engine/tools/pi_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::mcp {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Dereferences the result without a check, so it is meant for values that are known to serialize.
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class McpServiceTest : public testing::TempHomeTest {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use state_.db
  // without checking it.
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    state_.db = *db;
  }

  // One row; `flags` names the enabled columns ("enabled_codex = 1, ...").
  void add(std::string_view id, std::string_view name, std::string_view config, std::string_view columns = "",
           std::string_view values = "") {
    // The connection is held until the helper returns, so it is released before a test calls the
    // service on the same database.
    auto conn = database::lock_recovering(*state_.db);
    ASSERT_TRUE(conn.has_value());
    // Both extra fragments start with a comma because they follow fixed lists: ", enabled_claude"
    // and ", 1" give "server_config, enabled_claude" and a matching fourth value.
    auto sql = fmt::format("INSERT INTO mcp_servers (id, name, server_config{}) VALUES ('{}', '{}', '{}'{})", columns,
                           id, name, config, values);
    ASSERT_TRUE((*conn)->execute(sql).has_value()) << sql;
  }

  // Returns the "mcpServers" object as compact text. A missing or malformed file yields a marker
  // string, so the comparison fails with a readable message instead of dereferencing an empty
  // result.
  std::string servers_of(const fs::path& relative) {
    auto text = read_file(home_.path() / relative);
    if (!text) return "<no file>";
    auto root = formats::json::parse(*text);
    return root ? compact(root->at("mcpServers")) : "<bad json>";
  }

  AppState state_;
  McpService service_;
};

TEST_F(McpServiceTest, WritesEnabledServersInNameOrderAndRemovesDisabledOnes) {
  fs::create_directories(home_.path() / ".claude");
  // "mine" has no database row and must survive; "old" has a disabled row and must go.
  home_.write(".claude.json", R"({"mcpServers":{"old":{"command":"o"},"mine":{"command":"m"}}})");
  // Ids and names sort in opposite directions: zeta is named "b" and alpha "a", so alpha coming
  // first in the result proves the order is by name and not by id or insertion.
  add("zeta", "b", R"({"command":"z"})", ", enabled_claude", ", 1");
  add("alpha", "a", R"({"type":"http","url":"U"})", ", enabled_claude", ", 1");
  add("old", "c", R"({"command":"o"})", ", enabled_claude", ", 0");
  // This config does not decode; the sync still succeeds and "broken" appears neither in the file
  // nor as an error.
  add("broken", "d", "not json", ", enabled_claude", ", 1");
  ASSERT_TRUE(service_.sync_enabled_for_app(state_, AppType::Claude));
  EXPECT_EQ(servers_of(".claude.json"),
            R"({"mine":{"command":"m"},"alpha":{"type":"http","url":"U"},"zeta":{"command":"z"}})");
}

// A Claude Code change reaches each stored Claude account's own ".claude.json"; an account whose
// local id is not valid is left alone.
TEST_F(McpServiceTest, AClaudeChangeIsMirroredIntoEveryStoredAccount) {
  constexpr std::string_view kFirst = "0123456789abcdef0123456789abcdef";
  constexpr std::string_view kSecond = "ffffffffffffffffffffffffffffffff";
  fs::create_directories(home_.path() / ".claude");
  home_.write(".claude.json", R"({"mcpServers":{"mine":{"command":"m"}}})");
  home_.write(".vantrel/vevodaz/claude_accounts.json",
              fmt::format(R"({{"accounts":{{"a:o":{{"localId":"{}","addedAt":1}},"b:o":{{"localId":"{}","addedAt":1}},)"
                          R"("c:o":{{"localId":"bad","addedAt":1}}}}}})",
                          kFirst, kSecond));
  const fs::path engine = config::get_app_config_dir();
  // The directory of the invalid id is created too, so the missing file checked at the end is due
  // to the id and not to an absent directory.
  for (std::string_view id : {kFirst, kSecond, std::string_view("bad")}) {
    fs::create_directories(claude_account::layout::config_dir(engine, id));
  }
  // Each account has a file of its own from its sign-in: its other keys stay.
  const fs::path first = claude_account::layout::config_dir(engine, kFirst) / ".claude.json";
  const fs::path second = claude_account::layout::config_dir(engine, kSecond) / ".claude.json";
  home_.write(fs::relative(first, home_.path()), R"({"oauthAccount":{"emailAddress":"a@example.com"}})");
  home_.write(fs::relative(second, home_.path()), R"({"oauthAccount":{"emailAddress":"b@example.com"}})");

  add("alpha", "a", R"({"type":"http","url":"U"})", ", enabled_claude", ", 1");
  ASSERT_TRUE(service_.sync_enabled_for_app(state_, AppType::Claude));

  // The accounts started without any servers, so finding "mine" there shows that the mirror
  // carries the user's own entries along with the database's.
  const std::string expected = R"({"mine":{"command":"m"},"alpha":{"type":"http","url":"U"}})";
  EXPECT_EQ(servers_of(".claude.json"), expected);
  for (std::string_view id : {kFirst, kSecond}) {
    EXPECT_EQ(servers_of(fs::relative(claude_account::layout::config_dir(engine, id) / ".claude.json", home_.path())),
              expected)
        << id;
  }
  // The mirror must merge into the account's file: a plain copy of the main file would lose the
  // sign-in data.
  auto second_root = formats::json::parse(read_file(second).value_or(""));
  ASSERT_TRUE(second_root.has_value());
  EXPECT_EQ(compact(second_root->at("oauthAccount")), R"({"emailAddress":"b@example.com"})");
  EXPECT_FALSE(fs::exists(claude_account::layout::config_dir(engine, "bad") / ".claude.json"));
}

TEST_F(McpServiceTest, ToolsThatKeepEntriesAndToolsWithoutMcp) {
  for (AppType app : {AppType::ClaudeDesktop, AppType::OpenClaw}) {
    // The enum value goes into the id so that the two rows do not share one.
    add(fmt::format("s{}", static_cast<int>(app)), "n", R"({"command":"c"})");
    EXPECT_TRUE(service_.sync_enabled_for_app(state_, app));
  }
  // No row enabled for a tool that keeps entries: its file is not even looked at.
  fs::create_directories(home_.path() / ".claude");
  EXPECT_TRUE(service_.sync_enabled_for_app(state_, AppType::Pi));
  EXPECT_TRUE(service_.sync_enabled_for_app(state_, AppType::Mcode));
}

TEST_F(McpServiceTest, FailuresAreGroupedByTextAndTheOthersStillWritten) {
  fs::create_directories(home_.path() / ".gemini");
  fs::create_directories(home_.path() / ".codex");
  // Codex: a file that does not parse fails every enabled server with one text.
  home_.write(".codex/config.toml", "x = [");
  // Row a is enabled for both tools, b for Codex alone and c for Gemini alone, so each sync below
  // mixes writes with a removal.
  add("a", "a", R"({"command":"x"})", ", enabled_codex, enabled_gemini", ", 1, 1");
  add("b", "b", R"({"command":"y"})", ", enabled_codex, enabled_gemini", ", 1, 0");
  add("c", "c", R"("not an object")", ", enabled_gemini", ", 1");
  auto codex = service_.sync_enabled_for_app(state_, AppType::Codex);
  ASSERT_FALSE(codex);
  // c is disabled for Codex, and a removal from an unparsable file succeeds without touching it,
  // so the group names a and b alone. A prefix is compared because the parser's own detail
  // follows.
  EXPECT_TRUE(codex.error().to_string().starts_with("部分 MCP 服务器同步到 codex 失败: a, b: MCP 校验失败: 解析 config.toml 失败: "))
      << codex.error().to_string();
  EXPECT_EQ(read_file(home_.path() / ".codex/config.toml").value_or(""), "x = [");
  // Gemini: c's spec is refused; a is written, b (disabled) is taken out.
  home_.write(".gemini/settings.json", R"({"mcpServers":{"b":{"command":"y"}}})");
  auto gemini = service_.sync_enabled_for_app(state_, AppType::Gemini);
  ASSERT_FALSE(gemini);
  // The message carries the id, so this failure could not share a group with another server's.
  EXPECT_EQ(gemini.error().to_string(), "部分 MCP 服务器同步到 gemini 失败: c: MCP 校验失败: MCP 服务器 'c' 不是对象");
  EXPECT_EQ(servers_of(".gemini/settings.json"), R"({"a":{"command":"x","timeout":60000}})");
}

TEST_F(McpServiceTest, InstalledIntoTheStandardTable) {
  // Goes through the module table instead of the fixture's own object, which proves that the
  // registered service is the working one.
  install();
  fs::create_directories(home_.path() / ".codex");
  add("a", "a", R"({"command":"x"})", ", enabled_codex", ", 1");
  ASSERT_TRUE(tools::Modules::standard().mcp->sync_enabled_for_app(state_, AppType::Codex));
  EXPECT_EQ(read_file(home_.path() / ".codex/config.toml").value_or(""), "[mcp_servers.a]\ncommand = \"x\"\n");
}

// The files under the home whose text holds `needle`.
std::set<fs::path> files_holding(const fs::path& home, std::string_view needle) {
  std::set<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    // A plain substring search works for whatever format a tool uses; a file that cannot be read
    // counts as not holding the text.
    if (read_file(entry.path()).value_or("").find(needle) != std::string::npos) out.insert(entry.path());
  }
  return out;
}

// Every tool kind against one database: the enabled server reaches each tool's MCP file, a server
// turned off leaves the six tools that remove and stays in the others, and Claude Desktop and
// OpenClaw get nothing.
TEST_F(McpServiceTest, EveryToolKindFromOneDatabase) {
  // Several writers do nothing while their tool's directory is absent, so the directories must
  // exist before the first sync.
  for (const fs::path& dir : {home_.path() / ".claude", home_.path() / ".gemini", home_.path() / ".codex",
                              home_.path() / ".grok", hermes_config::get_hermes_dir(),
                              opencode_config::get_opencode_dir(), *pi_config::get_pi_agent_dir()}) {
    fs::create_directories(dir);
  }
  std::string columns;
  std::string ones;
  for (AppType app : kAllAppTypes) {
    // A tool kind without an enabled column is passed over; columns and ones grow together, which
    // keeps the column and value lists of the INSERT equally long.
    if (auto column = database::mcp_enabled_column(app)) {
      columns += fmt::format(", {}", *column);
      ones += ", 1";
    }
  }
  // One server is started by command and the other reached by URL, so both kinds pass through the
  // writers.
  add("srv-on", "a", R"({"command":"npx","args":["-y","pkg"]})", columns, ones);
  add("srv-off", "b", R"({"type":"http","url":"http://127.0.0.1:9/mcp"})", columns, ones);

  std::map<AppType, std::set<fs::path>> files;
  for (AppType app : kAllAppTypes) {
    // Files that already held the id, such as those of tools synced earlier in the loop, are
    // subtracted, which leaves the files this tool's sync newly wrote it into.
    const auto before = files_holding(home_.path(), "srv-on");
    auto synced = service_.sync_enabled_for_app(state_, app);
    ASSERT_TRUE(synced) << as_str(app) << ": " << synced.error().to_string();
    std::set<fs::path> written;
    for (const fs::path& p : files_holding(home_.path(), "srv-on")) {
      if (!before.contains(p)) written.insert(p);
    }
    const bool projected = app != AppType::ClaudeDesktop && app != AppType::OpenClaw;
    EXPECT_EQ(!written.empty(), projected) << as_str(app);
    files[app] = written;
  }

  {
    // The block ends the hold on the connection before the syncs below read the same database.
    auto conn = database::lock_recovering(*state_.db);
    ASSERT_TRUE(conn.has_value());
    std::string zeros;
    for (AppType app : kAllAppTypes) {
      // The separator is empty for the first column, giving "x = 0, y = 0" without a leading comma
      // after SET.
      if (auto column = database::mcp_enabled_column(app)) zeros += fmt::format("{}{} = 0", zeros.empty() ? "" : ", ", *column);
    }
    ASSERT_TRUE((*conn)->execute(fmt::format("UPDATE mcp_servers SET {} WHERE id = 'srv-off'", zeros)).has_value());
  }
  // Written out by hand as a check on the service's own list; a tool that starts or stops removing
  // has to be changed in both places.
  const std::set<AppType> removing = {AppType::Claude,    AppType::Codex,    AppType::Gemini,
                                      AppType::GrokBuild, AppType::OpenCode, AppType::Hermes};
  for (AppType app : kAllAppTypes) {
    auto synced = service_.sync_enabled_for_app(state_, app);
    ASSERT_TRUE(synced) << as_str(app) << ": " << synced.error().to_string();
    for (const fs::path& p : files[app]) {
      const std::string text = read_file(p).value_or("");
      EXPECT_NE(text.find("srv-on"), std::string::npos) << as_str(app) << " " << p;
      // Compares two truth values: the id must be present exactly when the tool is not in the
      // removing set.
      EXPECT_EQ(text.find("srv-off") != std::string::npos, !removing.contains(app)) << as_str(app) << " " << p;
    }
  }
}

}  // namespace
}  // namespace vevodaz::services::mcp
