/*
 * Runs one table of JSON specs through both validation functions. Each row gives the expected
 * error text and the expected transport name, which is checked for refused specs as well.
 */
#include "engine/mcp/validation.h"

#include <gtest/gtest.h>

#include <ostream>

#include <boost/json/parse.hpp>
#include <string>

namespace vevodaz::mcp::validation {
namespace {

// `spec` is JSON text that must parse, even in rows whose definition is invalid.
struct SpecCase {
  std::string spec;
  std::string error;      // display text; empty when the server definition is valid
  std::string transport;  // what spec_transport_type names it
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter in place
// of its raw bytes.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << (c.error.empty() ? "valid " : "invalid ") << c.transport; }

class ServerSpecTest : public ::testing::TestWithParam<SpecCase> {};

TEST_P(ServerSpecTest, ValidatesAndNamesTheTransport) {
  const SpecCase& c = GetParam();
  boost::json::value spec = boost::json::parse(c.spec);
  auto valid = validate_server_spec(spec);
  if (c.error.empty()) {
    // The streamed part is evaluated only on failure, so error() is not called on a valid result.
    EXPECT_TRUE(valid.has_value()) << c.spec << ": " << valid.error().to_string();
  } else {
    // Asserted, because the lines below call error(), which needs a failed result.
    ASSERT_FALSE(valid.has_value()) << c.spec;
    EXPECT_TRUE(valid.error().is<AppError::McpValidation>());
    EXPECT_EQ(valid.error().to_string(), c.error) << c.spec;
  }
  // Outside the branches, since naming never fails: "HTTP" is refused by validation but is still
  // returned unchanged.
  EXPECT_EQ(spec_transport_type(spec), c.transport) << c.spec;
}

const std::string kCommand = "MCP 校验失败: stdio 类型的 MCP 服务器缺少 command 字段";
const std::string kType = "MCP 校验失败: MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）";

INSTANTIATE_TEST_SUITE_P(
    Validation, ServerSpecTest,
    ::testing::Values(
        SpecCase{R"({"command": "npx"})", "", "stdio"},
        SpecCase{R"({"type": "http", "url": "https://mcp.example.com"})", "", "http"},
        SpecCase{R"({"type": "sse", "url": "https://mcp.example.com/sse"})", "", "sse"},
        SpecCase{R"({"type": "HTTP", "url": "https://x"})", kType, "HTTP"},
        SpecCase{R"({"type": "streamable-http", "url": "https://x"})", kType, "streamable-http"},
        SpecCase{R"({"type": 7, "command": "uvx"})", "", "stdio"},
        SpecCase{"{\"command\": \" \\t\\u3000\\n\"}", kCommand, "stdio"},
        SpecCase{R"({"type": "stdio", "url": "https://x"})", kCommand, "http"},
        SpecCase{R"({})", kCommand, "stdio"},
        SpecCase{R"({"command": 1, "url": ""})", kCommand, "stdio"},
        SpecCase{R"({"type": "http"})", "MCP 校验失败: http 类型的 MCP 服务器缺少 url 字段", "http"},
        SpecCase{R"({"type": "sse", "url": " "})", "MCP 校验失败: sse 类型的 MCP 服务器缺少 url 字段", "sse"},
        SpecCase{R"({"type": "stdio", "command": "x", "url": "y", "extra": {"k": 1}})", "", "stdio"},
        SpecCase{R"([1])", "MCP 校验失败: MCP 服务器连接定义必须为 JSON 对象", "stdio"},
        SpecCase{R"("npx")", "MCP 校验失败: MCP 服务器连接定义必须为 JSON 对象", "stdio"},
        SpecCase{R"(null)", "MCP 校验失败: MCP 服务器连接定义必须为 JSON 对象", "stdio"}));

}  // namespace
}  // namespace vevodaz::mcp::validation
