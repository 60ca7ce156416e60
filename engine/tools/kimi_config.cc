#include "engine/tools/kimi_config.h"

#include <cstdlib>
#include <functional>
#include <utility>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/database/database.h"
#include "engine/formats/tomldoc/document.h"
#include "engine/tools/dsh_config/file_text.h"
#include "engine/tools/kimi_config/toml.h"
#include "engine/tools/mcode_config/commit.h"

namespace vevodaz::kimi_config {
namespace {

namespace json = boost::json;
namespace tomldoc = formats::tomldoc;

constexpr std::string_view kInvalidToml = "Invalid Kimi Code TOML configuration";

const json::object* object_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_object() : nullptr;
}

// The sections a provider change touches, in the order they are written.
constexpr std::string_view kSections[] = {"providers", "models", "services"};

Result<void> edit_section(tomldoc::Document& doc, const tomldoc::Document& rendered, std::string_view name,
                          const json::object& previous, const json::object& updated) {
  const json::object* before = object_member(previous, name);
  const json::object* after = object_member(updated, name);
  if (before == nullptr && after == nullptr) return {};
  if (before != nullptr && after != nullptr && *before == *after) return {};
  static const json::object kEmpty;
  if (before == nullptr) before = &kEmpty;
  if (after == nullptr) after = &kEmpty;

  // A missing section comes into being with its first entry (implied by the entry's header).
  const std::string section(name);
  if (const tomldoc::Item* existing = doc.get({section}); existing != nullptr && !existing->is_table_like()) {
    return std::unexpected(AppError::config("Invalid Kimi Code table"));
  }

  for (const auto& entry : *before) {
    if (after->contains(entry.key())) continue;
    auto removed = doc.remove({section, std::string(entry.key())});
    if (!removed) return std::unexpected(AppError::config(removed.error().message));
  }
  for (const auto& entry : *after) {
    const json::value* old = before->if_contains(entry.key());
    if (old != nullptr && *old == entry.value()) continue;
    const tomldoc::Path path{section, std::string(entry.key())};
    const tomldoc::Item* item = rendered.get(path);
    if (item == nullptr) return std::unexpected(AppError::config("Invalid Kimi Code table"));
    auto set = doc.set(path, *item);
    if (!set) return std::unexpected(AppError::config(set.error().message));
  }
  return {};
}

// Runs a writing operation's transaction on the config file under the write lock.
Result<void> commit_on_file(const std::function<Result<void>(const std::filesystem::path&)>& edit,
                            const mcode_config::CommitStep& step) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  const std::filesystem::path path = config_path();
  return mcode_config::write_and_commit(
      path, [&]() -> Result<void> { return edit(path); }, step);
}

}  // namespace

std::filesystem::path data_dir() {
  const char* value = std::getenv("KIMI_CODE_HOME");
  if (value != nullptr && *value != '\0') return value;
  return config::get_home_dir() / ".kimi-code";
}

std::filesystem::path config_path() { return data_dir() / "config.toml"; }

Result<json::object> read(const std::filesystem::path& path) {
  VZ_TRY(std::string text, dsh_config::read_text_or_empty(path));
  auto doc = tomldoc::Document::parse(text);
  if (!doc) return std::unexpected(AppError::config(std::string(kInvalidToml)));
  json::object config = toml_to_json(doc->root());
  for (const char* key : {"providers", "models"}) {
    if (const json::value* v = config.if_contains(key); v && !v->is_object()) {
      return std::unexpected(AppError::config("Kimi Code providers and models must be objects"));
    }
  }
  return config;
}

json::object provider_settings(const json::object& config, std::string_view key) {
  json::object settings;
  const json::object* providers = object_member(config, "providers");
  const json::value* table = providers ? providers->if_contains(key) : nullptr;
  settings["provider"] = table ? *table : json::value(nullptr);
  json::object models;
  if (const json::object* all = object_member(config, "models")) {
    for (const auto& m : *all) {
      const json::object* model = m.value().if_object();
      const json::value* owner = model ? model->if_contains("provider") : nullptr;
      if (owner && owner->is_string() && owner->get_string() == key) models[m.key()] = m.value();
    }
  }
  settings["models"] = std::move(models);
  return settings;
}

Result<json::object> get_providers() {
  VZ_TRY(json::object config, read(config_path()));
  json::object out;
  if (const json::object* providers = object_member(config, "providers")) {
    for (const auto& p : *providers) out[p.key()] = provider_settings(config, p.key());
  }
  return out;
}

