// Test support for the provider service: a temporary home with a fresh database and engine state,
// fake tool modules that keep their catalog in memory and fail on request, and database faults
// injected as triggers.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/mode/live_state.h"
#include "engine/services/provider/provider_steps.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "engine/tools/modules.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {

namespace json = boost::json;

// Builds the surroundings in which provider service tests run. The fixture opens a database,
// clears the stored current provider of every tool and fills an engine state with the standard
// module table, its MCP service replaced by a fake. A test puts further fakes into the table and
// installs it again, after which service code reaches them through the state. The catalog fakes
// hold one in-memory catalog by shared pointer, so a test can seed entries, set fail flags and
// read the call log while the module uses the same object. Fakes with a commit method also write
// the database, catalog first.
inline json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// The text tells a test which step refused, for instance "catalog write failed" against "catalog
// removal failed".
inline AppError injected(std::string_view what) { return AppError::message(std::string(what)); }

// Every call a fake received, "name:key" in order.
struct CallLog {
  std::vector<std::string> calls;
  // An empty key leaves out the colon: add("set", "a") records "set:a", while add("set") records
  // "set".
  void add(std::string_view name, std::string_view key = {}) {
    calls.push_back(key.empty() ? std::string(name) : std::string(name) + ":" + std::string(key));
  }
  // Compares whole entries, so saw("set") does not find "set:a". To check order, compare `calls`
  // itself.
  bool saw(std::string_view call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
};

// A catalog tool's file as a JSON object, shared by the fakes below.
struct FakeCatalog {
  json::object entries;
  bool fail_read = false;
  bool fail_write = false;
  bool fail_remove = false;
  CallLog log;

  // Reads leave no entry in the log, so a lookup such as `provider_key_exists` does not disturb
  // the sequence a test compares.
  Result<tools::ProviderMap> read() const {
    if (fail_read) return std::unexpected(injected("catalog unreadable"));
    return entries;
  }
  // The call is logged before the fail flag is tested: a refused write still shows in the log,
  // while `entries` stays as it was. An existing key is overwritten, and `call` is the name the
  // module wants to see in the log.
  Result<void> write(std::string_view call, std::string_view key, const json::value& settings) {
    log.add(call, key);
    if (fail_write) return std::unexpected(injected("catalog write failed"));
    entries[key] = settings;
    return {};
  }
  // Removing a key that is absent succeeds, because erase then does nothing. A forced failure is
  // logged but leaves the entry in place.
  Result<void> remove(std::string_view key) {
    log.add("remove", key);
    if (fail_remove) return std::unexpected(injected("catalog removal failed"));
    entries.erase(key);
    return {};
  }
};

class FakeMcode final : public tools::McodeModule {
 public:
  // The overrides are const yet change the catalog: constness covers the pointer held here, not
  // the object it points to.
  explicit FakeMcode(std::shared_ptr<FakeCatalog> c) : c_(std::move(c)) {}
  Result<void> validate_provider(std::string_view, const json::value& settings) const override {
    if (!settings.is_object()) return std::unexpected(AppError::invalid_input("mcode settings must be an object"));
    return {};
  }
  Result<tools::ProviderMap> get_providers() const override { return c_->read(); }
  // An unreadable catalog comes back as an error and not as "absent", so callers can tell the two
  // apart.
  Result<bool> provider_key_exists(std::string_view key) const override {
    VZ_TRY(auto entries, c_->read());
    return entries.contains(key);
  }
  Result<void> add_provider(std::string_view key, const json::value& s) const override { return c_->write("add", key, s); }
  Result<void> set_provider(std::string_view key, const json::value& s) const override { return c_->write("set", key, s); }
  Result<void> remove_provider(std::string_view key) const override { return c_->remove(key); }

