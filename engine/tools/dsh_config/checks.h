// The checks a DeepSeek Harness provider passes before anything is written: its settings are
// complete and well formed, a new key is free in every profile, the copies the profiles already
// hold agree (so writing the authoritative copy everywhere discards nothing the user changed in
// one profile only), and the home-level patch does not override every profile's providers.
//
//   VZ_TRY_VOID(dsh_config::validate_provider(key, settings));
//   VZ_TRY_VOID(dsh_config::ensure_provider_copies_agree(paths, index, texts, key));
//
// Each check passes or returns the one error the user sees; none writes or locks anything.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::dsh_config {

inline constexpr std::string_view kReservedProviderKey = "deepseek-official";

// The first rule the settings break, as AppError::InvalidInput:
//   1 key: lower-case ASCII letters, digits and single inner hyphens, not "deepseek-official";
//   2 `api`: "openai-responses", "openai-completions" or "anthropic-messages";
//   3 `options.baseURL`: an absolute http or https URL with a host;
//   4 `options.apiKey` not blank, or a non-empty top-level `apiKeyEnv`;
//   5 `models`: an object with at least one model;
//   6 each model: an id that is not blank and an object;
//   7 each model's `limit.context` and `limit.output`: absent, null or a positive integer
//     (never a float, even a whole one).
// Rules 6 and 7 are applied model by model.
[[nodiscard]] Result<void> validate_provider(std::string_view key, const boost::json::value& settings);

// Whether `url` is an absolute http(s) URL with a host, by the URL standard's rules.
bool is_http_endpoint(std::string_view url);

// The localized "dsh.provider_key_taken" for the first text (in order) that holds `key`; errors of
// the plugin-item reader at once.
[[nodiscard]] Result<void> ensure_provider_key_is_free(const std::vector<std::filesystem::path>& paths,
                                                       const std::vector<std::string>& texts, std::string_view key);

// The localized "dsh.provider_diverged" for the first text whose copy of `key` differs from the
// authoritative text's copy (YAML values compared: tags count, key order does not). Passes when
// the authoritative text has no copy or `authoritative_index` is past the texts.
[[nodiscard]] Result<void> ensure_provider_copies_agree(const std::vector<std::filesystem::path>& paths,
                                                        std::size_t authoritative_index,
                                                        const std::vector<std::string>& texts, std::string_view key);

// "dsh.provider_diverged": `key`, the diverging profile's name, the authoritative profile's name.
AppError diverged_provider_error(std::string_view key, std::string_view diverging, std::string_view authoritative);

// The localized "dsh.providers_shadowed_by_home" when the home-level patch at `path` holds an
// llm-pi-ai item with a `config` that is present and not null. A missing or blank file passes; an
// unreadable one is an I/O error, an unparsable one the invalid-YAML error naming `path`.
[[nodiscard]] Result<void> ensure_providers_not_shadowed(const std::filesystem::path& path);

}  // namespace vevodaz::dsh_config
