/*
 * Decides what happens to "auth.json" when the Codex provider is switched, and keeps logins
 * displaced from that file in a stash so a later switch can put them back. load_stash() reads the
 * stash or builds a first one from the provider rows; plan() then works on a copy of it and
 * returns an action for the file, plus a new stash if one must be stored. Nothing here writes to
 * disk: the caller carries out the plan, with stash_file_text() giving the text to store. Entries
 * are keyed by identity(), so a change to its format orphans stored logins unless they are rekeyed
 * as upgraded() does.
 */
#include "engine/services/provider/codex/login.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/text/base64.h"
#include "engine/live/engine.h"
#include "engine/tools/codex_config/files.h"
#include "engine/tools/codex_config/login.h"

namespace vevodaz::services::provider::codex_login {

namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("vevodaz_lib::services::provider::codex_login");
  return l;
}

// The member's text when the value is an object holding a string there.
std::optional<std::string_view> string_member(const json::value& v, std::string_view key) {
  // The returned view points into `v`, so the value must outlive it and stay unmodified; the same
  // holds for token_member() and api_key().
  const auto* obj = v.if_object();
  if (obj == nullptr) return std::nullopt;
  const auto* member = obj->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->get_string());
}

// "/tokens/<key>" when it is a string.
std::optional<std::string_view> token_member(const json::value& auth, std::string_view key) {
  const auto* obj = auth.if_object();
  if (obj == nullptr) return std::nullopt;
  const auto* tokens = obj->if_contains("tokens");
  if (tokens == nullptr) return std::nullopt;
  return string_member(*tokens, key);
}

// "OPENAI_API_KEY" trimmed, when it is a string that is not blank.
std::optional<std::string_view> api_key(const json::value& auth) {
  auto key = string_member(auth, "OPENAI_API_KEY");
  if (!key) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(*key);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool has_credentials(const json::value& auth) { return codex_config::codex_auth_has_credential_login_material(auth); }

// Takes the login under `key` out of the stash as the write that puts it back: with the bytes of
// the file it came from when they still read as that login, so "auth.json" returns as it was.
std::optional<AuthAction::Write> take_for_writing(LoginStash& stash, const std::string& key) {
  std::optional<std::string> text;
  // The text is copied first because take() erases it together with the login.
  if (auto it = stash.texts.find(key); it != stash.texts.end()) text = it->second;
  auto value = stash.take(key);
  if (!value) return std::nullopt;
  if (text) {
    auto parsed = formats::json::parse(*text);
    // Compares parsed values, not bytes: spacing may differ freely, but if the text fails to parse
    // or says something else it is dropped and the write carries the value alone.
    if (!parsed || *parsed != *value) text.reset();
  }
  return AuthAction::Write{std::move(*value), std::move(text)};
}

std::string_view json_type_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

}  // namespace

// Builds the key from whichever parts exist: user "u" with account "a" gives "u|account:a", the
// account alone gives "account:a". A blank account counts as none. With neither, the result is
// "api-key" for every non-blank key, so different API keys collide and callers that must tell them
// apart have to compare the whole value.
std::string identity(const json::value& auth) {
  auto user = codex_config::extract_codex_auth_user_identity(auth);
  std::optional<std::string_view> account;
  if (auto raw = token_member(auth, "account_id")) {
    auto trimmed = trim_unicode_whitespace(*raw);
    if (!trimmed.empty()) account = trimmed;
  }
  if (user && account) return fmt::format("{}|account:{}", *user, *account);
  if (user) return *user;
  if (account) return fmt::format("account:{}", *account);
  return api_key(auth) ? "api-key" : "unknown";
}

// Unlike identity(), tells API keys apart, by the hash of the trimmed key, without exposing the
// key itself. Credentials win over a key held beside them; a value with neither yields nothing.
std::optional<std::string> official_login_requirement(const json::value& auth) {
  if (auto key = api_key(auth); key && !has_credentials(auth)) {
    return "api-key:" + live::sha256_hex(*key);
  }
  if (has_credentials(auth)) return identity(auth);
  return std::nullopt;
}