 private:
  std::shared_ptr<FakeCatalog> c_;
};

class FakeHermes final : public tools::HermesModule {
 public:
  explicit FakeHermes(std::shared_ptr<FakeCatalog> c) : c_(std::move(c)) {}
  // Separate from the catalog's flags, so the catalog write can succeed and the step after it
  // fail. This is the case in which a switch returns a `hermes_model_defaults_failed` warning
  // instead of an error.
  bool fail_defaults = false;
  // Takes `entries` directly, so `fail_read` has no effect on this method.
  Result<json::value> read_hermes_config_as_json() const override { return json::value(c_->entries); }
  Result<tools::ProviderMap> get_providers() const override { return c_->read(); }
  Result<void> set_provider(std::string_view name, const json::value& s) const override {
    return c_->write("set", name, s);
  }
  Result<void> remove_provider(std::string_view name) const override { return c_->remove(name); }
  // Logged in the catalog's log, so its place among the "set" and "remove" calls can be checked.
  Result<void> apply_switch_defaults(std::string_view name, const json::value&) const override {
    c_->log.add("defaults", name);
    if (fail_defaults) return std::unexpected(injected("model section unwritable"));
    return {};
  }
  // Succeeds with an empty optional, meaning no model section. What `set_model_config` receives is
  // not kept, so the answer stays the same after it.
  Result<std::optional<json::object>> get_model_config() const override { return std::optional<json::object>(); }
  Result<void> set_model_config(const json::object&) const override { return {}; }

 private:
  std::shared_ptr<FakeCatalog> c_;
};

// Codex's direct writer: records calls; a "switch" moves the pointer as the journal's commit would.
class FakeCodex final : public tools::CodexModule {
 public:
  bool fail_plan = false;
  bool fail_write = false;
  bool official = false;
  mutable CallLog log;

  Result<json::value> read_codex_live_settings() const override { return std::unexpected(injected("unused")); }
  Result<std::optional<json::value>> read_codex_model_catalog_simplified_from_live() const override {
    return std::optional<json::value>();
  }
  Result<void> validate_config_toml(std::string_view) const override { return {}; }
  Result<void> strip_codex_unified_session_bucket_from_settings(json::value&) const override { return {}; }
  std::optional<std::string> extract_codex_api_key(const json::value&, std::optional<std::string_view>) const override {
    return std::nullopt;
  }
  bool codex_auth_has_login_material(const json::value&) const override { return false; }
  // The flag answers for every provider alike. When true, a switch skips its check for a leftover
  // auth.json.
  bool is_codex_official_provider(const Provider&) const override { return official; }
  // Logs first and then refuses on request. `update_codex` plans before it saves, so `fail_plan`
  // lets a test check that the row is untouched after a refusal.
  Result<void> plan_direct(database::Database&, const Provider*, const Provider& p) const override {
    log.add("plan", p.id);
    if (fail_plan) return std::unexpected(injected("codex plan refused"));
    return {};
  }
  // The operation becomes the log name: a switch to "a" records "switch:a", an update records
  // "apply:a". The pending target is ignored, and the pointer is taken from the provider's own id.
  Result<void> write_direct(database::Database& db, CodexOAuthManager&, std::string_view op, const Provider*,
                            const Provider& p, const mode::PendingTarget&) const override {
    log.add(op, p.id);
    if (fail_write) return std::unexpected(injected("codex write failed"));
    if (op == "switch") {
      // The current provider is kept in the database and in the settings. Both are moved, so that
      // either one answers with the new provider afterwards.
      if (auto r = db.set_current_provider(AppType::Codex, p.id); !r) return std::unexpected(r.error());
      if (auto r = settings::set_current_provider(AppType::Codex, p.id); !r) return std::unexpected(r.error());
    }
    return {};
  }
  Result<json::value> codex_managed_oauth_auth_value(const ManagedTokenBundle&) const override {
    return std::unexpected(injected("unused"));
  }
};

class FakeCopilot final : public tools::CopilotModule {
 public:
  // Pass the fixture's `db_`, so that rows committed here are the ones `row()` reads back.
  FakeCopilot(std::shared_ptr<database::Database> db, std::shared_ptr<FakeCatalog> c)
      : db_(std::move(db)), c_(std::move(c)) {}
  Result<tools::ProviderMap> get_providers() const override { return c_->read(); }
  Result<bool> provider_key_exists(std::string_view key) const override {
    VZ_TRY(auto e, c_->read());
    return e.contains(key);
  }
  // Fails on every call, which drives `ProviderService::current` into its Copilot branch that logs
  // a warning and answers with an empty string.
  Result<std::optional<std::string>> current_provider() const override {
    return std::unexpected(injected("settings.json unreadable"));
  }
  Result<json::value> read_live_settings() const override { return json::value(json::object()); }
  bool has_managed_content(const json::value&) const override { return false; }
  Result<void> validate_provider(std::string_view, const json::value&) const override { return {}; }
  std::optional<json::value> convert_legacy_settings(const json::value&) const override { return std::nullopt; }
  // The catalog is written first, so with `fail_write` set the row is not saved.
  Result<void> add_and_commit(std::string_view id, const json::value& s, const AppState&,
                              const Provider& provider) const override {
    VZ_TRY_VOID(c_->write("add_and_commit", id, s));
    return db_->save_provider(AppType::Copilot, provider);
  }
  // Empty settings mean removal, logged as "remove:key", and `provider` may then be null. With
  // settings present, `provider` is dereferenced and must not be null.
  Result<bool> save_and_commit(std::string_view key, const std::optional<json::value>& s, bool, const AppState&,
                               const Provider* provider) const override {
    if (s) {
      VZ_TRY_VOID(c_->write("save_and_commit", key, *s));
      VZ_TRY_VOID(db_->save_provider(AppType::Copilot, *provider));
    } else {
      VZ_TRY_VOID(c_->remove(key));
      VZ_TRY_VOID(db_->delete_provider(AppType::Copilot, key));
    }
    return true;
  }

