#include "engine/tools/workbuddy_config.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "engine/core/config.h"
#include "engine/core/config_write.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/url/url.h"
#include "engine/tools/dsh_config/file_text.h"

namespace vevodaz::workbuddy_config {
namespace {

namespace json = boost::json;
namespace fj = formats::json;
namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kShared = {"vendor", "url", "apiKey", "api"};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

AppError models_not_array() { return AppError::config(R"(WorkBuddy models.json "models" must be an array)"); }

// The owner tag's text, none when absent or not a text.
std::optional<std::string_view> owner_of(const json::value& card) {
  const auto* obj = card.if_object();
  const auto* tag = obj ? obj->if_contains(kOwnerTag) : nullptr;
  if (!tag || !tag->is_string()) return std::nullopt;
  return view(tag->get_string());
}

// The trimmed "id" text of a card or model, none when absent, not a text or blank.
std::optional<std::string> trimmed_id(const json::object& card) {
  const auto* id = card.if_contains("id");
  if (!id || !id->is_string()) return std::nullopt;
  std::string_view t = trim_unicode_whitespace(view(id->get_string()));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_blank_text(const json::value& v) {
  return v.is_string() && trim_unicode_whitespace(view(v.get_string())).empty();
}

// The file's cards: "models" when it is an array, none when missing or null.
Result<json::array> current_cards(const json::object& file) {
  const auto* models = file.if_contains("models");
  if (!models || models->is_null()) return json::array();
  if (!models->is_array()) return std::unexpected(models_not_array());
  return models->get_array();
}

// A card for one model object of the provider's settings.
json::object build_card(const json::object& model, const json::object& settings, std::string_view id) {
  json::object card;
  if (const auto* v = model.if_contains("id")) card["id"] = *v;
  for (const auto& member : model) {
    if (member.key() == "id" || member.key() == kOwnerTag) continue;
    card[member.key()] = member.value();
  }
  for (auto key : kShared) {
    if (card.contains(key)) continue;
    const auto* shared = settings.if_contains(key);
    if (!shared || shared->is_null() || is_blank_text(*shared)) continue;
    card[key] = *shared;
  }
  const auto* name = card.if_contains("name");
  const bool name_unusable = !name || name->is_null() || is_blank_text(*name);
  if (name_unusable) {
    const auto* vendor = card.if_contains("vendor");
    if (vendor && !vendor->is_null()) {
      if (is_blank_text(*vendor)) {
        fj::swap_erase(card, "name");
      } else {
        json::value copy = *vendor;
        card["name"] = std::move(copy);
      }
    } else if (name) {
      fj::swap_erase(card, "name");
    }
  }
  card[kOwnerTag] = json::string(id);
  return card;
}

Result<void> write_file(const fs::path& path, const json::object& file) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(AppError::io(parent, IoError(ec)));
  }
  auto text = fj::write_pretty(file);
  if (!text) return std::unexpected(AppError::json_serialize(text.error()));
  text->push_back('\n');
  VZ_TRY(auto staged, config::stage_write(path, *text, mode_t{0600}, false));
  return std::move(staged).commit();
}

bool url_is_usable(std::string_view url) {
  if (url.find("${") != std::string_view::npos) return true;
  auto parsed = formats::url::Url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme() != "http" && parsed->scheme() != "https") return false;
  return !parsed->host_text().empty();
}

std::string_view text_or_empty(const json::value* v) {
  return v && v->is_string() ? view(v->get_string()) : std::string_view();
}

// `update` with MODELS_LOCK already held by the caller.
Result<void> update_locked(const fs::path& path, std::string_view id, const json::value* settings);

}  // namespace

fs::path data_dir() {
  if (const char* value = std::getenv("WORKBUDDY_CONFIG_DIR")) {
    std::string_view trimmed = trim_unicode_whitespace(value);
    if (!trimmed.empty()) return fs::path(trimmed);
  }
  return config::get_home_dir() / ".workbuddy";
}

