/*
 * Edits two JSON files as one operation: Copilot's server list and the engine's parking place for
 * settings that a removal would lose. `sync` takes the lock and the earlier options bytes, then
 * `sync_file` reads both files, works in memory, and writes the options before the server list. A
 * spec passes through `unified_spec`, validation and `projected` before it is merged into the
 * entry. On an error or a fault `sync` restores the options file from the saved bytes.
 */
#include "engine/mcp/copilot.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/jsonc_document.h"
#include "engine/formats/json5/reader.h"
#include "engine/formats/text/try.h"
#include "engine/formats/text/utf8.h"
#include "engine/mcp/json_file.h"
#include "engine/mcp/validation.h"
#include "engine/tools/copilot_config.h"
#include "engine/tools/copilot_config/files.h"

namespace vevodaz::mcp::copilot {
namespace {

namespace fs = std::filesystem;

std::function<void(const fs::path&)>& before_mcp_write_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

AppError invalid_entry() { return AppError::config("Invalid GitHub Copilot CLI MCP entry"); }

// Copilot's file read once, as Copilot reads it, keeping the editable document. A text Copilot
// would refuse gets copilot_config's own error for it.
Result<json_file::File> read_file(const fs::path& path) {
  VZ_TRY(std::optional<std::string> bytes, copilot_config::read_raw(path));
  json_file::File file;
  file.path = path;
  if (!bytes) {
    file.value = boost::json::object{{"mcpServers", boost::json::object()}};
    return file;
  }
  file.existed = true;
  // Reads the path again only to obtain Copilot's own error text; the generic message covers the
  // case where that reader accepts what this one refused.
  auto refused = [&]() -> Result<json_file::File> {
    auto document = copilot_config::read_json_document(path);
    if (!document) return std::unexpected(document.error());
    return std::unexpected(AppError::config(fmt::format("Invalid Copilot CLI JSON {}", path.string())));
  };
  if (!formats::text::is_valid_utf8(*bytes)) return refused();
  if (trim_unicode_whitespace(*bytes).empty()) return file;  // blank: {} and a fresh pretty write
  auto value = formats::json::parse(*bytes);
  // Only a text that strict JSON rejects, such as one with comments or trailing commas, goes to
  // JSON5.
  if (!value) value = formats::json5::parse(*bytes);
  if (!value || !value->is_object()) return refused();
  // An absent "mcpServers" passes and is added later, but null or an array is refused rather than
  // replaced.
  if (const auto* servers = value->as_object().if_contains("mcpServers"); servers && !servers->is_object()) {
    return std::unexpected(AppError::config("Invalid GitHub Copilot CLI mcpServers object"));
  }
  auto doc = formats::json5::JsoncDocument::parse(*bytes);
  if (!doc) return std::unexpected(AppError::config(doc.error().message));
  file.value = std::move(*value);
  file.doc = std::move(*doc);
  return file;
}

// The normalized spec cut to Copilot's transport keys; a local server is "local" with "args".
boost::json::object projected(const boost::json::object& unified) {
  boost::json::object out;
  // Follows the spec's member order: {"command":"npx"}, given its "type" by `unified_spec`, comes
  // out as "command", "type": "local", "args": [].
  for (const auto& member : unified) {
    const std::string_view key = member.key();
    if (key == "type" || key == "command" || key == "args" || key == "env" || key == "cwd" || key == "url" ||
        key == "headers") {
      out[key] = member.value();
    }
  }
  if (auto* type = out.if_contains("type"); type && type->is_string() && type->get_string() == "stdio") {
    *type = "local";
    if (!out.contains("args")) out["args"] = boost::json::array();
  }
  return out;
}

// Puts the options file back as it was before the edit: its earlier bytes, or no file.
Result<void> restore_options(const fs::path& path, const std::optional<std::string>& previous) {
  if (!previous) {
    // A file that is already gone is the wanted state, so ENOENT counts as success; `sync` also
    // gets here when the options were never written.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
    }
    return {};
  }
  VZ_TRY(auto staged, config::stage_write(path, *previous, std::nullopt, false));
  return std::move(staged).commit();
}

}  // namespace

Result<boost::json::object> read(const fs::path& path) {
  VZ_TRY(json_file::File file, read_file(path));
  return std::move(file.value.as_object());
}

Result<boost::json::object> read_options(const fs::path& path) {
  VZ_TRY(std::optional<std::string> bytes, copilot_config::read_raw(path));
  if (!bytes) return boost::json::object();
  auto value = formats::json::parse(*bytes);
  if (!value || !value->is_object()) {
    return std::unexpected(AppError::config(fmt::format("Invalid GitHub Copilot CLI MCP options file {}", path.string())));
  }
  return std::move(value->as_object());
}

Result<void> write_options(const fs::path& path, const boost::json::object& options) {
  const fs::path parent = path.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(AppError::io(parent, ec));
  auto text = formats::json::write_pretty(options);
  if (!text) return std::unexpected(AppError::json_serialize(std::move(text).error()));
  VZ_TRY(auto staged, config::stage_write(path, *text, std::nullopt, false));
  return std::move(staged).commit();
}

