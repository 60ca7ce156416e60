// The settings module's view of the provider database, answered by `Database`.
//
//   database::DatabaseProviderLookup lookup(*db);
//   VZ_TRY(auto id, settings::get_effective_current_provider(&lookup, AppType::Claude));
//
// Holds a reference: the database must outlive the lookup. Each call takes the connection lock
// for its own duration only, so the settings code never holds its lock while this one is held.
#pragma once

#include "engine/database/database.h"
#include "engine/settings/accessors.h"

namespace vevodaz::database {

class DatabaseProviderLookup final : public settings::ProviderLookup {
 public:
  explicit DatabaseProviderLookup(Database& db) : db_(db) {}
  [[nodiscard]] Result<bool> provider_exists(std::string_view id, AppType app) const override {
    return db_.provider_exists(id, app);
  }
  [[nodiscard]] Result<std::optional<std::string>> get_current_provider(AppType app) const override {
    return db_.get_current_provider(app);
  }

 private:
  Database& db_;
};

}  // namespace vevodaz::database