LoginStash LoginStash::seeded_from_rows(std::span<const json::value> rows) {
  LoginStash stash;
  for (const auto& row : rows) {
    if (!has_credentials(row)) continue;
    // For rows sharing an identity the first one stays.
    stash.logins.try_emplace(identity(row), row);
  }
  return stash;
}

// Rekeys a version 0 stash under the present identity() and adds rows that belong to users already
// known from the stash or from the live login. Texts are not carried over, so these logins are
// later written from their values.
LoginStash LoginStash::upgraded(const LoginStash& old, std::span<const json::value> rows,
                                const std::optional<json::value>& live_auth) {
  LoginStash out;
  if (old.last) {
    // The old `last` is resolved through the old keys, since the login it names may get a
    // different key now; if it names no entry, `last` stays empty.
    if (auto it = old.logins.find(*old.last); it != old.logins.end()) out.last = identity(it->second);
  }
  for (const auto& [key, value] : old.logins) out.logins.insert_or_assign(identity(value), value);

  const json::value* current = (live_auth && has_credentials(*live_auth)) ? &*live_auth : nullptr;
  std::set<std::string> known_users;
  if (current != nullptr) {
    if (auto user = codex_config::extract_codex_auth_user_identity(*current)) known_users.insert(std::move(*user));
  }
  for (const auto& [key, value] : out.logins) {
    if (auto user = codex_config::extract_codex_auth_user_identity(value)) known_users.insert(std::move(*user));
  }
  const std::optional<std::string> current_id =
      current != nullptr ? std::optional<std::string>(identity(*current)) : std::nullopt;
  for (const auto& row : rows) {
    if (!has_credentials(row)) continue;
    auto user = codex_config::extract_codex_auth_user_identity(row);
    // A row whose user cannot be read, or is not among the known ones, is left out.
    if (!user || !known_users.contains(*user)) continue;
    std::string id = identity(row);
    // The live login is already in "auth.json", so its row is not stashed as well.
    if (current_id && *current_id == id) continue;
    // try_emplace lets a login already in the stash win over the row's copy.
    out.logins.try_emplace(std::move(id), row);
  }
  // Version 1 stops the next load from upgrading again, and clearing `persisted` makes plan()
  // return the stash for storing even if the switch changes nothing in it.
  out.version = 1;
  out.persisted = false;
  return out;
}

void LoginStash::put(const json::value& auth, std::optional<std::string_view> text) {
  std::string key = identity(auth);
  logins.insert_or_assign(key, auth);
  if (text) {
    texts.insert_or_assign(key, std::string(*text));
  } else {
    // Without this, the text of an earlier login under the same key would stay paired with the new
    // value.
    texts.erase(key);
  }
  last = std::move(key);
}

// Removes the login, its text and, if it points here, `last`, so that `last` does not name a login
// that has left. An unknown key changes nothing.
std::optional<json::value> LoginStash::take(std::string_view key) {
  auto it = logins.find(std::string(key));
  if (it == logins.end()) return std::nullopt;
  json::value taken = std::move(it->second);
  logins.erase(it);
  texts.erase(std::string(key));
  if (last && *last == key) last.reset();
  return taken;
}

Result<std::string> stash_file_text(const LoginStash& stash) {
  json::object logins;
  for (const auto& [key, value] : stash.logins) logins[key] = value;  // the map is in byte order
  json::object file;
  file["logins"] = std::move(logins);
  if (stash.last) file["last"] = *stash.last;
  // Written as 1 whatever stash.version holds, so the stored file loads without an upgrade.
  file["version"] = std::uint64_t{1};
  if (!stash.texts.empty()) {
    json::object texts;
    for (const auto& [key, text] : stash.texts) texts[key] = text;
    file["texts"] = std::move(texts);
  }
  auto text = formats::json::write_pretty(file);
  if (!text) return std::unexpected(AppError::json_serialize(std::move(text).error()));
  return std::move(*text);
}

