#include "engine/services/mcp/codex_mcp.h"

#include <cstdint>
#include <filesystem>
#include <array>
#include <span>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/mcp/json_file.h"
#include "engine/mcp/validation.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/grok_config.h"

namespace vevodaz::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using formats::tomldoc::Document;
using formats::tomldoc::Item;

auto logger() { return log::get("mcp"); }

bool directory_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// A number as TOML holds it: integers that fit int64 as integers, the rest as floats.
Item number_item(const json::value& v) {
  if (v.is_int64()) return Item::integer(v.get_int64());
  if (v.is_uint64()) {
    const std::uint64_t n = v.get_uint64();
    return n < kTwoTo63 ? Item::integer(static_cast<std::int64_t>(n)) : Item::floating(static_cast<double>(n));
  }
  return Item::floating(v.get_double());
}

std::optional<Item> array_element(const json::value& v) {
  if (v.is_string()) return Item::string(std::string(v.get_string()));
  if (v.is_bool()) return Item::boolean(v.get_bool());
  if (v.is_int64() || v.is_double()) return number_item(v);
  if (v.is_uint64() && v.get_uint64() < kTwoTo63) return number_item(v);
  return std::nullopt;
}

// One extra key of the server definition as a TOML value; nothing (logged) when TOML cannot hold it.
std::optional<Item> extra_item(std::string_view key, const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_:
      return Item::boolean(v.get_bool());
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return number_item(v);
    case json::kind::string:
      return Item::string(std::string(v.get_string()));
    case json::kind::array: {
      std::vector<Item> elements;
      for (const json::value& element : v.get_array()) {
        auto item = array_element(element);
        if (!item) break;
        elements.push_back(std::move(*item));
      }
      if (elements.empty() || elements.size() != v.get_array().size()) {
        logger()->warn("跳过字段 '{}': 不支持的数组类型（混合类型或嵌套结构）", key);
        return std::nullopt;
      }
      return Item::array(std::move(elements));
    }
    case json::kind::object: {
      const json::object& object = v.get_object();
      Item table = Item::inline_table();
      for (const auto& member : object) {
        if (!member.value().is_string()) {
          table = Item::inline_table();
          break;
        }
        table.set(std::string(member.key()), Item::string(std::string(member.value().get_string())));
      }
      if (object.empty() || table.size() != object.size()) {
        logger()->warn("跳过字段 '{}': 对象值包含非字符串类型，建议使用子表语法", key);
        return std::nullopt;
      }
      return table;
    }
    case json::kind::null:
      logger()->debug("跳过字段 '{}': TOML 不支持 null 值", key);
      return std::nullopt;
  }
  return std::nullopt;
}

// The string members of `object`'s `key` as a sub-table; nothing when there are none.
std::optional<Item> string_table(const json::object* object, std::string_view key) {
  if (!object) return std::nullopt;
  const json::value* member = object->if_contains(key);
  if (!member || !member->is_object()) return std::nullopt;
  Item table = Item::table();
  for (const auto& entry : member->get_object()) {
    if (entry.value().is_string()) table.set(std::string(entry.key()), Item::string(std::string(entry.value().get_string())));
  }
  if (table.size() == 0) return std::nullopt;
  return table;
}