 private:
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<FakeCatalog> c_;
};

class FakeKimi final : public tools::KimiModule {
 public:
  FakeKimi(std::shared_ptr<database::Database> db, std::shared_ptr<FakeCatalog> c)
      : db_(std::move(db)), c_(std::move(c)) {}
  Result<tools::ProviderMap> get_providers() const override { return c_->read(); }
  // Succeeds with no provider, unlike the Copilot fake, which returns an error here.
  Result<std::optional<std::string>> current_provider() const override { return std::optional<std::string>(); }
  Result<bool> provider_key_exists(std::string_view key) const override {
    VZ_TRY(auto e, c_->read());
    return e.contains(key);
  }
  Result<void> validate_provider(std::string_view, const json::value&) const override { return {}; }
  // Renames sign-in providers only: nickname "work" gives "Kimi work". Without a nickname, or for
  // another kind of provider, the name stays.
  void normalize_provider_identity(Provider& p, std::optional<std::string_view> nickname) const override {
    if (nickname && tools::is_kimi_oauth_provider(p.settings_config)) p.name = "Kimi " + std::string(*nickname);
  }
  Result<bool> save_and_commit(std::string_view key, const std::optional<json::value>& s, bool, const AppState&,
                               const Provider* provider) const override {
    if (s) {
      VZ_TRY_VOID(c_->write("save_and_commit", key, *s));
      VZ_TRY_VOID(db_->save_provider(AppType::Kimi, *provider));
    } else {
      VZ_TRY_VOID(c_->remove(key));
      VZ_TRY_VOID(db_->delete_provider(AppType::Kimi, key));
    }
    return true;
  }
  // The row is saved exactly as passed, so a mark set by the caller before the commit shows up in
  // the database.
  Result<void> switch_and_commit(std::string_view id, const json::value& s, const Provider& provider,
                                 const AppState&) const override {
    VZ_TRY_VOID(c_->write("switch_and_commit", id, s));
    return db_->save_provider(AppType::Kimi, provider);
  }
  Result<void> set_provider(std::string_view id, const json::value& s) const override { return c_->write("set", id, s); }

