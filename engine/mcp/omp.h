// Oh My Pi's MCP file ("mcp.json"): an engine server written in, enabled, or taken out, never
// overwriting what another program changed and never changing the connection of an entry that
// someone configured differently.
//
//   VZ_TRY_VOID(mcp::omp::sync_single_server_to_omp("files", spec));
//   VZ_TRY_VOID(mcp::omp::remove_server_from_omp("files"));
//
// An entry the engine writes holds the server definition with its transport made explicit (mcp::pi::unified_spec:
// a "type" always present), every other key an existing entry had, and "enabled": true. The
// top-level name lists "disabledServers" and "enabledServers" never hold the id afterwards. A
// write whose result equals the file's value writes nothing. The file is edited in place (only
// changed members change); a new one is two-space pretty JSON with a final line feed; every write
// leaves it 0600. The write re-reads the file and refuses ("并发冲突: omp.errors.externalChange")
// when its bytes are no longer those the edit started from.
//
// Lock order: WRITE_LOCK, then omp_config::MCP_LOCK, both held from path lookup to write.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::mcp::omp {

// Serialises the engine's Oh My Pi MCP syncs.
inline constinit sync_utils::FileOperationLock WRITE_LOCK;

// Writes server `id` enabled. Errors: the path lookup; I/O; "omp.errors.fileTooLarge";
// "omp.errors.invalidMcp" (not JSON, root or "mcpServers" not an object); the MCP validation
// error of the normalized spec; "无效输入: Oh My Pi MCP '{}' conflicts with an independently
// configured server; native configuration preserved" when an entry of that name connects
// differently; "Oh My Pi MCP '{}' must be an array" for a name list of another type; the
// concurrency error. The file is unchanged on every error.
[[nodiscard]] Result<void> sync_single_server_to_omp(std::string_view id, const boost::json::value& spec);

// Removes server `id` (entry and name lists); a missing file becomes {"mcpServers": {}}.
[[nodiscard]] Result<void> remove_server_from_omp(std::string_view id);

// The edit of both operations (spec: upsert; none: removal). Callers hold WRITE_LOCK.
[[nodiscard]] Result<void> sync_locked(std::string_view id, const std::optional<boost::json::value>& spec);

// Takes every `id` out of the top-level name list `list`, then appends it when `add`. An absent
// list is left absent unless `add`. Error: the must-be-an-array configuration error.
[[nodiscard]] Result<void> update_list(boost::json::object& doc, std::string_view list, std::string_view id, bool add);

// Fault seam for tests: when set, called with the file's path after the edit was decided and
// before the guarded write (another program's change in that window must be refused). Empty by
// default; set it only in tests.
void set_before_write_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace vevodaz::mcp::omp