bool is_one_of(std::string_view key, std::span<const std::string_view> keys) {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 21> kKnownExtras = {
    "debug",       "shell",        "timeout",          "timeout_ms",         "read_timeout",      "connection_timeout",
    "startup_timeout_sec", "startup_timeout_ms", "max_restart_count", "max_retry_attempts", "cache_tools_list",
    "disabled",    "encoding",     "log_level",        "working_dir",        "retry_count",       "retry_delay",
    "restart_on_exit", "verify_ssl", "insecure",       "proxy"};

// A "config.toml" as read: whether it was there, and its document.
struct TomlFile {
  bool existed = false;
  Document doc;
};

Result<std::optional<TomlFile>> read_toml(const fs::path& path, bool blank_is_empty,
                                          std::optional<std::string>* parse_error) {
  VZ_TRY(auto text, json_file::read_text(path));
  TomlFile file;
  if (!text) return file;
  file.existed = true;
  if (blank_is_empty && text->find_first_not_of(" \t\r\n") == std::string::npos) return file;
  auto doc = Document::parse(*text);
  if (!doc) {
    *parse_error = doc.error().message;
    return std::optional<TomlFile>();
  }
  file.doc = std::move(*doc);
  return file;
}

Result<void> write_toml(const fs::path& path, const TomlFile& file) {
  return json_file::write_bytes(path, file.doc.render(), json_file::Mode::kKeepExisting, file.existed);
}

AppError edit_failed(const formats::tomldoc::EditError& error) { return AppError::config(error.message); }

// Puts `table` under "mcp_servers"."id", making "mcp_servers" a table first when it is something
// else (`not_table_warning` logged).
Result<void> put_server(Document& doc, std::string_view id, Item table, std::string_view not_table_warning) {
  if (const Item* servers = doc.get({"mcp_servers"}); servers && !servers->is_table_like()) {
    logger()->warn("{}", not_table_warning);
    if (auto removed = doc.remove({"mcp_servers"}); !removed) return std::unexpected(edit_failed(removed.error()));
  }
  if (auto set = doc.set({"mcp_servers", std::string(id)}, std::move(table)); !set) {
    return std::unexpected(edit_failed(set.error()));
  }
  return {};
}

// Takes "mcp_servers"."id" out; a "mcp_servers" of another kind is logged and left.
Result<void> drop_server(Document& doc, std::string_view id, const std::string& not_table_warning) {
  const Item* servers = doc.get({"mcp_servers"});
  if (servers && servers->is_table_like()) {
    if (auto removed = doc.remove({"mcp_servers", std::string(id)}); !removed) {
      return std::unexpected(edit_failed(removed.error()));
    }
  } else if (servers) {
    logger()->warn("{}", not_table_warning);
  }
  return {};
}

fs::path codex_path() { return codex_config::get_codex_config_dir() / "config.toml"; }

}  // namespace

