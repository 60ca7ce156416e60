#include "engine/services/mcp/claude_mcp.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/mcp/json_file.h"
#include "engine/services/claude_account/cc_lock.h"
#include "engine/services/claude_account/snapshot/files.h"
#include "engine/settings/claude_paths.h"
#include "engine/tools/gemini_config.h"

namespace vevodaz::mcp {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Keys of the engine's server catalogue that no tool reads; dropped from every entry on a write.
constexpr auto kCatalogueKeys = {"enabled", "source", "id", "name", "description", "tags", "homepage", "docs"};

// True when `path` exists, or when it cannot be looked at for another reason than "not found".
bool present(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return fs::exists(status);
}

// The entry as the tool stores it: an object, a "server" object unwrapped, catalogue keys gone.
Result<json::object> normalized_entry(std::string_view id, const json::value& value) {
  const json::object* outer = value.if_object();
  if (!outer) return std::unexpected(AppError::mcp_validation(fmt::format("MCP 服务器 '{}' 不是对象", id)));
  json::object entry;
  if (const json::value* server = outer->if_contains("server")) {
    if (!server->is_object()) {
      return std::unexpected(AppError::mcp_validation(fmt::format("MCP 服务器 '{}' server 字段不是对象", id)));
    }
    entry = server->as_object();
  } else {
    entry = *outer;
  }
  for (std::string_view key : kCatalogueKeys) json_file::remove_member(entry, key);
  return entry;
}

// `object` with the member `from` renamed to `to` in its place; an existing `to` is dropped.
json::object renamed(const json::object& object, std::string_view from, std::string_view to) {
  json::object out;
  out.reserve(object.size());
  for (const auto& member : object) {
    if (member.key() == to) continue;
    out[member.key() == from ? to : std::string_view(member.key())] = member.value();
  }
  return out;
}

// One MCP file's shape: where it is, what its root error says, and how entries convert between
// the unified form and the file's own.
struct McpFile {
  fs::path path;
  std::string_view root_error;
  // How the tool reads the file.
  json_file::ReadRules rules;
  // From the unified form to the file's (the entries written).
  void (*to_file)(json::object& entry) = nullptr;
  // Entries other than the one written stay exactly as the file has them (they are still checked
  // to be objects); otherwise every entry is normalised on every write.
  bool keeps_other_entries = false;
  // Claude Code's lock directory "<file>.lock" is held around the read-modify-write.
  bool claude_lock = false;
};

// Reads the file, puts `spec` under `id` (or takes `id` out when there is none), converts every
// entry and writes the file back in place.
Result<void> edit(const McpFile& target, std::string_view id, const json::value* spec) {
  std::optional<services::claude_account::CcLock> lock;
  if (target.claude_lock) {
    fs::path lock_path = target.path;
    lock_path += ".lock";
    VZ_TRY(auto held, services::claude_account::CcLock::acquire(
                          lock_path, services::claude_account::snapshot::files::kProfileLock));
    lock.emplace(std::move(held));
  }
  VZ_TRY(json_file::File file, json_file::read(target.path, target.rules));

  json::object map;
  if (const json::object* existing = json_file::servers_if_object(file.value)) map = *existing;
  if (spec) {
    map[id] = *spec;
  } else {
    json_file::remove_member(map, id);
  }

  json::object servers;
  servers.reserve(map.size());
  for (const auto& member : map) {
    VZ_TRY(json::object entry, normalized_entry(member.key(), member.value()));
    if (target.keeps_other_entries && member.key() != id) {
      servers[member.key()] = member.value();
      continue;
    }
    if (target.to_file) target.to_file(entry);
    servers[member.key()] = std::move(entry);
  }
  if (!file.value.is_object()) return std::unexpected(AppError::config(std::string(target.root_error)));
  json::value wanted = file.value;
  wanted.as_object()["mcpServers"] = std::move(servers);
  return json_file::write(std::move(file), std::move(wanted), {.final_newline = false, .mode = json_file::Mode::kKeepExisting});
}

McpFile claude_file() {
  return {.path = config::get_claude_mcp_path(), .root_error = "~/.claude.json 根必须是对象", .claude_lock = true};
}

constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();

// A timeout number in milliseconds: truncated toward zero, 0 when negative, capped.
std::uint64_t to_ms(const json::value& number, std::uint64_t scale) {
  if (number.is_uint64() || (number.is_int64() && number.get_int64() >= 0)) {
    std::uint64_t n = number.is_uint64() ? number.get_uint64() : static_cast<std::uint64_t>(number.get_int64());
    return n > kMaxMs / scale ? kMaxMs : n * scale;
  }
  if (number.is_int64()) return 0;
  double ms = std::trunc(number.get_double() * static_cast<double>(scale));
  if (!(ms > 0)) return 0;
  if (ms >= 18446744073709551616.0) return kMaxMs;
  return static_cast<std::uint64_t>(ms);
}

// Takes the "_sec" key out and, when it is a number, answers from it alone; otherwise takes the
// "_ms" key out and answers from it, or the default.
std::uint64_t take_timeout(json::object& entry, std::string_view sec, std::string_view ms, std::uint64_t fallback) {
  if (auto it = entry.find(sec); it != entry.end()) {
    json::value value = it->value();
    entry.stable_erase(it);
    if (value.is_number()) return to_ms(value, 1000);
  }
  if (auto it = entry.find(ms); it != entry.end()) {
    json::value value = it->value();
    entry.stable_erase(it);
    if (value.is_number()) return to_ms(value, 1);
  }
  return fallback;
}

void gemini_to_file(json::object& entry) {
  if (const json::value* type = entry.if_contains("type");
      type && type->is_string() && type->get_string() == "http" && entry.contains("url")) {
    entry = renamed(entry, "url", "httpUrl");
  }
  json_file::remove_member(entry, "type");
  const bool has_source = entry.contains("startup_timeout_sec") || entry.contains("startup_timeout_ms") ||
                          entry.contains("tool_timeout_sec") || entry.contains("tool_timeout_ms");
  // The user's own "timeout" (and one written earlier from a spec) stays when nothing says otherwise.
  if (!has_source && entry.contains("timeout")) return;
  const std::uint64_t startup = take_timeout(entry, "startup_timeout_sec", "startup_timeout_ms", 10000);
  const std::uint64_t tool = take_timeout(entry, "tool_timeout_sec", "tool_timeout_ms", 60000);
  const std::uint64_t timeout = std::max(startup, tool);
  if (timeout <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    entry["timeout"] = static_cast<std::int64_t>(timeout);
  } else {
    entry["timeout"] = timeout;
  }
}

// Gemini CLI strips comments before it reads settings.json, and its server entries carry keys of
// their own ("timeout", "description", "trust", ...): entries the engine did not write are left
// alone, so a user's server never gains or loses a key by another server's sync.
McpFile gemini_file() {
  McpFile file{.path = gemini_config::get_gemini_settings_path(),
               .root_error = "~/.gemini/settings.json 根必须是对象",
               .to_file = gemini_to_file,
               .keeps_other_entries = true};
  file.rules.comments = true;
  return file;
}

}  // namespace

namespace claude {

bool should_sync_claude_mcp() { return present(config::get_claude_config_dir()) || present(config::get_claude_mcp_path()); }

Result<void> sync_single_server_to_claude(std::string_view id, const json::value& spec) {
  if (!should_sync_claude_mcp()) return {};
  return edit(claude_file(), id, &spec);
}

Result<void> remove_server_from_claude(std::string_view id) {
  if (!should_sync_claude_mcp()) return {};
  return edit(claude_file(), id, nullptr);
}

}  // namespace claude

namespace gemini {

bool should_sync_gemini_mcp() { return present(gemini_config::get_gemini_dir()); }

Result<void> sync_single_server_to_gemini(std::string_view id, const json::value& spec) {
  if (!should_sync_gemini_mcp()) return {};
  return edit(gemini_file(), id, &spec);
}

Result<void> remove_server_from_gemini(std::string_view id) {
  if (!should_sync_gemini_mcp()) return {};
  return edit(gemini_file(), id, nullptr);
}

}  // namespace gemini
}  // namespace vevodaz::mcp
