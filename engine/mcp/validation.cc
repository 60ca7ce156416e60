/*
 * Checks a server definition and names its transport. Both functions read the fields through the
 * same two helpers, which treat a value of the wrong kind as absent. They can still disagree,
 * because validation goes by the stated type while naming may fall back on the fields.
 */
#include "engine/mcp/validation.h"

#include "engine/core/unicode_text.h"

namespace vevodaz::mcp::validation {
namespace {

// A non-string counts as missing, so {"command": 1} has no command.
bool non_blank_string(const boost::json::value& spec, std::string_view key) {
  const boost::json::object* obj = spec.if_object();
  const boost::json::value* v = obj != nullptr ? obj->if_contains(key) : nullptr;
  return v != nullptr && v->is_string() && !trim_unicode_whitespace(std::string_view(v->get_string())).empty();
}

const boost::json::string* type_of(const boost::json::value& spec) {
  const boost::json::object* obj = spec.if_object();
  const boost::json::value* v = obj != nullptr ? obj->if_contains("type") : nullptr;
  return v != nullptr ? v->if_string() : nullptr;
}

}  // namespace

std::string spec_transport_type(const boost::json::value& spec) {
  if (const boost::json::string* type = type_of(spec); type != nullptr && *type != "stdio") return std::string(*type);
  if (non_blank_string(spec, "command")) return "stdio";
  if (non_blank_string(spec, "url")) return "http";
  return "stdio";
}

Result<void> validate_server_spec(const boost::json::value& spec) {
  if (!spec.is_object()) return std::unexpected(AppError::mcp_validation("MCP 服务器连接定义必须为 JSON 对象"));
  // Stays in force when type_of finds no string, so {"type": 7, "command": "uvx"} passes as stdio.
  std::string_view type = "stdio";
  if (const boost::json::string* t = type_of(spec)) {
    type = *t;
    if (type != "stdio" && type != "http" && type != "sse") {
      return std::unexpected(
          AppError::mcp_validation("MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"));
    }
  }
  if (type == "stdio" && !non_blank_string(spec, "command")) {
    return std::unexpected(AppError::mcp_validation("stdio 类型的 MCP 服务器缺少 command 字段"));
  }
  if (type == "http" && !non_blank_string(spec, "url")) {
    return std::unexpected(AppError::mcp_validation("http 类型的 MCP 服务器缺少 url 字段"));
  }
  if (type == "sse" && !non_blank_string(spec, "url")) {
    return std::unexpected(AppError::mcp_validation("sse 类型的 MCP 服务器缺少 url 字段"));
  }
  return {};
}

}  // namespace vevodaz::mcp::validation
