// codex_login: the Codex login stash, and the decision of what one Codex switch does to Codex's
// "auth.json" and to the stash.
//
// Switching Codex to a provider of its own key removes or replaces "auth.json", which would throw
// away a login the user made in Codex itself (a ChatGPT sign-in or an API key). The stash keeps
// every login the engine took out of "auth.json", keyed by an identity string, with the one taken
// out last and the file's exact bytes; returning to the provider that uses it writes the file back
// as it was.
//
//   auto loaded = codex_login::load_stash(official_rows, live_auth);    // reads the stash file
//   codex_login::AuthPlan p = codex_login::plan({.stash = std::move(loaded.stash),
//                                                .kind = codex_login::AuthWrite::non_official(), ...});
//   if (p.stash) VZ_TRY(std::string bytes, codex_login::stash_file_text(*p.stash));   // write with auth.json
//
// `plan` and the stash methods are pure: they never touch a file and never fail (wrong JSON types,
// missing members and undecodable tokens count as absent or as not expired). `load_stash` only
// reads. Writing the stash belongs to the Codex direct writer, in the same journalled write as
// "auth.json", under its writer lock: the stash is never written from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"

namespace vevodaz::services::provider::codex_login {

// The file's name in the engine directory.
inline constexpr std::string_view kStashFileName = "codex-login-stash.json";

// An auth value is a JSON object shaped like Codex's "auth.json"; anything else carries no login.

// The key a login is stashed under: "sub:<subject>|account:<account id>", "sub:<subject>",
// "account:<account id>", "api-key" (neither, but a non-blank "OPENAI_API_KEY") or "unknown". The
// account id is "/tokens/account_id" trimmed, counted only when not blank.
std::string identity(const boost::json::value& auth);

// What an official provider's stored auth asks of the live login: "api-key:" followed by the
// lower-case hex SHA-256 of the trimmed key for a key-only auth; its identity when it carries
// credential login material; none otherwise.
std::optional<std::string> official_login_requirement(const boost::json::value& auth);

struct LoginStash {
  // The identity of the login most recently put into the stash.
  std::optional<std::string> last;
  // Identity -> auth value, in byte order of the identities.
  std::map<std::string, boost::json::value> logins;
  // Identity -> the bytes of the "auth.json" the login was taken from, when known. A text is only
  // ever written back for a login it still reads as.
  std::map<std::string, std::string> texts;
  // 1 in the current format; 0 for a file without "version".
  std::uint32_t version = 1;
  // Not stored: true when this is exactly what was read from the file.
  bool persisted = false;

  // A new stash (version 1, not persisted) holding each row with credential login material under
  // its identity; the first row of an identity wins. `rows` are the stored auths of the official
  // Codex providers, in database order.
  static LoginStash seeded_from_rows(std::span<const boost::json::value> rows);
  // A stash read from a file without "version" brought to version 1 (not persisted): entries
  // re-keyed by identity (a later old key wins a clash), `last` kept only when it named an entry,
  // and rows added under their identity when their user is already known here or in the live
  // login, unless the row is the live login itself.
  static LoginStash upgraded(const LoginStash& old, std::span<const boost::json::value> rows,
                             const std::optional<boost::json::value>& live_auth);

  // Stashes a copy of the auth under its identity (replacing an earlier one, and its text) and
  // makes it `last`; `text` is the file the auth was read from, when known.
  void put(const boost::json::value& auth, std::optional<std::string_view> text = std::nullopt);
  // Removes and returns the login under the key, with its text; clears `last` when it named that
  // key. Nothing stashed under the key: none, and `last` stays.
  std::optional<boost::json::value> take(std::string_view key);