boost::json::value unified_spec(const boost::json::value& value) {
  boost::json::value copy = value;
  auto* object = copy.if_object();
  if (object == nullptr) return copy;
  json_file::remove_keys(*object, {"tools", "timeout"});
  // A text "type" wins over the other members, so "sse" with a "url" stays "sse". Otherwise "url"
  // is tested before "command", and an object with neither is left as it is for validation to
  // judge.
  auto* type = object->if_contains("type");
  if (type != nullptr && type->is_string()) {
    const auto& name = type->get_string();
    if (name == "local") {
      *type = "stdio";
    } else if (name == "streamableHttp" || name == "streamable-http") {
      *type = "http";
    }
  } else if (object->contains("url")) {
    (*object)["type"] = "http";
  } else if (object->contains("command")) {
    (*object)["type"] = "stdio";
  }
  return copy;
}

Result<void> sync_file(const fs::path& mcp_path, const fs::path& options_path, std::string_view id,
                       const std::optional<boost::json::value>& spec) {
  VZ_TRY(json_file::File file, read_file(mcp_path));
  VZ_TRY(boost::json::object options, read_options(options_path));
  // The edit goes into a copy; `file` keeps the value as read, and both are handed to the final
  // write.
  boost::json::value wanted = file.value;
  boost::json::object& servers = json_file::servers(wanted.as_object());
  bool options_due = false;
  if (spec) {
    const boost::json::value unified = unified_spec(*spec);
    VZ_TRY_VOID(validation::validate_server_spec(unified));
    std::optional<boost::json::value> parked;
    // The parked copy leaves the options even when the server list already has an entry, which
    // then wins over it. The value is copied before the erase invalidates the iterator.
    if (auto it = options.find(id); it != options.end()) {
      parked = it->value();
      options.stable_erase(it);
      options_due = true;
    }
    const auto* existing = servers.if_contains(id);
    boost::json::value base = existing ? *existing : parked ? *parked : boost::json::value(boost::json::object());
    if (!base.is_object()) return std::unexpected(invalid_entry());
    boost::json::object& entry = base.as_object();
    // Clears the engine's keys before adding the new ones; otherwise a server changed from "url"
    // to "command" would keep its old "url". "tools", "timeout" and the user's keys remain.
    json_file::remove_keys(entry, {"command", "args", "env", "url", "headers", "type", "cwd"});
    json_file::put_members(entry, projected(unified.as_object()));
    if (!entry.contains("tools")) entry["tools"] = boost::json::array{"*"};
    servers[id] = std::move(base);
  } else if (auto it = servers.find(id); it != servers.end()) {
    // Copied because the erase destroys the element while its settings are still needed. A value
    // that is not an object is removed without parking anything.
    const boost::json::value removed = it->value();
    servers.stable_erase(it);
    if (const auto* old = removed.if_object()) {
      boost::json::object kept;
      for (const auto& member : *old) {
        if (member.key() == "tools" || member.key() == "timeout") kept[member.key()] = member.value();
      }
      if (!kept.empty()) {
        options[id] = std::move(kept);
        options_due = true;
      } else {
        // With nothing to park, an older parked copy is dropped so that a later write cannot
        // revive outdated settings.
        options_due = json_file::remove_member(options, id);
      }
    }
  }
  // Goes first because `sync` can undo this file but not Copilot's. When nothing was parked, taken
  // back or dropped, no options file is created.
  if (options_due) VZ_TRY_VOID(write_options(options_path, options));
  if (const auto& hook = before_mcp_write_hook()) hook(mcp_path);
  return json_file::write(std::move(file), std::move(wanted), {.final_newline = false, .mode = json_file::Mode::kPrivate});
}

Result<void> sync(std::string_view id, const std::optional<boost::json::value>& spec) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  const fs::path options_path = config::get_app_config_dir() / "copilot-mcp-options.json";
  // Taken under the lock and before the edit; read any later, it could already hold the new bytes
  // and there would be nothing to go back to.
  VZ_TRY(std::optional<std::string> previous, copilot_config::read_raw(options_path));
  const fs::path mcp_path = copilot_config::copilot_dir() / "mcp-config.json";
  auto outcome = sync_utils::run_guarded([&]() -> Result<void> { return sync_file(mcp_path, options_path, id, spec); });
  // Covers a fault: the rollback runs and the exception goes on to the caller, so the lines below
  // see only returned results.
  auto result = sync_utils::resume_after_rollback(std::move(outcome),
                                                  [&] { return restore_options(options_path, previous); });
  if (result) return result;
  // Covers a returned error. A failed restore is only logged, so the caller still gets the error
  // that caused it.
  if (auto restored = restore_options(options_path, previous); !restored) {
    log::get("mcp::copilot")->error("恢复 {} 失败: {}", options_path.string(), restored.error().to_string());
  }
  return result;
}

void set_before_mcp_write_hook_for_tests(std::function<void(const fs::path&)> hook) {
  before_mcp_write_hook() = std::move(hook);
}

}  // namespace vevodaz::mcp::copilot
