// The official seed providers.
#include "engine/database/dao/providers_seed.h"

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/dao/dao_util.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::database {

// Compares whole ids case-sensitively and ignores the tool: "claude-official" stored under codex
// still counts as a seed id.
bool providers_seed::is_official_seed_id(std::string_view id) {
  for (const auto& seed : providers_seed::kOfficialSeeds) {
    if (seed.id == id) return true;
  }
  return false;
}

namespace {

// Turns a table entry into a Provider. Meta and notes are left unset, and settings text that does
// not parse is returned as an error naming the seed.
Result<Provider> seed_provider(const providers_seed::OfficialSeed& seed, std::uint64_t sort_index,
                               std::int64_t created_at) {
  auto settings = formats::json::parse(seed.settings_config);
  if (!settings) {
    return std::unexpected(
        AppError::database(fmt::format("Seed JSON parse failed for {}: {}", seed.id, settings.error().to_string())));
  }
  return Provider{
      .id = std::string(seed.id),
      .name = std::string(seed.name),
      .settings_config = std::move(*settings),
      .website_url = std::string(seed.website_url),
      .category = std::string("official"),
      .created_at = created_at,
      .sort_index = sort_index,
      .icon = std::string(seed.icon),
      .icon_color = std::string(seed.icon_color),
      .in_failover_queue = false,
  };
}

}  // namespace

// Creates one seed on request without consulting the seeded marker, so it can bring back a seed
// the user deleted. Id and tool must belong to the same entry. Returns true when a row was created
// and false when it was already there.
Result<bool> Database::ensure_official_seed_by_id(std::string_view id, AppType app) {
  const providers_seed::OfficialSeed* found = nullptr;
  for (const auto& seed : providers_seed::kOfficialSeeds) {
    if (seed.id == id && seed.app_type == app) found = &seed;
  }
  if (!found) {
    return std::unexpected(
        AppError::database(fmt::format("unknown official seed: id={}, app_type={}", id, as_str(app))));
  }
  VZ_TRY(bool exists, provider_exists(found->id, app));
  if (exists) return false;
  // Both zeros are placeholders, replaced below once the next sort index and the time are known.
  VZ_TRY(Provider provider, seed_provider(*found, 0, 0));
  VZ_TRY(provider.sort_index, next_sort_index_for_app(app));
  provider.created_at = detail::now_millis();
  VZ_TRY_VOID(save_provider(app, provider));
  return true;
}

// Stops at the first id that is not a seed id. A tool without providers gives false.
Result<bool> Database::has_non_official_seed_provider(AppType app) {
  VZ_TRY(auto conn, lock_recovering(*this));
  VZ_TRY(auto st, detail::to_app(conn->prepare("SELECT id FROM providers WHERE app_type = ?1")));
  VZ_TRY_VOID(detail::to_app(st.bind(1, as_str(app))));
  for (;;) {
    VZ_TRY(bool has_row, detail::to_app(st.step()));
    if (!has_row) return false;
    VZ_TRY(std::string id, detail::to_app(st.text(0)));
    if (!providers_seed::is_official_seed_id(id)) return true;
  }
}

Result<std::size_t> Database::init_default_official_providers() {
  // A marker that cannot be read counts as "not done": the pass is safe to repeat.
  if (auto marker = get_setting(providers_seed::kSeededMarkerKey);
      marker && *marker && (**marker == "true" || **marker == "1")) {
    return std::size_t{0};
  }
  // One timestamp is shared by all seeds created in this pass.
  const std::int64_t now = detail::now_millis();
  std::size_t created = 0;
  for (const auto& seed : providers_seed::kOfficialSeeds) {
    // A row that already has the seed's id is kept as it is, whatever its content. This also lets
    // a pass that failed halfway be repeated: the seeds it stored are skipped.
    VZ_TRY(bool exists, provider_exists(seed.id, seed.app_type));
    if (exists) continue;
    // Asked for each seed's own tool, so a seed goes after the existing providers: with a highest
    // index of 3 it gets 4.
    VZ_TRY(std::uint64_t sort_index, next_sort_index_for_app(seed.app_type));
    VZ_TRY(Provider provider, seed_provider(seed, sort_index, now));
    VZ_TRY_VOID(save_provider(seed.app_type, provider));
    log::get(detail::kDaoLog)->info("✓ Seeded official provider: {} ({})", seed.name, as_str(seed.app_type));
    ++created;
  }
  // Written last, so an error above leaves the marker unset and the next call tries again. It is
  // also written when nothing had to be created.
  VZ_TRY_VOID(set_setting(providers_seed::kSeededMarkerKey, "true"));
  return created;
}

}  // namespace vevodaz::database