std::expected<LoginStash, std::string> parse_stash_file(std::string_view text) {
  auto parsed = formats::json::parse(text);
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const auto* obj = parsed->if_object();
  if (obj == nullptr) return std::unexpected(fmt::format("expected an object, found {}", json_type_name(*parsed)));

  LoginStash stash;
  // A file with no "version" member counts as version 0, which sends it through upgraded() in
  // load_stash().
  stash.version = 0;
  stash.persisted = true;
  if (const auto* logins = obj->if_contains("logins")) {
    const auto* map = logins->if_object();
    if (map == nullptr) return std::unexpected(fmt::format("\"logins\" must be an object, found {}", json_type_name(*logins)));
    for (const auto& member : *map) stash.logins.insert_or_assign(std::string(member.key()), member.value());
  }
  // Null is accepted as absent for "last" only; a null "logins" or "texts" is an error.
  if (const auto* last = obj->if_contains("last"); last != nullptr && !last->is_null()) {
    if (!last->is_string()) return std::unexpected(fmt::format("\"last\" must be a string, found {}", json_type_name(*last)));
    stash.last = std::string(last->get_string());
  }
  if (const auto* texts = obj->if_contains("texts")) {
    const auto* map = texts->if_object();
    if (map == nullptr) return std::unexpected(fmt::format("\"texts\" must be an object, found {}", json_type_name(*texts)));
    for (const auto& member : *map) {
      if (!member.value().is_string()) {
        return std::unexpected(fmt::format("\"texts\" must hold strings, found {} under \"{}\"",
                                           json_type_name(member.value()), std::string_view(member.key())));
      }
      stash.texts.insert_or_assign(std::string(member.key()), std::string(member.value().get_string()));
    }
  }
  if (const auto* version = obj->if_contains("version")) {
    std::optional<std::uint64_t> number;
    if (version->is_uint64()) number = version->get_uint64();
    // The parser may deliver a whole number as either signed or unsigned, so both are taken. Thus
    // 1 passes, while -1, 1.5 and 4294967296 are refused below.
    if (version->is_int64() && version->get_int64() >= 0) number = static_cast<std::uint64_t>(version->get_int64());
    if (!number || *number > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(fmt::format("\"version\" must be an integer from 0 to 4294967295, found {}",
                                         formats::json::write_compact(*version).value_or(std::string(json_type_name(*version)))));
    }
    stash.version = static_cast<std::uint32_t>(*number);
  }
  return stash;
}

std::filesystem::path stash_path() { return config::get_app_config_dir() / kStashFileName; }

LoadedStash load_stash(std::span<const json::value> rows, const std::optional<json::value>& live_auth) {
  const auto path = stash_path();
  auto text = codex_config::read_limited_string(path);
  std::optional<std::string> problem;
  if (!text) {
    // A file too large to read is kept and treated as damaged, so no switch replaces the logins
    // it may hold; a file that is absent or cannot be read starts the stash afresh.
    if (!text.error().is<AppError::Config>()) return {LoginStash::seeded_from_rows(rows), std::nullopt};
    problem = text.error().to_string();
  }
  if (!problem) {
    auto stash = parse_stash_file(*text);
    if (stash) {
      if (stash->version == 0) return {LoginStash::upgraded(*stash, rows, live_auth), std::nullopt};
      return {std::move(*stash), std::nullopt};
    }
    problem = std::move(stash).error();
  }
  logger()->warn("Codex 登录暂存 {} 无法解析: {}", path_display(path), *problem);
  // The damaged file is answered with an empty stash marked as persisted, so an untouched one is
  // not returned by plan() for storing. The problem text beside it is how the caller tells this
  // from a stash that is really empty.
  LoginStash empty;
  empty.version = 0;
  empty.persisted = true;
  return {std::move(empty), std::move(problem)};
}

