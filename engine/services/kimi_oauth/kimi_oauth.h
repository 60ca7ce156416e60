// services::kimi_oauth: Kimi Code providers that sign in through Kimi Code's own OAuth login
// instead of an API key. Such a provider's settings name the login ("/provider/oauth/key"); Kimi
// Code keeps its tokens in "<kimi data dir>/credentials/<name>.json". The provider service asks
// here before it makes such a provider current, and cleans up after one it deleted:
//
//   VZ_TRY_VOID(kimi_oauth::ensure_profile_signed_in(kimi_config::data_dir(), settings));
//   if (auto failed = kimi_oauth::forget_removed_profile(kimi_config::data_dir(), id, settings); !failed)
//     log->warn("[Kimi] 删除卡片后清理凭据失败: {}", failed.error());
//   auto names = kimi_oauth::account_nicknames();       // provider id -> nickname
//
// A login key never becomes a path unless it is a plain name (ASCII letters, digits, "-", "_"):
// "/", "." and anything else are refused before a file is looked at. The engine removes only
// credential files it made itself ("kimi-code-qrv-*"), and only under Kimi Code's lock
// (lock.h). The account store and the credential files: account.h. Blocking file work.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::services::kimi_oauth {

namespace lock {
struct Pacing;
}  // namespace lock

// A Kimi OAuth provider: "/provider/type" is exactly "kimi" and "/provider/oauth/key" is a text
// that is not blank.
bool is_kimi_oauth_provider(const boost::json::value& settings);

// The credential file of a login (`oauth` is the "/provider/oauth" object):
// `<data_dir>/credentials/<name>.json`, the name being the "key" without a leading "oauth/" (taken
// off only when the key is longer than five characters). Errors: "Missing Kimi OAuth reference"
// (no text "key"), "Invalid Kimi OAuth credential name" (empty, or any character but ASCII
// letters, digits, "-" and "_"), "This Kimi login uses a keyring; manage it in Kimi Code" (a text
// "storage" other than "file").
std::expected<std::filesystem::path, std::string> credential_path(const std::filesystem::path& data_dir,
                                                                   const boost::json::value& oauth);

// Other providers pass. For a Kimi OAuth provider, succeeds only when its credential file in
// `data_dir` holds a usable token; otherwise fails with the localized "kimi.account.not_signed_in"
// (the reason is not shown). Reads only.
[[nodiscard]] Result<void> ensure_profile_signed_in(const std::filesystem::path& data_dir,
                                                    const boost::json::value& settings);

// For a deleted Kimi OAuth provider `id`: removes its engine-made credential file from `data_dir`
// (under Kimi Code's lock; may wait about 90 s), then its entry in the account store. Other
// providers: nothing. Error texts: the removal's (the store is then not touched) or the store's.
// The lock is waited for through `pacing` (lock.h); without it, on the system clock.
std::expected<void, std::string> forget_removed_profile(const std::filesystem::path& data_dir, std::string_view id,
                                                        const boost::json::value& settings);
std::expected<void, std::string> forget_removed_profile(const std::filesystem::path& data_dir, std::string_view id,
                                                        const boost::json::value& settings,
                                                        const lock::Pacing& pacing);

// Provider id -> nickname of every stored identity that has one. Takes no lock; a store that
// cannot be read gives none.
std::map<std::string, std::string> account_nicknames();

}  // namespace vevodaz::services::kimi_oauth
