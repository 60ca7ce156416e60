// Carrying a Codex write out, and the login readers and predictions it shares with the mode
// controller.
#include <chrono>
#include <memory>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_json.h"
#include "engine/core/log.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/utf8.h"
#include "engine/live/engine.h"
#include "engine/live/patch/toml_patch.h"
#include "engine/mode/state.h"
#include "engine/services/provider/codex/client_catalog.h"
#include "engine/services/provider/codex/direct.h"
#include "engine/services/provider/editors/toml.h"
#include "engine/settings/accessors.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/files.h"
#include "engine/tools/codex_config/live_auth.h"
#include "engine/tools/codex_config/managed_marker.h"

namespace vevodaz::services::provider::codex_direct {

namespace json = boost::json;
using codex_config::CodexAuthStoreMode;
using codex_login::AuthAction;
using codex_login::AuthPlan;
using codex_login::AuthWrite;
using live::project::CustomAuth;
using live::project::RouteWrite;
using mode::operation::FileChange;
using mode::operation::OperationReport;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("vevodaz_lib::services::provider::codex_direct");
  return l;
}

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Returned from both outcomes of the catalog login check in run_with_edits: Codex would end up
// with no login at all, or with one whose key differs from the key the official rows were fetched
// for.
AppError login_changed() {
  return AppError::localized("codex.official_models_login_changed",
                             "Codex 的登录在这次操作期间变了，官方模型列表对不上新的登录。本次没有写入任何文件，请重试",
                             "The Codex login changed during this operation, so the official model list no longer "
                             "matches it. Nothing was written; please try again");
}

AppError stash_unreadable(const std::filesystem::path& path, std::string_view reason) {
  const std::string shown = path_display(path);
  return AppError::localized(
      "codex.login_stash_unreadable",
      fmt::format("Codex 登录暂存 {} 无法解析（{}）。这次切换要把 auth.json 里的登录存进去，照写会覆盖暂存里原有的登录。"
                  "请修复或移走这个文件后重试。本次没有写入任何文件",
                  shown, reason),
      fmt::format("The Codex login stash {} cannot be parsed ({}). This switch needs to save the login from auth.json "
                  "into it, and writing it would overwrite the logins it already holds. Repair or move the file away "
                  "and try again. Nothing was written",
                  shown, reason));
}

// Folds "nothing stored" and "read failed" into none. That is enough for the Keyring store mode,
// which has no file to fall back to; the Auto mode needs the two kept apart and uses read_keyring
// instead.
std::optional<json::value> keyring_now() {
  auto login = codex_official_models::env()->keychain();
  if (auto* found = std::get_if<subscription::KeychainLogin>(&login)) return found->auth;
  return std::nullopt;
}

// The keyring read now: a login, nothing stored (Empty), or a failed read.
KeyringLogin read_keyring() {
  auto login = codex_official_models::env()->keychain();
  if (auto* found = std::get_if<subscription::KeychainLogin>(&login)) {
    return KeyringLogin{KeyringLogin::Kind::Found, found->auth};
  }
  // Empty and Failed must stay distinct: sign_in_after falls back to "auth.json" in Auto mode only
  // after Empty.
  if (std::holds_alternative<subscription::KeychainNoLogin>(login)) return KeyringLogin{KeyringLogin::Kind::Empty, {}};
  return KeyringLogin{KeyringLogin::Kind::Failed, {}};
}

bool removes_auth(const AuthPlan& plan) { return std::holds_alternative<AuthAction::Remove>(plan.auth.value); }

}  // namespace

// ---- login prediction ----

CurrentAuth read_current_auth() {
  // The result has three shapes. An absent file leaves all fields none, a failed read sets only
  // `unreadable`, and a file that was read sets both `value` and `bytes`. A file holding the text
  // abc, for example, gives a null `value` and the bytes "abc".
  CurrentAuth out;
  auto current = live::read_current(codex_config::get_codex_auth_path());
  if (!current) {
    out.unreadable = current.error().to_app_error().to_string();
    return out;
  }
  if (!*current) return out;
  auto parsed = formats::json::parse(**current);
  // A file that is there but not JSON still counts as a login file (null), so it is not mistaken
  // for an absent one.
  out.value = parsed ? std::move(*parsed) : json::value(nullptr);
  // Moved only after parsing, because the parser reads from this same buffer.
  out.bytes = std::move(**current);
  return out;
}

