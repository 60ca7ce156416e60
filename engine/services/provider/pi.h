// services::provider::pi: keeps Pi's catalog ("models.json", through pi_config) and the database
// rows of tool kind "pi" in step. The catalog is the source of truth: listing imports its entries
// into the database; adding, updating, enabling and deleting change the catalog entry first and
// the row second, and put the catalog entry back when the database step fails, but only while
// the entry still holds what this operation wrote (a change Pi or the user made meanwhile stays).
//
//   pi::install();                                              // once, when the tool layer opens
//   VZ_TRY(bool ok, pi::add(state, provider, /*switch_to=*/true));   // catalog entry, then row
//   VZ_TRY(auto rows, pi::list(state));                         // catalog imported, rows shown
//
// add, update, remove, enable and list take Pi's switch lock (ProxyService::lock_switch_for_app,
// blocking the calling thread: never call them on an io thread); every catalog step also takes
// pi_config's file lock for its own duration. sync_native_locked expects the switch lock held.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/tools/modules.h"

namespace vevodaz::services::provider::pi {

// Reduces a provider before it is saved on the add and update paths: out of the failover queue,
// and, when it has options, only the usage script, the partner promotion key and the partner flag
// kept (every other option cleared). A provider without options stays without. Never fails.
void strip_unsupported_pi_metadata(Provider& provider);

// Takes a catalog entry into the provider: a "name" text that is not blank becomes the provider's
// name (untrimmed); the entry becomes its settings.
void merge_native_config(Provider& provider, const boost::json::value& entry);

// Imports catalog entries (key, node) in order: a new row for a key without one (category
// "custom", icon "pi"), a save for a row whose name or settings differ; rows of keys missing from
// the catalog are left alone. Undecodable rows fail the whole import. Returns how many were saved.
[[nodiscard]] Result<std::size_t> sync_native_locked(const AppState& state, const boost::json::object& entries);

// Adds the provider: with `switch_to` the entry is inserted into the catalog (nothing written when
// the same entry is there), without it a key already in the catalog is refused. Errors: "Pi
// provider '{}' already exists" (a row with the id), "Pi provider key '{}' already exists in
// models.json", and when the row cannot be saved and the entry cannot be taken back "failed to
// save Pi provider: {}; native rollback failed: {}".
[[nodiscard]] Result<bool> add(const AppState& state, Provider provider, bool switch_to);
// Updates the row and, when present, the catalog entry (never added here). `old_id`, when not
// empty, must equal the provider's id ("Pi provider keys cannot be renamed").
[[nodiscard]] Result<bool> update(const AppState& state, std::string_view old_id, Provider provider);
// Deletes the row and the catalog entry; an id without a row succeeds and touches nothing.
[[nodiscard]] Result<void> remove(const AppState& state, std::string_view id);
// The switch to a Pi provider: a catalog entry wins over the row (the row is saved from it); a
// row without an entry is written into the catalog.
[[nodiscard]] Result<SwitchResult> enable(const AppState& state, std::string_view id);
// Imports the catalog (a failure only logs a warning), then the rows in database order; rows that
// cannot be decoded are left out.
[[nodiscard]] Result<std::vector<Provider>> list(const AppState& state);

// The catalog module above, in the tool modules' form.
class PiCatalogModule final : public tools::NativeCatalogModule {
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

// Registers PiCatalogModule as Pi's catalog module of the standard tool table
// (tools::register_native_catalog). Idempotent; safe from any thread.
void install();

}  // namespace vevodaz::services::provider::pi
