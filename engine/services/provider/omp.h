// services::provider::omp: keeps Oh My Pi's catalog (the "providers" of its models.yml, through
// omp_config) and the database rows of tool kind "omp" in step. Listing imports catalog entries
// into the database; adding, updating, enabling and deleting hand the file edit and the database
// step to one `omp_config::change_and_commit`, which writes the file first and puts it back when
// the database step fails (only while the file still holds what it wrote).
//
//   omp::install();                                              // once, when the tool layer opens
//   VZ_TRY(bool ok, omp::add(state, provider, /*switch_to=*/true));   // entry spliced, then row
//   VZ_TRY(auto rows, omp::list(state));                          // catalog imported, rows shown
//
// add, update, remove, enable and list take Oh My Pi's switch lock (ProxyService, blocking the
// calling thread: never call them on an io thread); omp_config takes its models-file lock inside
// it for each file step. sync_native takes no lock itself.
//
// Errors of this module are Config errors whose text is the dotted key:
// "omp.errors.duplicateProvider", "omp.errors.providerMissing", "omp.errors.renameProvider".
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/tools/modules.h"

namespace vevodaz::services::provider::omp {

// Validates the entry (`omp_config::validate_provider` of id and settings, its error unchanged)
// and, on success only, reduces the provider as Pi's are: out of the failover queue, and of its
// options only the usage script, the partner promotion key and the partner flag kept.
[[nodiscard]] Result<void> prepare(Provider& provider);

// Imports the catalog: a new row for a key without one (name from a text "name" member, even an
// empty one, else the key; category "custom", icon "omp"); for an existing row only its settings
// follow the catalog (its name stays). Rows of keys missing from the catalog are left alone.
// Errors: reading the catalog, undecodable rows, a failed save. Returns how many were saved.
[[nodiscard]] Result<std::size_t> sync_native(const AppState& state);

// Adds the provider. `switch_to`: the entry is written into models.yml now, with the row saved as
// the file's database step; otherwise only the row is saved, and a key the catalog already has is
// refused. A row with the id already: "omp.errors.duplicateProvider".
[[nodiscard]] Result<bool> add(const AppState& state, Provider provider, bool switch_to);
// Replaces the entry (when models.yml has it; never added here) and saves the row. `old_id`, when
// not empty, must equal the id ("omp.errors.renameProvider"); the row must exist
// ("omp.errors.providerMissing").
[[nodiscard]] Result<bool> update(const AppState& state, std::string_view old_id, Provider provider);
// Removes the entry (when present) and deletes the row; an id in neither succeeds, writing nothing.
[[nodiscard]] Result<void> remove(const AppState& state, std::string_view id);
// The switch to an Oh My Pi provider: an entry in models.yml wins (the row's settings take it and
// the row is saved); a row without an entry is validated and written into models.yml.
[[nodiscard]] Result<SwitchResult> enable(const AppState& state, std::string_view id);
// Imports the catalog (a failure only logs a warning), then the rows in database order; rows that
// cannot be decoded are left out.
[[nodiscard]] Result<std::vector<Provider>> list(const AppState& state);

// The module above, in the tool modules' form.
class OmpCatalogModule final : public tools::NativeCatalogModule {
 public:
  [[nodiscard]] Result<void> validate_provider(std::string_view key, const boost::json::value& settings) const override;
  [[nodiscard]] Result<tools::ProviderMap> get_providers() const override;
  [[nodiscard]] Result<bool> provider_exists(std::string_view key) const override;
  [[nodiscard]] Result<bool> add(const AppState& state, const Provider& provider, bool switch_to) const override;
  [[nodiscard]] Result<bool> update(const AppState& state, std::string_view old_id,
                                    const Provider& provider) const override;
  [[nodiscard]] Result<void> remove(const AppState& state, std::string_view id) const override;
  [[nodiscard]] Result<SwitchResult> enable(const AppState& state, std::string_view id) const override;
  [[nodiscard]] Result<std::vector<Provider>> list(const AppState& state) const override;
};

// Registers OmpCatalogModule as Oh My Pi's catalog module of the standard tool table
// (tools::register_native_catalog). Idempotent; safe from any thread.
void install();

}  // namespace vevodaz::services::provider::omp
