#include "engine/services/provider/gemini/direct.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/live/engine.h"
#include "engine/live/floor.h"
#include "engine/live/patch/whole_file.h"
#include "engine/services/provider/gemini/auth.h"
#include "engine/services/provider/provider_steps.h"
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
  if (!official) VZ_TRY_VOID(gemini_config::validate_gemini_settings_strict(provider.settings_config));
  return GeminiProjection::of(provider.settings_config, official);
}

namespace {

// The row made of the user's own files when Gemini CLI was first seen (live::import_default_config).
constexpr std::string_view kUsersOwnId = "default";
// In the engine directory: the user's .env as it was when a switch took the tool from that row to
// another provider, for the switch back (EnvWrite::original). Private: it may hold the user's keys.
constexpr std::string_view kEnvStashFileName = "gemini-env-stash";
// A larger .env is not kept, and a larger stash is not read.
constexpr std::uintmax_t kMaxStashBytes = 1u << 20;

// What a write does about the user's own .env.
enum class UsersEnv {
  Other,  // a write of another provider
  Leave,  // a switch from the user's own provider to another: keep their .env as it is now
  Own,    // a write of the user's own provider: their own text where it reads the same
          // (EnvWrite::users_own), the kept .env offered first and then dropped
};

Result<UsersEnv> users_env(database::Database& db, const Provider& provider, bool switching) {
  if (provider.id == kUsersOwnId) return UsersEnv::Own;
  if (!switching) return UsersEnv::Other;
  VZ_TRY(auto current, effective_current(db, AppType::Gemini));
  return current == kUsersOwnId ? UsersEnv::Leave : UsersEnv::Other;
}

// The file's bytes; none when it is absent or longer than kMaxStashBytes (`exists` tells which).
struct Small {
  std::optional<std::string> bytes;
  bool exists = false;
};

Result<Small> read_small(const std::filesystem::path& path) {
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(path, ec); !ec && size > kMaxStashBytes) return Small{{}, true};
  auto read = live::read_current(path);
  if (!read) return std::unexpected(read.error().to_app_error());
  const bool exists = read->has_value();
  return Small{std::move(*read), exists};
}

Result<OperationReport> write_files(database::Database& db, std::string_view op,
                                    const std::optional<GeminiProjection>& projection, PendingTarget target,
                                    const GeminiEdits* edits, UsersEnv users) {
  VZ_TRY(auto write, mode::operation::AppWrite::begin(db, "gemini"));
  const bool env_edits = edits && !edits->env.empty();
  const bool settings_edits = edits && !edits->settings.empty();

  std::optional<live::DotenvPatch> env_base;
  std::optional<live::JsonPatch> settings_base;
  if (projection) {
    env_base.emplace();
    env_base->set = projection->env;
    env_base->clear = &live::floor::gemini_floor_env;
    settings_base = projection->settings_patch();
  }
  EnvWrite env(env_base, edits);
  env.users_own = users == UsersEnv::Own;
  const SettingsWrite settings(settings_base, edits);

  // Read under the writer lock. A .env changed by another program between this read and the write
  // only makes the kept copy older: the switch back then finds it no longer reads the same.
  std::optional<live::WholeFile> stash;
  const auto stash_path = write.dir() / kEnvStashFileName;
  if (users == UsersEnv::Leave) {
    VZ_TRY(Small now, read_small(gemini_config::get_gemini_env_path()));
    VZ_TRY(Small kept, read_small(stash_path));
    if (now.bytes) {
      stash.emplace(std::move(now.bytes));
    } else if (kept.exists) {  // no .env, or one too large to keep: no older copy stays either
      stash.emplace(std::nullopt);
    }
  } else if (users == UsersEnv::Own) {
    VZ_TRY(Small kept, read_small(stash_path));
    env.original = std::move(kept.bytes);
    if (kept.exists) stash.emplace(std::nullopt);
  }

  std::vector<mode::operation::FileChange> files;
  if (projection || env_edits) files.push_back({live::LiveFile::private_file(gemini_config::get_gemini_env_path()), &env});
  if (projection || settings_edits) files.push_back({live::LiveFile{gemini_config::get_gemini_settings_path()}, &settings});
  if (stash) files.push_back({live::LiveFile::private_file(stash_path), &*stash});
  return write.run(op, files, std::move(target));
}

}  // namespace

Result<OperationReport> run_with_edits(database::Database& db, std::string_view op,
                                       const std::optional<GeminiProjection>& projection, PendingTarget target,
                                       const GeminiEdits* edits) {
  return write_files(db, op, projection, std::move(target), edits, UsersEnv::Other);
}

Result<OperationReport> run(database::Database& db, std::string_view op,
                            const std::optional<GeminiProjection>& projection, PendingTarget target) {
  return run_with_edits(db, op, projection, std::move(target), nullptr);
}

Result<OperationReport> switch_to(database::Database& db, const Provider& provider) {
  VZ_TRY(auto p, projection(provider));
  VZ_TRY(UsersEnv users, users_env(db, provider, true));
  return write_files(db, "switch", p, PendingTarget::pointer_to(provider.id), nullptr, users);
}

Result<OperationReport> reapply(database::Database& db, const Provider& provider) {
  VZ_TRY(auto p, projection(provider));
  VZ_TRY(UsersEnv users, users_env(db, provider, false));
  return write_files(db, "apply", p, PendingTarget{}, nullptr, users);
}

}  // namespace vevodaz::services::provider::gemini_direct