LoadedStash load_stash(const std::filesystem::path& dir, std::span<const json::value> rows,
                       const std::optional<json::value>& current) {
  const auto path = dir / codex_login::kStashFileName;
  // Held to the limit of every Codex file we read: a larger one is not read into memory, and is
  // kept as a damaged stash that no write replaces.
  std::error_code size_ec;
  // A failed size query, as for an absent file, is no error here: it falls through to the read
  // below. Only a strictly larger file is refused, so one of exactly kMaxReadBytes bytes is still
  // read. `raw` stays none on this path, but `parse_error` makes run_with_edits stop before it
  // would build a guard from it.
  if (const auto size = std::filesystem::file_size(path, size_ec); !size_ec && size > codex_config::kMaxReadBytes) {
    const std::string problem = codex_config::too_large(path).to_string();
    logger()->warn("Codex 登录暂存 {} 无法解析: {}", path_display(path), problem);
    LoadedStash out;
    out.stash.version = 0;
    out.stash.persisted = true;
    out.parse_error = problem;
    return out;
  }
  auto read = live::read_current(path);
  // A failed read and an absent file are treated alike: the logins stored in the provider rows
  // become the starting stash. `raw` stays none, so a later stash write is guarded as if no file
  // existed.
  if (!read || !*read) return LoadedStash{codex_login::LoginStash::seeded_from_rows(rows), std::nullopt, std::nullopt};
  LoadedStash out;
  out.raw = **read;
  if (auto parsed = formats::json::parse(*out.raw); parsed && parsed->is_null()) {
    // A file holding JSON null is seeded like an absent one, but `raw` keeps its bytes, so
    // replacing it still requires those bytes to be there.
    out.stash = codex_login::LoginStash::seeded_from_rows(rows);
    return out;
  }
  auto stash = codex_login::parse_stash_file(*out.raw);
  if (!stash) {
    logger()->warn("Codex 登录暂存 {} 无法解析: {}", path_display(path), stash.error());
    // The empty stash only lets the login decision go on. `parse_error` is what protects the file:
    // run_with_edits refuses as soon as that decision wants to write a stash.
    out.stash.version = 0;
    out.stash.persisted = true;
    out.parse_error = std::move(stash).error();
    return out;
  }
  if (stash->version == 0) {
    // Version 0 is converted with the help of the provider rows and the login now in "auth.json";
    // any other version that parsed is taken as it stands.
    out.stash = codex_login::LoginStash::upgraded(*stash, rows, current);
  } else {
    out.stash = std::move(*stash);
    out.stash.persisted = true;
  }
  return out;
}

bool live_is_managed(const Prepared& prepared, const std::optional<json::value>& current) {
  if (!current) return false;
  // Both accounts are checked because, when moving from one managed account to another, the file
  // may hold the login of either: the one being left, or the target's if it was written before.
  if (prepared.switch_away &&
      codex_config::codex_auth_matches_recorded_managed_oauth(*current, prepared.switch_away->account_id)) {
    return true;
  }
  return prepared.managed &&
         codex_config::codex_auth_matches_recorded_managed_oauth(*current, prepared.managed->account_id);
}

std::optional<json::value> file_after(const AuthPlan& plan, const std::optional<json::value>& current) {
  // The cases mirror the three actions of a plan. Write yields its new value, Remove yields none,
  // and what remains is Keep, where the file stays as it was read.
  if (const auto* w = std::get_if<AuthAction::Write>(&plan.auth.value)) return w->auth;
  if (removes_auth(plan)) return std::nullopt;
  return current;
}

std::string read_config_text() {
  auto current = live::read_current(codex_config::get_codex_config_dir() / "config.toml");
  if (!current || !*current) return {};
  return formats::text::lossy_utf8(**current);
}

std::optional<json::value> sign_in_after(const AuthPlan& plan, const std::optional<json::value>& current,
                                         const KeyringLogin& keyring, CodexAuthStoreMode mode, bool read_keyring_now) {
  using K = KeyringLogin::Kind;
  switch (mode) {
    case CodexAuthStoreMode::File:
      return file_after(plan, current);
    case CodexAuthStoreMode::Keyring:
      // In Keyring mode "auth.json" plays no part, so the plan's effect on the file is ignored. A
      // keyring read in advance wins; Empty and Failed both end as no login.
      if (keyring.kind == K::Found) return keyring.auth;
      if (keyring.kind == K::NotRead && read_keyring_now) return keyring_now();
      return std::nullopt;
    case CodexAuthStoreMode::Auto: {
      KeyringLogin k = keyring;
      // Works on a copy, so a keyring read made here does not alter the caller's record.
      if (k.kind == K::NotRead) {
        if (!read_keyring_now) return std::nullopt;
        k = read_keyring();
      }
      if (k.kind == K::Found) return k.auth;
      if (k.kind == K::Empty) return file_after(plan, current);
      // A failed keyring read gives none rather than the file's login: the keyring may hold a
      // login that takes precedence, and naming the file's one could be wrong.
      return std::nullopt;
    }
    case CodexAuthStoreMode::Ephemeral:
    case CodexAuthStoreMode::Unrecognized:
      return std::nullopt;
  }
  return std::nullopt;
}

