/*
 * Writes or removes one provider in all target profiles in a single edit_files_and_commit call,
 * which also receives the caller's database step. A write also covers the credentials file and
 * converts the settings once, so that every profile gets the same node. A removal touches only
 * profiles that exist and leaves the credentials alone.
 */
#include "engine/tools/dsh_config/save_and_commit.h"

#include "engine/tools/dsh_config/checks.h"
#include "engine/tools/dsh_config/credentials.h"
#include "engine/tools/dsh_config/paths.h"
#include "engine/tools/dsh_config/providers.h"

namespace vevodaz::dsh_config {
namespace {

// Credentials file first, then the target profiles.
Result<void> write_provider(std::string_view key, const boost::json::value& settings, bool create,
                            const DatabaseStep& database_step) {
  // Checked before the transaction begins, so a refusal here leaves every target untouched.
  VZ_TRY_VOID(ensure_providers_not_shadowed(home_patch_path()));
  std::vector<std::filesystem::path> profiles = target_paths();
  std::vector<std::filesystem::path> targets{credentials_path()};
  targets.insert(targets.end(), profiles.begin(), profiles.end());
  // Counts within profiles, not targets, which has the credentials in front; the callback drops
  // that first text for the same reason.
  std::size_t index = authoritative_index(profiles);
  return edit_files_and_commit(
      targets,
      [&](const std::vector<std::string>& texts) -> Result<std::vector<std::string>> {
        std::vector<std::string> profile_texts(texts.begin() + 1, texts.end());
        // A new provider needs an id that is free in the profiles; for an existing one the copies
        // are compared first, since all of them are about to be replaced.
        if (create) {
          VZ_TRY_VOID(ensure_provider_key_is_free(profiles, profile_texts, key));
        } else {
          VZ_TRY_VOID(ensure_provider_copies_agree(profiles, index, profile_texts, key));
        }
        VZ_TRY(NativeProvider native, native_provider(key, settings, texts[0]));
        std::vector<std::string> out{native.credentials_text};
        for (std::size_t i = 0; i < profiles.size(); ++i) {
          VZ_TRY(std::string edited, update_provider(profile_texts[i], key, native.node, create));
          // Gets the new credentials text, not texts[0], because a key stored just now is found
          // only there.
          VZ_TRY(std::string with_credentials,
                 restore_headless_credentials(profiles[i], edited, native.node, native.credentials_text));
          out.push_back(std::move(with_credentials));
        }
        return out;
      },
      database_step);
}

}  // namespace

// With create false the provider is replaced if present and added if not; no database step goes
// along.
Result<void> set_provider(std::string_view key, const boost::json::value& settings) {
  return write_provider(key, settings, false, {});
}

Result<void> save_and_commit(std::string_view key, const std::optional<boost::json::value>& settings, bool create,
                             const DatabaseStep& database_step) {
  // Settings mean a write, their absence a removal, for which create plays no part.
  if (settings) return write_provider(key, *settings, create, database_step);
  std::vector<std::filesystem::path> targets;
  for (auto& path : target_paths()) {
    // Leaving out missing files keeps a removal from creating empty profiles.
    if (file_exists(path)) targets.push_back(std::move(path));
  }
  // With no profile to edit, the database step still has to run, and its result becomes the result
  // of the call.
  if (targets.empty()) return database_step ? database_step() : Result<void>{};
  // Taken from the filtered list, so that the index fits the texts handed to the callback.
  std::size_t index = authoritative_index(targets);
  return edit_files_and_commit(
      targets,
      [&](const std::vector<std::string>& texts) -> Result<std::vector<std::string>> {
        VZ_TRY_VOID(ensure_provider_copies_agree(targets, index, texts, key));
        std::vector<std::string> out;
        out.reserve(texts.size());
        for (const auto& text : texts) {
          VZ_TRY(std::string edited, update_provider(text, key, std::nullopt, false));
          out.push_back(std::move(edited));
        }
        return out;
      },
      database_step);
}

}  // namespace vevodaz::dsh_config
