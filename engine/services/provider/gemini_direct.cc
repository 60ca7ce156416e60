/*
 * Writes Gemini CLI's .env and settings.json for a provider as one journalled write. switch_to and
 * reapply first turn the provider into a checked projection, so bad settings stop them before a
 * write is begun. Both then go through run_with_edits, which builds a patch for each file and
 * hands the files over together with the pending target. They differ in the operation name and in
 * whether the target moves the current-provider pointer.
 */
#include "engine/services/provider/gemini_direct.h"

#include <vector>

#include "engine/live/floor.h"
#include "engine/services/provider/gemini_auth.h"
#include "engine/tools/gemini_config.h"

namespace vevodaz::services::provider::gemini_direct {

using live::project::GeminiProjection;
using mode::PendingTarget;
using mode::operation::OperationReport;

bool is_official(const Provider& provider) {
  return (provider.category && *provider.category == "official") || gemini_auth::is_google_official_gemini(provider);
}

Result<GeminiProjection> projection(const Provider& provider) {
  VZ_TRY_VOID(gemini_config::validate_gemini_settings(provider.settings_config));
  const bool official = is_official(provider);
  // Official providers skip the strict check, as they sign in through Google and may have no API
  // key.
  if (!official) VZ_TRY_VOID(gemini_config::validate_gemini_settings_strict(provider.settings_config));
  return GeminiProjection::of(provider.settings_config, official);
}

Result<OperationReport> run_with_edits(database::Database& db, std::string_view op,
                                       const std::optional<GeminiProjection>& projection, PendingTarget target,
                                       const GeminiEdits* edits) {
  VZ_TRY(auto write, mode::operation::AppWrite::begin(db, "gemini"));
  const bool env_edits = edits && !edits->env.empty();
  const bool settings_edits = edits && !edits->settings.empty();

  std::optional<live::DotenvPatch> env_base;
  std::optional<live::JsonPatch> settings_base;
  // Without a projection both bases stay empty, and the writes carry only the caller's edits.
  if (projection) {
    env_base.emplace();
    env_base->set = projection->env;
    env_base->clear = &live::floor::gemini_floor_env;
    settings_base = projection->settings_patch();
  }
  const EnvWrite env(env_base, edits);
  const SettingsWrite settings(settings_base, edits);

  // The list holds pointers to env and settings, so both must outlive the call to run.
  std::vector<mode::operation::FileChange> files;
  if (projection || env_edits) files.push_back({live::LiveFile::private_file(gemini_config::get_gemini_env_path()), &env});
  if (projection || settings_edits) files.push_back({live::LiveFile{gemini_config::get_gemini_settings_path()}, &settings});
  return write.run(op, files, std::move(target));
}

Result<OperationReport> run(database::Database& db, std::string_view op,
                            const std::optional<GeminiProjection>& projection, PendingTarget target) {
  return run_with_edits(db, op, projection, std::move(target), nullptr);
}

Result<OperationReport> switch_to(database::Database& db, const Provider& provider) {
  VZ_TRY(auto p, projection(provider));
  return run_with_edits(db, "switch", p, PendingTarget::pointer_to(provider.id), nullptr);
}

Result<OperationReport> reapply(database::Database& db, const Provider& provider) {
  VZ_TRY(auto p, projection(provider));
  // An empty target leaves the pointer where it is.
  return run_with_edits(db, "apply", p, PendingTarget{}, nullptr);
}

}  // namespace vevodaz::services::provider::gemini_direct
