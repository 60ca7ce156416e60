/*
 * Carries the file side of a provider change: reading the providers, planning the new text,
 * replacing the file and putting it back. plan_change takes no lock itself and relies on its
 * caller holding MODELS_LOCK, whereas get_providers takes the lock on its own. The bytes it read
 * travel in the plan as `previous`, and both the replacement and the restore compare the disk with
 * what they expect before touching it.
 */
#include "engine/tools/omp_config/commit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "engine/core/config_write.h"
#include "engine/tools/omp_config/models_text.h"
#include "engine/tools/omp_config/paths.h"

namespace vevodaz::omp_config {
namespace fs = std::filesystem;
namespace json = boost::json;

Result<json::object> get_providers() {
  auto guard = sync_utils::lock_file_operation(MODELS_LOCK);
  VZ_TRY(fs::path path, get_omp_models_path());
  VZ_TRY(FileText file, read_text(path));
  VZ_TRY(auto doc, parse(file.text));
  return providers(doc);
}

Result<void> replace_if_unchanged(const fs::path& path, const std::optional<std::string>& previous,
                                  std::string_view new_bytes) {
  if (new_bytes.size() > kMaxFileBytes) return std::unexpected(AppError::config("omp.errors.fileTooLarge"));
  VZ_TRY(auto current, read_bytes(path));
  // An absent file and an empty one differ here, since no value never equals an empty string.
  if (current != previous) return std::unexpected(AppError::concurrency("omp.errors.externalChange"));
  VZ_TRY(config::StagedWrite staged, config::stage_write(path, new_bytes, 0600, false));
  return std::move(staged).commit();
}

Result<void> restore_if_unchanged(const fs::path& path, const std::optional<std::string>& previous,
                                  std::string_view written) {
  VZ_TRY(auto current, read_bytes(path));
  if (!current || *current != written) return std::unexpected(AppError::concurrency("omp.errors.rollbackConflict"));
  if (previous) return config::atomic_write_private(path, *previous);
  // A file already gone is the wanted outcome, so ENOENT is not an error.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(AppError::io(path, IoError::from_errno(errno)));
  }
  return {};
}

Result<PlannedChange> plan_change(std::string_view key, const json::value* value, bool expects_key) {
  PlannedChange plan;
  VZ_TRY(plan.path, get_omp_models_path());
  VZ_TRY(FileText file, read_text(plan.path));
  auto doc = parse(file.text);
  if (!doc) return std::unexpected(manual_edit());
  VZ_TRY(json::object current, providers(*doc));
  const bool has_key = current.contains(key);
  if (!has_key && expects_key) {
    plan.skip = true;
    return plan;
  }
  if (has_key && !expects_key) return std::unexpected(AppError::config("omp.errors.duplicateProvider"));
  if (!file.bytes) {
    struct stat st {};
    // lstat does not follow links, so even a dangling link named models.json counts.
    if (::lstat((plan.path.parent_path() / "models.json").c_str(), &st) == 0) {
      return std::unexpected(AppError::config("omp.errors.legacyModelsJson"));
    }
  }
  VZ_TRY(plan.next, edit_provider(file.text, key, value));
  // Moved only now, because the check for a missing file above still needs it.
  plan.previous = std::move(file.bytes);
  return plan;
}

}  // namespace vevodaz::omp_config