// Reads "exp" from the payload of a JWT without checking the signature. Only a readable
// whole-number "exp" can make a token expired; a missing or malformed one counts as not expired.
// The limit is inclusive: with now_secs 1000, an "exp" of 1000 is expired and 1001 is not.
bool access_token_expired(const json::value& auth, std::int64_t now_secs) {
  auto token = token_member(auth, "access_token");
  if (!token) return false;
  auto first_dot = token->find('.');
  if (first_dot == std::string_view::npos) return false;
  std::string_view payload = token->substr(first_dot + 1);
  // Cuts off the signature; if there is no second dot, find() returns npos and the rest is kept
  // whole.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  auto bytes = formats::text::base64_decode(payload, formats::text::Base64Alphabet::kUrlSafe,
                                            formats::text::Base64Padding::kForbidden);
  if (!bytes) return false;
  auto claims = formats::json::parse(*bytes);
  if (!claims || !claims->is_object()) return false;
  const auto* exp = claims->get_object().if_contains("exp");
  if (exp == nullptr) return false;
  if (exp->is_int64()) return exp->get_int64() <= now_secs;
  if (exp->is_uint64()) {
    const std::uint64_t value = exp->get_uint64();
    // Such a value lies beyond any now_secs, so it is not expired, and the cast below would not
    // preserve it.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return static_cast<std::int64_t>(value) <= now_secs;
  }
  return false;
}