fs::path models_path() { return data_dir() / "models.json"; }

Result<json::object> read(const fs::path& path) {
  VZ_TRY(std::string text, dsh_config::read_text_or_empty(path));
  std::string_view rest = text;
  while (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
  rest = trim_unicode_whitespace(rest);
  if (rest.empty()) return json::object();
  auto value = fj::parse(rest);
  if (!value) return std::unexpected(AppError::json(path, value.error()));
  if (value->is_null()) return json::object();
  if (value->is_array()) {
    json::object file;
    file["models"] = std::move(*value);
    return file;
  }
  if (value->is_object()) return std::move(value->get_object());
  return std::unexpected(AppError::config("WorkBuddy models.json must be a JSON object"));
}

Result<json::object> get_providers() {
  json::object file;
  {
    auto guard = sync_utils::lock_file_operation(MODELS_LOCK);
    VZ_TRY(auto read_file, read(models_path()));
    file = std::move(read_file);
  }
  VZ_TRY(json::array cards, current_cards(file));
  std::vector<std::pair<std::string, std::vector<json::object>>> groups;
  for (const auto& card : cards) {
    auto owner = owner_of(card);
    if (!owner) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == *owner; });
    if (it == groups.end()) {
      groups.emplace_back(std::string(*owner), std::vector<json::object>());
      it = std::prev(groups.end());
    }
    it->second.push_back(card.get_object());
  }
  json::object out;
  for (const auto& [id, entries] : groups) out[id] = workbuddy_provider_settings(entries);
  return out;
}

Result<void> validate_provider(const json::value& settings) {
  const auto* root = settings.if_object();
  const auto* models = root ? root->if_contains("models") : nullptr;
  if (!models || !models->is_array() || models->get_array().empty()) {
    return std::unexpected(AppError::invalid_input("Add at least one WorkBuddy model"));
  }
  std::vector<std::string> seen;
  for (const auto& model : models->get_array()) {
    const auto* obj = model.if_object();
    const auto* id = obj ? obj->if_contains("id") : nullptr;
    if (!id || !id->is_string() || trim_unicode_whitespace(view(id->get_string())).empty()) {
      return std::unexpected(AppError::invalid_input("Every WorkBuddy model needs a model ID"));
    }
    std::string trimmed(trim_unicode_whitespace(view(id->get_string())));
    if (std::find(seen.begin(), seen.end(), trimmed) != seen.end()) {
      return std::unexpected(AppError::invalid_input(fmt::format("Duplicate WorkBuddy model ID '{}'", trimmed)));
    }
    seen.push_back(std::move(trimmed));
    const std::string_view url = trim_unicode_whitespace(
        obj->contains("url") ? text_or_empty(obj->if_contains("url")) : text_or_empty(root->if_contains("url")));
    if (!url_is_usable(url)) return std::unexpected(AppError::invalid_input("Enter a valid WorkBuddy endpoint URL"));
  }
  return {};
}

Result<void> set_provider(std::string_view id, const json::value& settings) {
  VZ_TRY_VOID(validate_provider(settings));
  return update(models_path(), id, &settings);
}

Result<void> remove_provider(std::string_view id) {
  const fs::path path = models_path();
  auto guard = sync_utils::lock_file_operation(MODELS_LOCK);
  std::error_code ec;
  const bool exists = fs::exists(fs::symlink_status(path, ec));
  if (!exists) return {};
  return update_locked(path, id, nullptr);
}

Result<void> update(const fs::path& path, std::string_view id, const json::value* settings) {
  auto guard = sync_utils::lock_file_operation(MODELS_LOCK);
  return update_locked(path, id, settings);
}

