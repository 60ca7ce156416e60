// pi_config: the Pi coding agent's "models.json" in its agent directory, where Pi keeps its custom
// model providers as members of the "providers" object (key -> provider node).
//
//   VZ_TRY(bool written, pi_config::insert_pi_provider("relay", node));   // false: the same entry was there
//   VZ_TRY(auto previous, pi_config::replace_pi_provider_if_present("relay", node2));
//   VZ_TRY(auto all, pi_config::read_pi_native_providers());               // key -> node, file order
//   // Undo steps refuse to touch an entry that no longer holds what the engine wrote:
//   VZ_TRY(bool removed, pi_config::remove_pi_provider_if_matches("relay", node));
//
// The file is read as JSON5 (comments, unquoted keys, trailing commas) and at most 1 MiB
// (1,048,576 bytes, tested on the metadata and again on the bytes read). An operation that writes
// re-reads the file under MODELS_FILE_LOCK, edits exactly one member of "providers", checks right
// before writing that the file's bytes still have the digest it read ("Pi models.json changed
// outside Vevodaz: {}" otherwise, nothing written), and writes the whole document back as strict
// pretty JSON (two-space indentation, final newline, comments gone, member order kept) through a
// staged file of mode 0600 renamed over the target. A document holding NaN or Infinity cannot be
// written as JSON: the write fails with the serialisation error and nothing is written. Operations
// that decide not to write leave the file byte for byte as it was. Every read is fresh; nothing is
// cached. Other processes are not locked out: their changes surface as the conflict errors above.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::pi_config {

// Serialises every read-decide-write of "models.json" within this process.
inline constinit sync_utils::FileOperationLock MODELS_FILE_LOCK;

// The first of: the Pi directory override of the settings; $PI_CODING_AGENT_DIR when its raw value
// is not empty (invalid UTF-8 replaced, not trimmed, a leading "~" expanded as overrides are);
// <home>/.pi/agent. A result that is not absolute fails with the invalid-input error
// "{} must resolve to an absolute directory: {}" (the source: "Pi settings override",
// "PI_CODING_AGENT_DIR" or "Pi default"; then the path). Neither created nor checked. No lock.
[[nodiscard]] Result<std::filesystem::path> get_pi_agent_dir();

// A key that is empty or only white space fails with "Pi provider key cannot be empty"; a value
// that is not an object with "Pi provider configuration must be an object" (both invalid input).
[[nodiscard]] Result<void> validate_provider_node(std::string_view key, const boost::json::value& value);

// The top-level "baseUrl" when it is a non-empty string (untrimmed), else the first non-empty
// "baseUrl" of the "models" array. Fails with "Pi provider configuration must be an object" or
// "Pi provider has no request URL" (invalid input). No lock.
[[nodiscard]] Result<std::string> provider_base_url(const boost::json::value& provider);
// The key text with $NAME and ${NAME} references replaced by environment values ("$$" gives "$",
// "$!" gives "!"). A text starting with "!" (a command) gives the empty text and is never run; a
// reference to an unset or empty variable makes the whole result empty. Never fails.
std::string resolve_usage_api_key(std::string_view value);
// The usage base URL and key of a Pi provider's settings: provider_base_url (empty when it fails)
// and resolve_usage_api_key of its "apiKey" text. The provider record's reader for Pi.
std::pair<std::string, std::string> usage_credentials(const boost::json::value& settings);

// Reads under MODELS_FILE_LOCK. A missing file is an empty catalog.
[[nodiscard]] Result<bool> pi_provider_exists(std::string_view key);
[[nodiscard]] Result<std::optional<boost::json::value>> read_pi_native_provider(std::string_view key);
// Key -> node, in file order.
[[nodiscard]] Result<boost::json::object> read_pi_native_providers();

// Appends the entry; false (nothing written) when an equal value is already there; a different
// value fails with "Pi provider key '{}' already exists in models.json" (invalid input).
[[nodiscard]] Result<bool> insert_pi_provider(std::string_view key, const boost::json::value& value);
// Replaces the entry in place only while it still equals `expected`: absent fails with "Pi
// provider '{}' is no longer present in models.json", different with "Pi provider '{}' changed
// outside Vevodaz" (conflicts). Already equal to `replacement`: nothing written.
[[nodiscard]] Result<void> replace_pi_provider(std::string_view key, const boost::json::value& expected,
                                               const boost::json::value& replacement);
// Replaces the entry in place when present and returns its previous value; none (nothing
// written) when absent.
[[nodiscard]] Result<std::optional<boost::json::value>> replace_pi_provider_if_present(std::string_view key,
                                                                                     const boost::json::value& value);
// Removes the entry (the last entry of "providers" moves into its place) and returns it; none when
// absent. With `expected`, a different present value fails with "Pi provider '{}' changed outside
// Vevodaz" (conflict).
[[nodiscard]] Result<std::optional<boost::json::value>> remove_pi_provider_inner(
    std::string_view key, const std::optional<boost::json::value>& expected);
// remove_pi_provider_inner with `expected`; whether an entry was removed.
[[nodiscard]] Result<bool> remove_pi_provider_if_matches(std::string_view key, const boost::json::value& expected);
// Appends the entry when the key is free; an equal value present: nothing written; a different
// one fails with "cannot restore Pi provider '{}' because another value now owns the key".
[[nodiscard]] Result<void> restore_pi_provider_if_missing(std::string_view key, const boost::json::value& value);

// Fault seam for tests: when set, called with the file's path inside every write, after the
// document was read and decided on and before the file's revision is checked (another program's
// change in that window must be detected). Empty by default; set it only in tests.
void set_before_write_hook_for_tests(std::function<void(const std::filesystem::path&)> hook);

}  // namespace vevodaz::pi_config