AuthPlan plan(LoginPlanInput input) {
  // The stash in `input` must stay unmodified, because the end of the function compares the
  // working copy `s` with it.
  const LoginStash& original = input.stash;
  LoginStash s = original;

  // 1. What "auth.json" holds now: a login the user made, or a key the engine itself wrote.
  std::optional<json::value> user_login;
  bool own_key = false;
  if (input.live_auth && !input.live_is_managed) {
    const json::value& live = *input.live_auth;
    bool is_own_key = false;
    // A file with credentials is the user's even if it also holds one of the provider keys.
    if (!has_credentials(live)) {
      if (auto key = string_member(live, "OPENAI_API_KEY")) {
        const auto trimmed = trim_unicode_whitespace(*key);
        is_own_key = std::find(input.provider_keys.begin(), input.provider_keys.end(), trimmed) !=
                     input.provider_keys.end();
      }
    }
    if (is_own_key) {
      // Leaving user_login empty here keeps the engine's key from being stashed as a login of the
      // user's.
      own_key = true;
    } else if (codex_config::codex_auth_has_login_material(live)) {
      user_login = live;
    }
  }

  // 2. The official provider being left takes its login out of the stash, unless "auth.json"
  //    still holds a login of the user's.
  if (input.outgoing_official_auth && !user_login && !input.live_is_managed) {
    if (has_credentials(*input.outgoing_official_auth)) {
      s.take(identity(*input.outgoing_official_auth));
    } else if (s.last) {
      const std::string last = *s.last;
      s.take(last);
    }
    // Cleared in both cases, so the branches below that fall back on `last` cannot bring back a
    // login of the provider being left.
    s.last.reset();
  }

  // The file then holds only what the engine put there, so it can be removed without stashing
  // anything.
  const bool drop_engine_file = own_key || input.live_is_managed;
  AuthAction action{AuthAction::Keep{}};
  // No text goes with the value, since it comes from the provider and not from a stashed file.
  auto write = [&](json::value v) { action = AuthAction{AuthAction::Write{std::move(v), std::nullopt}}; };
  auto write_taken = [&](AuthAction::Write w) { action = AuthAction{std::move(w)}; };
  auto remove = [&] { action = AuthAction{AuthAction::Remove{}}; };
  auto keep = [&] { action = AuthAction{AuthAction::Keep{}}; };

  // 3. By the kind of switch.
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, AuthWrite::NonOfficial>) {
          const std::string login_key = kind.login ? identity(*kind.login) : std::string();
          const auto stashed = kind.login ? s.logins.find(login_key) : s.logins.end();
          if (kind.login && user_login && *user_login == *kind.login) {
            // The provider signs in with "auth.json" itself, and the file holds its login.
            keep();
          } else if (stashed != s.logins.end() && stashed->second == *kind.login &&
                     !(input.keep_or_restore && user_login)) {
            // Its login was taken out of the file earlier: the file comes back as it was. (Taken
            // before the user's login goes in: two API-key logins share one identity.)
            auto back = take_for_writing(s, login_key);
            if (user_login) s.put(*user_login, input.live_text);
            write_taken(std::move(*back));
          } else if (drop_engine_file) {
            remove();
          } else if (input.keep_or_restore) {
            keep();
          } else {
            // Reached only when the file is not the engine's and need not be kept. The user's
            // login goes into the stash before the file is removed; a file without login material
            // is removed too.
            if (user_login) s.put(*user_login, input.live_text);
            if (input.live_auth) {
              remove();
            } else {
              keep();
            }
          }
        } else if constexpr (std::is_same_v<K, AuthWrite::LeaveAlone>) {
          if (input.live_is_managed) {
            remove();
          } else if (user_login || !input.keep_or_restore) {
            keep();
          } else {
            std::optional<AuthAction::Write> restored;
            if (s.last) {
              auto it = s.logins.find(*s.last);
              // Expiry is tested before anything is taken, so an expired login stays in the stash
              // and the file is left as it is.
              if (it != s.logins.end() && !access_token_expired(it->second, input.now_secs)) {
                const std::string last = *s.last;
                restored = take_for_writing(s, last);
              }
            }
            if (restored) {
              write_taken(std::move(*restored));
            } else {
              keep();
            }
          }
        } else if constexpr (std::is_same_v<K, AuthWrite::Official>) {
          const json::value& value = kind.auth;
          if (api_key(value) && !has_credentials(value)) {
            // The user's login is stashed only if it differs from the value about to be written,
            // otherwise the same login would sit in both places.
            if (user_login && *user_login != value) s.put(*user_login, input.live_text);
            write(value);
            // Leaves only the visitor; the steps after it still run.
            return;
          }
          const std::optional<std::string> new_id =
              has_credentials(value) ? std::optional<std::string>(identity(value)) : std::nullopt;
          if (user_login) {
            // With the same identity the file wins, even if its tokens differ from the provider's
            // copy. For logins with credentials that copy is never written in this branch: only a
            // stashed one is.
            if (!new_id || identity(*user_login) == *new_id) {
              keep();
            } else if (s.logins.contains(*new_id)) {
              auto v = take_for_writing(s, *new_id);
              s.put(*user_login, input.live_text);
              write_taken(std::move(*v));
            } else {
              keep();
            }
          } else if (new_id) {
            // The file holds no login of the user's here, so nothing needs stashing before it is
            // replaced.
            if (auto v = take_for_writing(s, *new_id)) {
              write_taken(std::move(*v));
            } else if (drop_engine_file) {
              remove();
            } else {
              keep();
            }
          } else {
            // The provider names no login of its own, so the one stashed last is used, here
            // without looking at its expiry.
            std::optional<AuthAction::Write> v;
            if (s.last) {
              const std::string last = *s.last;
              v = take_for_writing(s, last);
            }
            if (v) {
              write_taken(std::move(*v));
            } else if (drop_engine_file) {
              remove();
            } else {
              keep();
            }
          }
        } else {
          // A new alternative in AuthWrite fails to compile here instead of being handled as
          // Managed.
          static_assert(std::is_same_v<K, AuthWrite::Managed>);
          if (user_login) s.put(*user_login, input.live_text);
          write(kind.auth);
        }
      },
      input.kind.value);

  // 4. Whether the resulting file signs in to an OpenAI account.
  bool has_openai_account = false;
  // Remove leaves the flag false, and so does keeping a file that holds no login of the user's.
  if (const auto* w = std::get_if<AuthAction::Write>(&action.value)) {
    has_openai_account = codex_config::codex_auth_has_openai_account_material(w->auth);
  } else if (std::holds_alternative<AuthAction::Keep>(action.value)) {
    has_openai_account = user_login && codex_config::codex_auth_has_openai_account_material(*user_login);
  }

  // 6. The stash is written only when it changed, or when it was never stored as it is.
  AuthPlan out;
  out.auth = std::move(action);
  out.has_openai_account = has_openai_account;
  // A stash that was just seeded or upgraded is returned even if unchanged, provided its
  // `persisted` is false. When out.stash is empty, the caller has nothing to store.
  if (!(s == original && original.persisted)) {
    s.persisted = true;
    out.stash = std::move(s);
  }
  return out;
}

}  // namespace vevodaz::services::provider::codex_login