namespace {
Result<void> update_locked(const fs::path& path, std::string_view id, const json::value* settings) {
  VZ_TRY(json::object file, read(path));
  VZ_TRY(json::array cards, current_cards(file));
  const std::vector<std::string> old_ids = provider_model_ids(cards, id);
  json::array kept = drop_provider_models(std::move(cards), id);

  json::array fresh;
  std::vector<std::string> new_ids;
  if (settings) {
    static const json::object kNoSettings;
    const json::object& provider = settings->is_object() ? settings->get_object() : kNoSettings;
    if (const auto* models = provider.if_contains("models"); models && models->is_array()) {
      for (const auto& model : models->get_array()) {
        if (!model.is_object()) continue;
        json::object card = build_card(model.get_object(), provider, id);
        if (auto tid = trimmed_id(card)) new_ids.push_back(*tid);
        fresh.push_back(std::move(card));
      }
    }
  }
  if (!settings && old_ids.empty()) return {};

  if (!new_ids.empty()) {
    for (const auto& card : kept) {
      const auto* obj = card.if_object();
      auto tid = obj ? trimmed_id(*obj) : std::nullopt;
      if (tid && std::find(new_ids.begin(), new_ids.end(), *tid) != new_ids.end()) {
        return std::unexpected(AppError::localized(
            "workbuddy.model.duplicate",
            fmt::format("WorkBuddy 暂时不支持同一个模型添加多次，模型「{}」已在别的卡里", *tid),
            fmt::format("WorkBuddy doesn't support adding the same model more than once yet; model '{}' is already in "
                        "another card",
                        *tid)));
      }
    }
  }

  for (auto& card : fresh) kept.push_back(std::move(card));
  file["models"] = std::move(kept);

  if (auto* available = file.if_contains("availableModels"); available && available->is_array() &&
                                                             !available->get_array().empty()) {
    auto contains = [](const std::vector<std::string>& ids, std::string_view s) {
      return std::find(ids.begin(), ids.end(), s) != ids.end();
    };
    json::array next;
    for (auto& entry : available->get_array()) {
      if (entry.is_string()) {
        const std::string_view s = view(entry.get_string());
        if (contains(old_ids, s) && !contains(new_ids, s)) continue;
      }
      next.push_back(std::move(entry));
    }
    for (const auto& nid : new_ids) {
      const bool present = std::any_of(next.begin(), next.end(),
                                       [&](const json::value& v) { return v.is_string() && v.get_string() == nid; });
      if (!present) next.push_back(json::string(nid));
    }
    *available = std::move(next);
  }
  return write_file(path, file);
}
}  // namespace

std::vector<std::string> provider_model_ids(const json::array& cards, std::string_view id) {
  std::vector<std::string> ids;
  for (const auto& card : cards) {
    auto owner = owner_of(card);
    if (!owner || *owner != id) continue;
    if (auto tid = trimmed_id(card.get_object())) ids.push_back(std::move(*tid));
  }
  return ids;
}

json::array drop_provider_models(json::array cards, std::string_view id) {
  auto end = std::remove_if(cards.begin(), cards.end(), [&](const json::value& card) {
    auto owner = owner_of(card);
    return owner && *owner == id;
  });
  cards.erase(end, cards.end());
  return cards;
}

bool is_official_provider(const Provider& provider) {
  return provider.category.has_value() && *provider.category == "official";
}

json::object workbuddy_provider_settings(std::span<const json::object> entries) {
  json::object settings;
  for (auto key : kShared) {
    for (const auto& entry : entries) {
      if (const auto* v = entry.if_contains(key)) {
        settings[key] = *v;
        break;
      }
    }
  }
  json::array models;
  for (json::object entry : entries) {
    fj::swap_erase(entry, kOwnerTag);
    const auto* name = entry.if_contains("name");
    const auto* vendor = entry.if_contains("vendor");
    if (name && vendor && fj::equal(*name, *vendor)) fj::swap_erase(entry, "name");
    for (auto key : kShared) {
      const auto* mine = entry.if_contains(key);
      const auto* shared = settings.if_contains(key);
      if (mine && shared && fj::equal(*mine, *shared)) fj::swap_erase(entry, key);
    }
    models.push_back(std::move(entry));
  }
  settings["models"] = std::move(models);
  return settings;
}

}  // namespace vevodaz::workbuddy_config