 private:
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<FakeCatalog> c_;
};

class FakeOmo final : public tools::OmoService {
 public:
  // Lets the removal of variant files fail by itself. A switch reports that as a warning, whereas
  // deleting the current variant returns it as an error.
  bool fail_delete = false;
  mutable CallLog log;
  Result<void> write_config_to_file(const AppState&, tools::OmoVariant v) const override {
    log.add("write", tools::omo_category(v));
    return {};
  }
  Result<void> write_provider_config_to_file(const Provider& p, tools::OmoVariant v) const override {
    // Category and id are joined by a slash, so provider "p1" in category "omo" is logged as
    // "write_provider:omo/p1".
    log.add("write_provider", std::string(tools::omo_category(v)) + "/" + p.id);
    return {};
  }
  Result<void> delete_config_file(tools::OmoVariant v) const override {
    log.add("delete", tools::omo_category(v));
    if (fail_delete) return std::unexpected(injected("variant files locked"));
    return {};
  }
};

class FakeMcp final : public tools::McpService {
 public:
  // Once set, each sync is still logged and then fails, to show that a switch or an update
  // succeeds regardless.
  bool fail = false;
  mutable CallLog log;
  Result<void> sync_enabled_for_app(const AppState&, AppType app) const override {
    log.add("sync", as_str(app));
    if (fail) return std::unexpected(injected("mcp sync failed"));
    return {};
  }
};

class FakeKimiAccounts final : public tools::KimiAccounts {
 public:
  std::vector<std::pair<std::string, std::string>> nicknames;
  // Every profile counts as signed in, so a Kimi switch gets as far as its commit.
  Result<void> ensure_profile_signed_in(const json::value&) const override { return {}; }
  std::vector<std::pair<std::string, std::string>> account_nicknames() const override { return nicknames; }
  // An empty result means that nothing went wrong, so deleting a card logs no cleanup warning.
  std::optional<std::string> forget_removed_profile(std::string_view, const json::value&) const override {
    return std::nullopt;
  }
};

// A temporary home, its database and an engine state whose module table the test may change.
class ServiceTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    // The current provider is also kept in the settings, outside the new database, so it is
    // cleared there for each tool.
    for (AppType app : kAllAppTypes) ASSERT_TRUE(settings::set_current_provider(app, std::nullopt).has_value());
    // With a proxy service in the state, `lock_switch_if_owned` takes the real switch lock instead
    // of returning an empty guard.
    state_ = AppState::create(db_, nullptr, proxy::ProxyService::create(db_));
    modules_ = tools::Modules::standard();
    modules_.mcp = mcp_;
    install();
  }
  // Puts `modules_` into the state; call after changing a member.
  void install() { state_.modules = std::make_shared<const tools::Modules>(modules_); }

  // An empty result means that no row exists. A failed read also returns empty, but marks the test
  // as failed.
  std::optional<Provider> row(AppType app, std::string_view id) {
    auto r = db_->get_provider_by_id(id, app);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? *r : std::nullopt;
  }
  // Unreadable rows count too: two readable and one damaged row give 3.
  std::size_t row_count(AppType app) {
    auto rows = db_->load_providers(app, false);
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->rows.size() + rows->unreadable.size() : 0;
  }
  // A failed ASSERT returns from this helper only. The test is marked as failed but its body
  // continues.
  void save(AppType app, const Provider& p) { ASSERT_TRUE(db_->save_provider(app, p).has_value()); }
  // Every later insert or update of a provider row fails.
  void fail_provider_saves() {
    // The trigger is a TEMP one, so SQLite keeps it with this connection and not in the database
    // file.
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    // Both statements are covered because saving may insert a new row or update an old one.
    // Deletes still work, which lets a test fail the save and then watch a removal succeed.
    for (const char* op : {"INSERT", "UPDATE"}) {
      auto r = (*conn)->execute_batch(fmt::format(
          "CREATE TEMP TRIGGER fail_{0} BEFORE {0} ON providers BEGIN SELECT RAISE(ABORT, 'injected save failure'); "
          "END;",
          op));
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
  }

  std::shared_ptr<database::Database> db_;
  AppState state_;
  // A working copy. The state holds its own immutable copy, so edits here take effect only after
  // `install()`.
  tools::Modules modules_;
  // The module table shares this object, so a test can set `fail` or read the log without
  // installing again.
  std::shared_ptr<FakeMcp> mcp_ = std::make_shared<FakeMcp>();
};

// `settings` must be valid JSON, since `parse` throws on a failed result. The name is built after
// the id has been moved into place: id "a" gives "Provider a".
inline Provider make_provider(std::string id, std::string_view settings, std::optional<std::string> category = {}) {
  Provider p;
  p.id = std::move(id);
  p.name = "Provider " + p.id;
  p.settings_config = parse(settings);
  p.category = std::move(category);
  return p;
}

// An empty `mark` still creates the options, but `live_mark` reports none either way.
inline Provider with_mark(Provider p, std::optional<bool> mark) {
  if (!p.meta) p.meta.emplace();
  p.meta->live_config_managed = mark;
  return p;
}

}  // namespace vevodaz::services::provider::test
