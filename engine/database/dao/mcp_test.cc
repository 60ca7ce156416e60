#include "engine/database/dao/mcp_server.h"

#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::database {
namespace {

using test::must;

class McpRowsTest : public test::DaoTest {
 protected:
  void add(std::string_view id, std::string_view name, std::string_view config = "'{\"command\":\"x\"}'",
           std::string_view tags = "'[]'", std::string_view extra_cols = "", std::string_view extra_vals = "") {
    sql(fmt::format("INSERT INTO mcp_servers (id, name, server_config, tags{}) VALUES ('{}', '{}', {}, {}{})",
                    extra_cols, id, name, config, tags, extra_vals));
  }
  std::vector<std::string> ids(const Rows<McpServer>& r) {
    std::vector<std::string> out;
    for (const auto& [id, s] : r.rows) out.push_back(id);
    return out;
  }
};

TEST_F(McpRowsTest, EmptyTable) {
  auto rows = must(db().get_mcp_server_rows());
  EXPECT_TRUE(rows.rows.empty() && rows.unreadable.empty());
  for (AppType app : kAllAppTypes) EXPECT_TRUE(must(db().mcp_server_ids_enabled_for(app)).empty()) << as_str(app);
}

TEST_F(McpRowsTest, RowsDecodeInNameOrderAndFlagsMapToTools) {
  add("s2", "a", "'{\"command\":\"npx\",\"args\":[\"-y\"]}'", "'[\"files\",\"web\"]'",
      ", description, homepage, docs, enabled_codex, enabled_workbuddy, enabled_claude",
      ", 'desc', 'https://h', NULL, 2, 1, 0");
  add("s1", "a");
  add("s0", "B");
  auto rows = must(db().get_mcp_server_rows());
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"s0", "s1", "s2"}));
  const McpServer& s2 = *rows.rows.find("s2");
  McpServer expected{
      .id = "s2",
      .name = "a",
      .server = *formats::json::parse(R"({"command":"npx","args":["-y"]})"),
      .description = "desc",
      .homepage = "https://h",
      .docs = std::nullopt,
      .tags = {"files", "web"},
      .apps = McpApps{.codex = true, .workbuddy = true},
  };
  EXPECT_EQ(s2, expected);
  EXPECT_TRUE(s2.apps.is_enabled_for(AppType::Codex));
  EXPECT_FALSE(s2.apps.is_enabled_for(AppType::ClaudeDesktop));
  EXPECT_EQ(must(db().mcp_server_ids_enabled_for(AppType::Codex)), (std::vector<std::string>{"s2"}));
  EXPECT_EQ(must(db().mcp_server_ids_enabled_for(AppType::WorkBuddy)), (std::vector<std::string>{"s2"}));
  EXPECT_TRUE(must(db().mcp_server_ids_enabled_for(AppType::Claude)).empty());

  // Every tool with a column reaches exactly its own column.
  for (AppType app : kAllAppTypes) {
    auto column = mcp_enabled_column(app);
    if (!column) continue;
    sql(fmt::format("UPDATE mcp_servers SET enabled_claude = 0, enabled_codex = 0, enabled_workbuddy = 0; "
                    "UPDATE mcp_servers SET {} = 1 WHERE id = 's1'",
                    *column));
    EXPECT_EQ(must(db().mcp_server_ids_enabled_for(app)), (std::vector<std::string>{"s1"})) << as_str(app);
    auto listed = must(db().get_mcp_server_rows());
    int enabled_tools = 0;
    for (AppType other : kAllAppTypes) enabled_tools += listed.rows.find("s1")->apps.is_enabled_for(other);
    EXPECT_EQ(enabled_tools, 1) << as_str(app);
    EXPECT_TRUE(listed.rows.find("s1")->apps.is_enabled_for(app)) << as_str(app);
    sql(fmt::format("UPDATE mcp_servers SET {} = 0", *column));
  }
}

TEST_F(McpRowsTest, UndecodableRowsAreSetAside) {
  struct Case {
    std::string id, config, tags, reason_prefix;
  };
  const std::vector<Case> cases = {
      {"bad_config", "'not json'", "'[]'", "MCP 服务器 bad_config 的 server_config 无法解析，已保持原样未改动: "},
      {"object_tags", "'{}'", "'{}'", "MCP 服务器 object_tags 的 tags 无法解析，已保持原样未改动: "},
      {"number_tags", "'{}'", "'[1]'", "MCP 服务器 number_tags 的 tags 无法解析"},
      {"both_bad", "'{'", "'x'", "MCP 服务器 both_bad 的 server_config"},
  };
  for (const auto& c : cases) add(c.id, "n " + c.id, c.config, c.tags, ", enabled_gemini", ", 1");
  add("fine", "fine");
  auto rows = must(db().get_mcp_server_rows());
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"fine"}));
  ASSERT_EQ(rows.unreadable.size(), cases.size());
  for (const auto& c : cases) {
    auto it = std::find_if(rows.unreadable.begin(), rows.unreadable.end(),
                           [&](const UnreadableEntry& e) { return e.id == c.id; });
    ASSERT_NE(it, rows.unreadable.end()) << c.id;
    EXPECT_EQ(it->name, "n " + c.id);
    EXPECT_EQ(it->reason.rfind(c.reason_prefix, 0), 0u) << it->reason;
  }
  // The id list does not decode the JSON columns.
  EXPECT_EQ(must(db().mcp_server_ids_enabled_for(AppType::Gemini)).size(), cases.size());

  sql("UPDATE mcp_servers SET enabled_omp = 'yes' WHERE id = 'fine'");
  auto failed = db().get_mcp_server_rows();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<AppError::Database>());
}

TEST_F(McpRowsTest, ToolsWithoutColumnNeverTouchTheDatabase) {
  sql("DROP TABLE mcp_servers");
  EXPECT_TRUE(must(db().mcp_server_ids_enabled_for(AppType::ClaudeDesktop)).empty());
  EXPECT_TRUE(must(db().mcp_server_ids_enabled_for(AppType::OpenClaw)).empty());
  EXPECT_FALSE(db().mcp_server_ids_enabled_for(AppType::Claude).has_value());
}

}  // namespace
}  // namespace vevodaz::database
