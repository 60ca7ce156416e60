// Decoding one `providers` row into a Provider; the provider operations themselves are members
// of `Database` (database.h).
//
//   auto st = conn->prepare(std::string(kProviderBaseQuery) + " WHERE app_type = ?1");
//   VZ_TRY(auto outcome, to_app(read_row<Provider>(*st, row_to_provider)));   // rows.h
#pragma once

#include <string_view>

#include "engine/core/provider.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database {

// The twelve columns every provider read selects, in the order row_to_provider decodes them.
inline constexpr std::string_view kProviderBaseQuery =
    "SELECT id, name, settings_config, website_url, category, created_at, sort_index, notes, icon, icon_color, "
    "meta, in_failover_queue FROM providers";

// Decodes one row of kProviderBaseQuery. `settings_config` (then `meta`) that does not parse is
// a conversion failure whose text names "供应商 <id>" and the column; so is text that is not
// UTF-8. A NULL where a value is required, another storage class or a negative sort index is
// another error. A decoded provider always has a meta record.
SqlResult<Provider> row_to_provider(const Statement& row);

}  // namespace vevodaz::database