  friend bool operator==(const LoginStash&, const LoginStash&) = default;
};

// The stash file's text: pretty JSON with two-space indentation, members "logins" (identities in
// byte order), "last" (left out when none), "version" (1) and "texts" (identity -> file text, left
// out when empty), in that order; no final line feed.
// Fails only for a value JSON cannot hold (a non-finite number), as JsonSerialize.
[[nodiscard]] Result<std::string> stash_file_text(const LoginStash& stash);

// The stash a file text holds, `persisted` true. Every member is optional ("logins" missing: empty;
// "last" missing or null: none; "version" missing: 0); unknown members are ignored. Fails
// with a description for text that is not JSON, not an object, or has a member of the wrong type
// ("logins" not an object, "last" not a string, "version" not an integer from 0 to 4294967295,
// "texts" not an object of strings).
[[nodiscard]] std::expected<LoginStash, std::string> parse_stash_file(std::string_view text);

// <engine dir>/codex-login-stash.json.
std::filesystem::path stash_path();

struct LoadedStash {
  LoginStash stash;
  // Set when the file could not be parsed: the stash is then empty, version 0, persisted, and a
  // switch that would have to change it must be refused with this text (nothing is lost).
  std::optional<std::string> parse_error;
};

// Loads the stash before a Codex switch. A missing or unreadable file gives the stash seeded from
// `rows`; a file that does not parse (or is over the 32 MiB read limit) gives an empty persisted
// version-0 stash with the reason, logging "Codex 登录暂存 {} 无法解析: {}"; a version-0 file is
// upgraded with `rows` and `live_auth`; any other file is taken as read. Reads only.
LoadedStash load_stash(std::span<const boost::json::value> rows, const std::optional<boost::json::value>& live_auth);

// What the Codex direct writer is about to do with "auth.json".
struct AuthWrite {
  // A non-official provider becomes Codex's direct provider. `login` is its stored auth when that
  // auth is the user's "auth.json" rather than the provider's key (see
  // `codex_direct::signs_in_with_login_file`: Codex's own OpenAI provider, or a provider of the
  // user's own that takes its key elsewhere); none for a provider whose config.toml carries the
  // stored key. Such a login stays in the file, and comes back from the stash when the stash holds
  // that very login.
  struct NonOfficial {
    std::optional<boost::json::value> login;
  };
  // The switch does not own "auth.json" (a route through the local proxy to a non-official
  // provider, or no provider at all).
  struct LeaveAlone {};
  // The official provider becomes direct; `auth` is its stored auth ({} when it has none).
  struct Official {
    boost::json::value auth;
  };
  // A managed ChatGPT account becomes direct; `auth` is what that account needs in "auth.json".
  struct Managed {
    boost::json::value auth;
  };
  std::variant<NonOfficial, LeaveAlone, Official, Managed> value;
};

// What `plan` does to "auth.json".
struct AuthAction {
  struct Write {
    boost::json::value auth;
    // The exact bytes to write (the file a stashed login came from); none: `auth` as sorted JSON.
    std::optional<std::string> text;
  };
  struct Remove {};  // delete it if it exists
  struct Keep {};
  std::variant<Write, Remove, Keep> value;
};

struct LoginPlanInput {
  LoginStash stash{};
  AuthWrite kind{};
  // NonOfficial: leave the login in "auth.json". LeaveAlone: bring the last stashed login back.
  bool keep_or_restore = false;
  // The trimmed API keys of the database's non-official Codex providers.
  std::vector<std::string> provider_keys{};
  // "auth.json" parsed: none when absent or unreadable, null when it is not JSON.
  std::optional<boost::json::value> live_auth{};
  // "auth.json"'s bytes as read, kept with a login that goes into the stash.
  std::optional<std::string> live_text{};
  // The stored auth of the provider being left, only when it is official and not a managed account.
  std::optional<boost::json::value> outgoing_official_auth{};
  std::int64_t now_secs = 0;
  // The current "auth.json" was written by the engine for a managed ChatGPT account.
  bool live_is_managed = false;
};

struct AuthPlan {
  // None: the stash file stays untouched. Present: persisted, and the writer writes it.
  std::optional<LoginStash> stash{};
  AuthAction auth{};
  // Whether the resulting "auth.json" carries OpenAI account material.
  bool has_openai_account = false;
};

// The decision for one Codex switch: stash the login the user made in Codex before it is removed
// or replaced, and write a stashed login back when its provider returns. Never fails.
AuthPlan plan(LoginPlanInput input);

// Whether the stashed login's access token ("/tokens/access_token", a JWT read without checking
// it) has expired at `now_secs`: only an integer "exp" in the signed 64-bit range that is at most
// `now_secs` counts; anything unreadable counts as not expired.
bool access_token_expired(const boost::json::value& auth, std::int64_t now_secs);

}  // namespace vevodaz::services::provider::codex_login
