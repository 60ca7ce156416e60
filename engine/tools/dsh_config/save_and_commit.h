// Writing one DeepSeek Harness provider everywhere it must be: its node into the llm-pi-ai item of
// every target profile and its key into the credentials document, all in one transaction under
// the tool's lock files (transaction.h); with a database step, the provider's row changes in the
// same transaction and a failing step puts every file back.
//
//   VZ_TRY_VOID(dsh_config::set_provider(key, settings));                       // live files only
//   VZ_TRY_VOID(dsh_config::save_and_commit(key, settings, /*create=*/true,
//                                           [&] { return db.save_provider(AppType::Dsh, p); }));
//   VZ_TRY_VOID(dsh_config::save_and_commit(key, std::nullopt, false,
//                                           [&] { return db.delete_provider(AppType::Dsh, key); }));
//
// Before anything is locked, the home-level patch must not override the providers. Under the
// locks: a new key must be free in every profile (`create`), otherwise the profiles' copies of the
// provider must agree; then the node and the credentials text are computed once and every profile
// is edited; the headless profile gets its credentials item when the key is held in the document.
// Only files whose text changes are written.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/tools/dsh_config/transaction.h"

namespace vevodaz::dsh_config {

// Writes `settings` as provider `key` into the credentials file and every target profile.
[[nodiscard]] Result<void> set_provider(std::string_view key, const boost::json::value& settings);

// With `settings`: as `set_provider` (refusing a key any profile holds when `create`), then the
// database step. Without: removes `key` from every existing profile (the credentials document is
// left alone), then the database step; with no profile file at all, only the database step runs.
[[nodiscard]] Result<void> save_and_commit(std::string_view key, const std::optional<boost::json::value>& settings,
                                           bool create, const DatabaseStep& database_step);

}  // namespace vevodaz::dsh_config
