// MCP servers in DeepSeek Harness: one item of the plugin "@deepseek-ai/dsh-mcp-client" per
// server in every profile the engine writes, with the server's settings under `config`:
//
//   - insert:
//       - id: vevodaz-mcp-fetch
//         name: "@deepseek-ai/dsh-mcp-client"
//         config:
//           command: uvx
//           args: [mcp-server-fetch]
//           serverName: fetch
//           transport: stdio            # "streamable-http" when the server has a url
//
// New items go into a top-level item of their own under `insert`; existing ones are found both as
// top-level items and inside any `insert` list, matched by the plugin name and `config.serverName`.
// An item keeps its id and every `config` key the engine does not manage; `disabled` is dropped
// when a server is written, so it is enabled afterwards. The profiles' copies of one server must
// agree before any is changed.
//
//   VZ_TRY_VOID(dsh_config::sync_mcp_and_commit("fetch", spec));      // add or update everywhere
//   VZ_TRY_VOID(dsh_config::sync_mcp_and_commit("fetch", std::nullopt));   // remove
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/formats/yaml/value.h"

namespace vevodaz::dsh_config {

inline constexpr std::string_view kMcpPluginName = "@deepseek-ai/dsh-mcp-client";

// Adds or updates (`spec`) or removes (none) the server `name` in every target profile, under the
// profiles' lock files; validation errors come before anything is locked. A removal touches only
// profile files that exist, and succeeds at once when there are none.
[[nodiscard]] Result<void> sync_mcp_and_commit(std::string_view name, const std::optional<boost::json::value>& spec);

// The general spec check, then the refusal of SSE servers and of names other than 1 to 32 ASCII
// letters, digits, "-" and "_" (AppError::InvalidInput).
[[nodiscard]] Result<void> validate_mcp_spec(std::string_view name, const boost::json::value& spec);

// A copy of the first item of the text for server `name`, or none.
[[nodiscard]] Result<std::optional<formats::yaml::Value>> existing_mcp_entry(std::string_view text,
                                                                              std::string_view name);

// The reference copy of the server's item (the authoritative profile's, else the first profile's
// that has one), after checking that every profile holding one holds an equal one (localized
// "dsh.mcp_diverged" otherwise); none when no profile holds it.
[[nodiscard]] Result<std::optional<formats::yaml::Value>> ensure_mcp_copies_agree(
    const std::vector<std::filesystem::path>& paths, std::size_t authoritative_index,
    const std::vector<std::string>& texts, std::string_view name);

// The text with the server's item added, updated (`spec`) or removed (none).
[[nodiscard]] Result<std::string> mcp_edit(std::string_view text, std::string_view name,
                                           const std::optional<boost::json::value>& spec);

// As `mcp_edit`, but a profile that lacks the item while `source` (the reference copy) exists
// first receives a copy of it, with its id.
[[nodiscard]] Result<std::string> mcp_edit_with_source(std::string_view text, std::string_view name,
                                                       const std::optional<boost::json::value>& spec,
                                                       const std::optional<formats::yaml::Value>& source);

// The text with a copy of `source` appended in an `insert` item of its own. Refused when the
// source has no JSON form or its id is already used in the text.
[[nodiscard]] Result<std::string> insert_mcp_entry(std::string_view text, const formats::yaml::Value& source);

}  // namespace vevodaz::dsh_config