Result<std::pair<AuthPlan, std::optional<json::value>>> predicted_auth(database::Database& db, const Outgoing& outgoing,
                                                                      const WriteTarget& target,
                                                                      const Prepared& prepared) {
  VZ_TRY(Planned planned, plan(db, outgoing, target, prepared));
  CurrentAuth read = read_current_auth();
  // Only `value` is moved out here; `read.bytes` is still needed below as the plan's `live_text`.
  std::optional<json::value> current = std::move(read.value);
  LoadedStash loaded = load_stash(mode::state::engine_dir(), planned.official_logins, current);
  const bool managed = live_is_managed(prepared, current);
  bool keep_or_restore = false;
  if (std::holds_alternative<AuthWrite::NonOfficial>(planned.auth.value)) {
    keep_or_restore = settings::preserve_codex_official_auth_on_switch();
  }
  // The same decision run_with_edits makes, but without the writer lock and without an operation
  // name. It is a forecast: the write reads the files again and decides anew.
  AuthPlan auth_plan = codex_login::plan({.stash = std::move(loaded.stash),
                                          .kind = planned.auth,
                                          .keep_or_restore = keep_or_restore,
                                          .provider_keys = planned.provider_keys,
                                          .live_auth = current,
                                          .live_text = std::move(read.bytes),
                                          .outgoing_official_auth = planned.outgoing_official_auth,
                                          .now_secs = now_secs(),
                                          .live_is_managed = managed});
  return std::pair{std::move(auth_plan), std::move(current)};
}

Result<PredictedLogin> predicted_official_login(database::Database& db, const Outgoing& outgoing,
                                                const WriteTarget& target, const Prepared& prepared) {
  VZ_TRY(auto predicted, predicted_auth(db, outgoing, target, prepared));
  const auto mode = codex_config::codex_config_auth_store_mode(read_config_text());
  // Passing true allows a keyring read at this point, which may block. The run passes false
  // instead, since by then the result should already be in `keyring_login`.
  auto after = sign_in_after(predicted.first, predicted.second, prepared.keyring_login, mode, true);
  if (!after) return PredictedLogin(std::unexpected(codex_official_models::OfficialSkip::NoLogin));
  return codex_official_models::OfficialLogin::of(*after);
}

// ---- run ----

live::Guarded guarded(std::optional<std::string_view> current, std::optional<std::string> content) {
  // Ties the change to the SHA-256 of the content it was planned from, so the caller must pass the
  // very bytes its decision was based on, not a fresh read.
  return live::Guarded(live::digest(current), std::move(content));
}