std::optional<std::string> current_provider_in(const json::object& config) {
  const json::value* model_key = config.if_contains("default_model");
  if (!model_key || !model_key->is_string()) return std::nullopt;
  const json::object* models = object_member(config, "models");
  const json::object* model = models ? object_member(*models, model_key->get_string()) : nullptr;
  const json::value* owner = model ? model->if_contains("provider") : nullptr;
  if (!owner || !owner->is_string()) return std::nullopt;
  const json::object* providers = object_member(config, "providers");
  if (!providers || !providers->contains(owner->get_string())) return std::nullopt;
  return std::string(owner->get_string());
}

Result<std::string> current_provider() {
  VZ_TRY(json::object config, read(config_path()));
  return current_provider_in(config).value_or(std::string());
}

Result<bool> provider_key_exists(std::string_view key) {
  VZ_TRY(json::object config, read(config_path()));
  const json::object* providers = object_member(config, "providers");
  return providers != nullptr && providers->contains(key);
}

Result<void> write(const std::filesystem::path& path, const json::object& previous, const json::object& updated) {
  // Only a missing file is empty: an unreadable one must never be rebuilt from nothing.
  VZ_TRY(std::string text, dsh_config::read_text_or_empty(path));
  auto parsed = tomldoc::Document::parse(text);
  if (!parsed) return std::unexpected(AppError::config(std::string(kInvalidToml)));
  tomldoc::Document doc = std::move(*parsed);

  auto root = json_to_toml(updated);
  if (!root) return std::unexpected(AppError::config(root.error()));
  auto made = tomldoc::Document::from_table(*root);
  if (!made) return std::unexpected(AppError::config(made.error().message));
  // Read back, so the items copied into the file are exactly what a reader of that text gets.
  auto rendered = tomldoc::Document::parse(made->render());
  if (!rendered) return std::unexpected(AppError::config(rendered.error().message));

  const json::value* before = previous.if_contains("default_model");
  const json::value* after = updated.if_contains("default_model");
  if ((before == nullptr) != (after == nullptr) || (before && *before != *after)) {
    if (after != nullptr) {
      auto set = doc.set({"default_model"}, *rendered->get({"default_model"}));
      if (!set) return std::unexpected(AppError::config(set.error().message));
    } else {
      auto removed = doc.remove({"default_model"});
      if (!removed) return std::unexpected(AppError::config(removed.error().message));
    }
  }

  // After the root key, so new sections follow it as a reader expects.
  for (std::string_view section : kSections) VZ_TRY_VOID(edit_section(doc, *rendered, section, previous, updated));

  VZ_TRY(config::StagedWrite staged, config::stage_write(path, doc.render(), 0600, false));
  return std::move(staged).commit();
}

Result<void> update(const std::filesystem::path& path, std::string_view key,
                    const std::optional<json::value>& settings, bool create_only) {
  VZ_TRY(json::object previous, read(path));
  VZ_TRY(json::object updated, apply_provider(previous, key, settings, create_only));
  if (updated == previous) return {};
  return write(path, previous, updated);
}

Result<void> set_provider(std::string_view key, const json::value& settings) {
  const std::optional<json::value> given(settings);
  return commit_on_file([&](const std::filesystem::path& path) { return update(path, key, given, false); }, {});
}

Result<bool> save_and_commit(std::string_view key, const std::optional<json::value>& settings, bool create_only,
                             database::Database& db, const Provider* provider) {
  if (settings) {
    if (provider == nullptr) return std::unexpected(AppError::message("Kimi Code save needs the provider record"));
    VZ_TRY_VOID(commit_on_file(
        [&](const std::filesystem::path& path) { return update(path, key, settings, create_only); },
        [&]() -> Result<void> { return db.save_provider(AppType::Kimi, *provider); }));
    return true;
  }
  VZ_TRY_VOID(commit_on_file(
      [&](const std::filesystem::path& path) { return update(path, key, std::nullopt, false); },
      [&]() -> Result<void> { return db.delete_provider(AppType::Kimi, key); }));
  return true;
}

Result<void> switch_and_commit(std::string_view key, const json::value& stored_settings, const Provider& provider,
                               database::Database& db) {
  auto guard = sync_utils::lock_file_operation(WRITE_LOCK);
  const std::filesystem::path path = config_path();
  VZ_TRY(json::object current, read(path));
  json::object updated;
  const json::object* providers = object_member(current, "providers");
  if (providers != nullptr && providers->contains(key)) {
    updated = current;
  } else {
    VZ_TRY(updated, apply_provider(current, key, stored_settings, false));
  }
  VZ_TRY_VOID(select_provider_model(updated, key));
  Provider saved = provider;
  saved.settings_config = provider_settings(updated, key);
  return mcode_config::write_and_commit(
      path, [&]() -> Result<void> { return write(path, current, updated); },
      [&]() -> Result<void> { return db.save_provider(AppType::Kimi, saved); });
}

}  // namespace vevodaz::kimi_config