namespace codex {

bool should_sync_codex_mcp() { return directory_present(codex_config::get_codex_config_dir()); }

Item json_server_to_toml_table(const json::value& spec) {
  const std::string transport = validation::spec_transport_type(spec);
  const json::object* object = spec.if_object();
  Item table = Item::table();
  static constexpr std::array<std::string_view, 1> kOtherOwned = {"type"};
  static constexpr std::array<std::string_view, 12> kStdioOwned = {
      "type", "command", "args", "env", "cwd", "url", "headers", "http_headers", "env_http_headers",
      "http_headers_helper", "bearer_token_env_var", "oauth_resource"};
  static constexpr std::array<std::string_view, 9> kRemoteOwned = {
      "type", "url", "headers", "http_headers", "command", "args", "env", "env_vars", "cwd"};
  std::span<const std::string_view> not_extras = kOtherOwned;
  auto string_of = [&](std::string_view key) -> std::string {
    const json::value* v = object ? object->if_contains(key) : nullptr;
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::optional<Item> sub_table;
  std::string sub_table_key;
  if (transport == "stdio") {
    not_extras = kStdioOwned;
    table.set("command", Item::string(string_of("command")));
    if (const json::value* args = object ? object->if_contains("args") : nullptr; args && args->is_array()) {
      std::vector<Item> strings;
      for (const json::value& a : args->get_array()) {
        if (a.is_string()) strings.push_back(Item::string(std::string(a.get_string())));
      }
      if (!strings.empty()) table.set("args", Item::array(std::move(strings)));
    }
    if (const json::value* cwd = object ? object->if_contains("cwd") : nullptr;
        cwd && cwd->is_string() && !trim_unicode_whitespace(cwd->get_string()).empty()) {
      table.set("cwd", Item::string(std::string(cwd->get_string())));
    }
    sub_table = string_table(object, "env");
    sub_table_key = "env";
  } else if (transport == "http" || transport == "sse") {
    not_extras = kRemoteOwned;
    table.set("url", Item::string(string_of("url")));
    sub_table = string_table(object, "headers");
    sub_table_key = "http_headers";
  }
  if (object) {
    for (const auto& member : *object) {
      const std::string_view key = member.key();
      if (is_one_of(key, not_extras)) continue;
      auto item = extra_item(key, member.value());
      if (!item) continue;
      if (is_one_of(key, kKnownExtras)) {
        logger()->debug("已转换扩展字段 '{}'（值已省略）", key);
      } else {
        logger()->debug("已转换自定义字段 '{}'（值已省略）", key);
      }
      table.set(std::string(key), std::move(*item));
    }
  }
  if (sub_table) table.set(sub_table_key, std::move(*sub_table));
  return table;
}

Result<void> sync_single_server_to_codex(std::string_view id, const json::value& spec) {
  if (!should_sync_codex_mcp()) return {};
  const fs::path path = codex_path();
  std::optional<std::string> parse_error;
  VZ_TRY(auto file, read_toml(path, false, &parse_error));
  if (!file) return std::unexpected(AppError::mcp_validation(fmt::format("解析 config.toml 失败: {}", *parse_error)));
  Document& doc = file->doc;
  if (const Item* legacy = doc.get({"mcp"}); legacy && legacy->is_table_like() && legacy->contains("servers")) {
    logger()->warn("检测到错误的 MCP 格式 [mcp.servers]，正在清理并迁移到 [mcp_servers]");
    if (auto removed = doc.remove({"mcp", "servers"}); !removed) return std::unexpected(edit_failed(removed.error()));
  }
  Item table = json_server_to_toml_table(spec);
  table.remove("timeout");
  table.remove("autoApprove");
  VZ_TRY_VOID(put_server(doc, id, std::move(table), "config.toml 的 mcp_servers 不是表，已重置为空表"));
  return write_toml(path, *file);
}

Result<void> remove_server_from_codex(std::string_view id) {
  if (!should_sync_codex_mcp()) return {};
  const fs::path path = codex_path();
  std::optional<std::string> parse_error;
  VZ_TRY(auto file, read_toml(path, false, &parse_error));
  if (!file) {
    logger()->warn("解析 Codex config.toml 失败: {}，跳过删除操作", *parse_error);
    return {};
  }
  if (!file->existed) return {};
  Document& doc = file->doc;
  VZ_TRY_VOID(drop_server(doc, id, fmt::format("config.toml 的 mcp_servers 不是表，无法删除服务器 '{}'", id)));
  if (const Item* legacy = doc.get({"mcp", "servers"}); legacy && legacy->is_table_like() && legacy->contains(id)) {
    if (auto removed = doc.remove({"mcp", "servers", std::string(id)}); !removed) {
      return std::unexpected(edit_failed(removed.error()));
    }
    logger()->warn("从错误的 MCP 格式 [mcp.servers] 中清理了服务器 '{}'", id);
  }
  return write_toml(path, *file);
}

}  // namespace codex

namespace grokbuild {

bool should_sync_grokbuild_mcp() { return directory_present(grok_config::get_grok_config_dir()); }

Result<void> sync_single_server_to_grokbuild(std::string_view id, const json::value& spec) {
  if (!should_sync_grokbuild_mcp()) return {};
  const fs::path path = grok_config::get_grok_config_path();
  std::optional<std::string> parse_error;
  VZ_TRY(auto file, read_toml(path, true, &parse_error));
  if (!file) {
    return std::unexpected(AppError::mcp_validation(fmt::format("解析 Grok Build config.toml 失败: {}", *parse_error)));
  }
  Item table = codex::json_server_to_toml_table(spec);
  table.remove("type");
  if (const Item* headers = table.get("http_headers")) {
    Item moved = *headers;
    table.remove("http_headers");
    table.set("headers", std::move(moved));
  }
  VZ_TRY_VOID(put_server(file->doc, id, std::move(table), "Grok Build config.toml 的 mcp_servers 不是表，已重置为空表"));
  return write_toml(path, *file);
}

Result<void> remove_server_from_grokbuild(std::string_view id) {
  if (!should_sync_grokbuild_mcp()) return {};
  const fs::path path = grok_config::get_grok_config_path();
  std::optional<std::string> parse_error;
  VZ_TRY(auto file, read_toml(path, false, &parse_error));
  if (!file) {
    logger()->warn("解析 Grok Build config.toml 失败: {}，跳过删除操作", *parse_error);
    return {};
  }
  if (!file->existed) return {};
  VZ_TRY_VOID(drop_server(file->doc, id,
                          fmt::format("Grok Build config.toml 的 mcp_servers 不是表，无法删除服务器 '{}'", id)));
  return write_toml(path, *file);
}

}  // namespace grokbuild
}  // namespace vevodaz::mcp