Result<OperationReport> run_with_edits(database::Database& db, std::string_view op, const Planned& planned,
                                       const Prepared& prepared, mode::PendingTarget target,
                                       const editor_toml::TomlEdits* edits, mode::operation::StepObserver observer) {
  // 1. The writer lock, and whatever an earlier write left.
  VZ_TRY(auto write, mode::operation::AppWrite::begin(db, "codex", std::move(observer)));

  // 2. A managed account's login must not have been refreshed since it was prepared.
  if (prepared.switch_away && prepared.switch_away->state.kind == SwitchAway::Kind::ExpectRefreshToken) {
    // Leaving a managed account overwrites its login in "auth.json". If Codex has refreshed the
    // token since `prepare`, overwriting would drop the newer one, so the whole write stops here.
    VZ_TRY_VOID(codex_config::ensure_codex_live_auth_unchanged_for_managed_account(
        prepared.switch_away->account_id, prepared.switch_away->state.refresh_token));
  }

  // 3. "auth.json" as it is now.
  CurrentAuth current = read_current_auth();
  const bool auth_unreadable = current.unreadable.has_value();
  if (auth_unreadable) logger()->warn("读取 Codex auth.json 失败，这次不改动它: {}", *current.unreadable);

  // 4. and 5.
  const bool managed_live = live_is_managed(prepared, current.value);
  const bool account_removed =
      prepared.switch_away && prepared.switch_away->state.kind == SwitchAway::Kind::AccountRemoved;
  LoadedStash loaded = load_stash(write.dir(), planned.official_logins, current.value);

  // 6. and 7. The login decision.
  bool keep_or_restore = false;
  // "detach" keeps or restores the official login whatever the user's setting says; other
  // operations towards a non-official provider follow the setting. When the login is to be left
  // alone, only "enter" and "attach" ask for it. Every other kind of write leaves this false.
  if (std::holds_alternative<AuthWrite::NonOfficial>(planned.auth.value)) {
    keep_or_restore = op == "detach" || settings::preserve_codex_official_auth_on_switch();
  } else if (std::holds_alternative<AuthWrite::LeaveAlone>(planned.auth.value)) {
    keep_or_restore = op == "enter" || op == "attach";
  }
  AuthPlan auth_plan = codex_login::plan({.stash = std::move(loaded.stash),
                                          .kind = planned.auth,
                                          .keep_or_restore = keep_or_restore,
                                          .provider_keys = planned.provider_keys,
                                          .live_auth = current.value,
                                          .live_text = current.bytes,
                                          .outgoing_official_auth = planned.outgoing_official_auth,
                                          .now_secs = now_secs(),
                                          .live_is_managed = managed_live});
  // A decision made without knowing the login in "auth.json" must not act on the login files: a
  // login taken out of the stash would reach no file, a forgotten one would be lost. Neither
  // "auth.json", the stash nor the marker is written then.
  if (auth_unreadable) {
    // Both parts are reset together: Keep stops the change to "auth.json", and an empty stash
    // stops the stash write. The marker is skipped separately in step 14.
    auth_plan.auth.value = AuthAction::Keep{};
    auth_plan.stash.reset();
  }

  // 8. The credential store mode of the config.toml found now.
  const auto store_mode = codex_config::codex_config_auth_store_mode(read_config_text());

  // 9. The official rows must belong to the login Codex will use.
  if (planned.catalog_login) {
    // The keyring is not read here. With the Keyring or Auto mode and a `keyring_login` still
    // NotRead, there is no login to compare and the write is refused.
    auto after = sign_in_after(auth_plan, current.value, prepared.keyring_login, store_mode, false);
    if (!after) return std::unexpected(login_changed());
    auto login = codex_official_models::OfficialLogin::of(*after);
    if (!login || login->key != *planned.catalog_login) return std::unexpected(login_changed());
  }

  // 10. Never overwrite a stash that could not be read.
  const auto stash_path = write.dir() / codex_login::kStashFileName;
  // A damaged stash blocks only writes that need to save into it; a switch that leaves the stash
  // alone still goes through.
  if (loaded.parse_error && auth_plan.stash) return std::unexpected(stash_unreadable(stash_path, *loaded.parse_error));

  // 11. Whether a ChatGPT login remains for Codex.
  bool keeps_login = false;
  // Only in File mode does the login plan tell for certain whether an account remains. With
  // Keyring, Auto and an unrecognized mode it is inferred: a login is assumed to remain unless the
  // write goes to a non-official provider without keeping or restoring. Ephemeral counts as none.
  switch (store_mode) {
    case CodexAuthStoreMode::File: keeps_login = auth_plan.has_openai_account; break;
    case CodexAuthStoreMode::Keyring:
    case CodexAuthStoreMode::Auto:
    case CodexAuthStoreMode::Unrecognized:
      keeps_login = keep_or_restore || !std::holds_alternative<AuthWrite::NonOfficial>(planned.auth.value);
      break;
    case CodexAuthStoreMode::Ephemeral: keeps_login = false; break;
  }

  // 12. The config.toml patch.
  live::project::CodexConfigPatch patch = planned.patch;
  // Must come before the table step below. Once the route has become OfficialViaProxy there is no
  // Custom table left, so "requires_openai_auth" is not set; without a login the planned route
  // stays and the flag becomes false.
  if (planned.openai_route) {
    if (keeps_login) {
      patch.route.value = RouteWrite::OfficialViaProxy{*planned.openai_route, false};
    } else {
      keeps_login = false;
    }
  }
  if (planned.table_auth && (*planned.table_auth == CustomAuth::EnvKey || *planned.table_auth == CustomAuth::BearerToken)) {
    if (auto* custom = std::get_if<RouteWrite::Custom>(&patch.route.value)) {
      custom->table.set("requires_openai_auth", formats::tomldoc::Item::boolean(keeps_login));
    }
  }

  // 13. "auth.json".
  std::optional<live::Guarded> auth_change;
  if (const auto* w = std::get_if<AuthAction::Write>(&auth_plan.auth.value)) {
    // When the plan carries the original text it is written back byte for byte; otherwise the
    // value is serialised with sorted keys.
    if (w->text) {
      auth_change = guarded(current.bytes, *w->text);
    } else {
      VZ_TRY(std::string bytes, config::sorted_json_bytes(w->auth));
      auth_change = guarded(current.bytes, std::move(bytes));
    }
  } else if (removes_auth(auth_plan)) {
    auth_change = guarded(current.bytes, std::nullopt);
  }

  // 14. The managed-account marker.
  std::optional<live::Guarded> marker_change;
  const auto marker_path = codex_config::get_codex_managed_oauth_live_auth_marker_path();
  if (!auth_unreadable) {
    auto marker = live::read_current(marker_path);
    // A marker that exists but cannot be read fails the write, since its replacement could not be
    // guarded. An absent one is fine and gives an empty optional.
    if (!marker) return std::unexpected(marker.error().to_app_error());
    const auto* written = std::get_if<AuthAction::Write>(&auth_plan.auth.value);
    // The marker is written only when "auth.json" receives exactly the managed account's auth, so
    // it never claims a login that came from the stash or elsewhere.
    if (prepared.managed && written && written->auth == prepared.managed->auth) {
      VZ_TRY(auto bytes, codex_config::codex_managed_oauth_marker_bytes(prepared.managed->auth,
                                                                         prepared.managed->account_id));
      if (bytes) marker_change = guarded(*marker, std::move(*bytes));
    } else if (*marker && (account_removed || (managed_live && removes_auth(auth_plan)))) {
      marker_change = guarded(*marker, std::nullopt);
    }
  }

  // 15. The login stash.
  std::optional<live::Guarded> stash_change;
  if (auth_plan.stash) {
    auto text = codex_login::stash_file_text(*auth_plan.stash);
    if (!text) return std::unexpected(AppError::message(fmt::format("序列化 Codex 登录暂存失败: {}", text.error().to_string())));
    stash_change = guarded(loaded.raw, std::move(*text));
  }

  // 16. The file list, in journal order.
  const auto dir = codex_config::get_codex_config_dir();
  live::TomlSteps steps;
  // The caller's edits come first, so where both touch the same key the patch has the last word.
  if (edits && !edits->changes.empty()) steps.add(*edits);
  steps.add(patch);
  std::optional<live::WholeFile> catalog;
  if (planned.catalog) catalog.emplace(*planned.catalog);

  // The entries point at the local optionals and `steps` above, which must therefore stay alive
  // and unmoved until write.run returns. "config.toml" is the one file in every write; the others
  // join only when they change.
  std::vector<FileChange> files;
  if (auth_change) files.push_back({live::LiveFile::private_file(codex_config::get_codex_auth_path()), &*auth_change});
  files.push_back({live::LiveFile::private_file(dir / "config.toml"), &steps});
  if (catalog) files.push_back({live::LiveFile{codex_config::get_codex_model_catalog_path(), false}, &*catalog});
  if (marker_change) files.push_back({live::LiveFile::private_file(marker_path), &*marker_change});
  if (stash_change) files.push_back({live::LiveFile::private_file(stash_path), &*stash_change});

  // 17. and 18.
  auto report = write.run(op, files, std::move(target));
  // Runs whether or not the journal succeeded, and the journal's result is returned unchanged.
  codex_client_catalog::observe(write.dir());
  return report;
}

Result<OperationReport> run(database::Database& db, std::string_view op, const Planned& planned,
                            const Prepared& prepared, mode::PendingTarget target) {
  return run_with_edits(db, op, planned, prepared, std::move(target), nullptr);
}

Result<OperationReport> write_direct(database::Database& db, CodexOAuthManager& manager, std::string_view op,
                                     const Outgoing& outgoing, const Provider* provider, mode::PendingTarget target) {
  const WriteTarget w = WriteTarget::direct(provider);
  // Runs before the writer lock is taken in run_with_edits, so a sign-in manager that blocks does
  // not hold up other writers of Codex's files.
  VZ_TRY(Prepared prepared, prepare(manager, outgoing, w));
  VZ_TRY(Planned planned, plan(db, outgoing, w, prepared));
  return run_with_edits(db, op, planned, prepared, std::move(target), nullptr);
}

}  // namespace vevodaz::services::provider::codex_direct
