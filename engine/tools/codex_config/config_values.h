// Single values pulled out of a Codex config.toml text: the active provider's base URL, top-level
// numbers and the model, and where Codex keeps its sign-in.
//
//   auto url = codex_config::extract_codex_base_url(text);                          // optional text
//   auto window = codex_config::extract_codex_top_level_u64(text, "model_context_window");
//   if (codex_config::codex_config_auth_store_mode(text) == CodexAuthStoreMode::Keyring) ...
//
// None of these fails: a text that does not parse, a missing key or a value of another type gives
// none (or File / Unrecognized for the store mode, as listed). Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vevodaz::codex_config {

// Where Codex keeps its sign-in: config.toml's "cli_auth_credentials_store".
enum class CodexAuthStoreMode : std::uint8_t {
  File = 0,
  Keyring = 1,
  Auto = 2,
  Ephemeral = 3,
  Unrecognized = 4,
};

// The "base_url" string of model_providers.<model_provider> (exact name, no trimming) when that
// table has one, else the top-level "base_url" string; an empty string is returned as it is.
std::optional<std::string> extract_codex_base_url(std::string_view config_text);
// The top-level `key` when it is an integer greater than 0.
std::optional<std::uint64_t> extract_codex_top_level_u64(std::string_view config_text, std::string_view key);
// The top-level "model" string, trimmed, when it is not blank.
std::optional<std::string> codex_top_level_model(std::string_view config_text);
// File when the text never mentions "cli_auth_credentials_store" or the top-level key is missing
// or not a string; Unrecognized when the text mentions it but does not parse; otherwise by the
// exact, case-sensitive value: "file", "keyring", "auto", "ephemeral", anything else Unrecognized.
CodexAuthStoreMode codex_config_auth_store_mode(std::string_view config_text);

}  // namespace vevodaz::codex_config
