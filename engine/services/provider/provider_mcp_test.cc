// A provider switch through the provider service brings the tool's MCP file in line with the
// stored servers, through the real MCP sync.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/services/mcp/mcp_service.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

// Seeds a temporary home and database with MCP servers, runs a real provider switch and reads the
// resulting files back. The fixture adds a real MCP service to the modules the base class sets up,
// so the switch reaches the sync code. Rows go in by raw SQL before the switch, and the outcome is
// judged from .claude.json on disk.
class ProviderMcpTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    modules_.mcp = std::make_shared<services::mcp::McpService>();
    install();
  }

  void add_server(std::string_view id, std::string_view config, bool enabled_for_claude) {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    // The values are pasted between single quotes unescaped, so an id or config containing a
    // single quote would break the statement.
    auto sql = fmt::format("INSERT INTO mcp_servers (id, name, server_config, enabled_claude) VALUES ('{}', '{}', '{}', {})",
                           id, id, config, enabled_for_claude ? 1 : 0);
    ASSERT_TRUE((*conn)->execute(sql).has_value()) << sql;
  }

  std::string claude_servers() const {
    auto text = read_file(home_.path() / ".claude.json");
    // Placeholders instead of assertions let a failed comparison show which stage was missing;
    // unparsable text and a non-object root also give "<no servers>".
    if (!text) return "<no file>";
    auto root = formats::json::parse(*text);
    if (!root || !root->is_object() || !root->as_object().contains("mcpServers")) return "<no servers>";
    return *formats::json::write_compact(root->at("mcpServers"));
  }
};

TEST_F(ProviderMcpTest, AClaudeCodeSwitchProjectsTheEnabledServersIntoItsMcpFile) {
  fs::create_directories(home_.path() / ".claude");
  home_.write(".claude.json", R"({"numStartups":3,"mcpServers":{"mine":{"command":"m"},"gone":{"command":"g"}}})");
  add_server("docs", R"({"type":"http","url":"http://127.0.0.1:9/mcp"})", true);
  // This server has a row but is disabled, so the switch must drop its existing entry; "mine" has
  // no row and must survive.
  add_server("gone", R"({"command":"g"})", false);
  save(AppType::Claude, make_provider("p1", R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_AUTH_TOKEN":"k"}})"));

  auto switched = ProviderService::switch_provider(state_, AppType::Claude, "p1");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();

  // The comparison is on compact text, so order counts: the kept "mine" comes first, then the
  // added "docs".
  EXPECT_EQ(claude_servers(), R"({"mine":{"command":"m"},"docs":{"type":"http","url":"http://127.0.0.1:9/mcp"}})");
  const std::string text = read_file(home_.path() / ".claude.json").value_or("");
  EXPECT_NE(text.find(R"("numStartups":3)"), std::string::npos) << text;  // the rest of the state stays
  EXPECT_NE(read_file(home_.path() / ".claude/settings.json").value_or("").find("https://relay.example"),
            std::string::npos);
}

}  // namespace
}  // namespace vevodaz::services::provider::test
