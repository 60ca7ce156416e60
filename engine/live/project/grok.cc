#include "engine/live/project/grok.h"

#include <algorithm>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/tools/grok_config.h"

namespace vevodaz::live::project {
namespace {

namespace json = boost::json;
using formats::tomldoc::Document;
using formats::tomldoc::Item;
using formats::tomldoc::Path;

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The member as trimmed text when it is a string that is not blank.
std::optional<std::string> non_blank(const Item* table, std::string_view key) {
  const Item* v = table ? table->get(key) : nullptr;
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s) return std::nullopt;
  const std::string_view text = trim_unicode_whitespace(*s);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

// A copy of a value item without the written form of a container it sits in.
Item copy_item(const Item& item) {
  switch (item.type()) {
    case Item::Type::kTable: return grok::copy_table(item);
    case Item::Type::kArrayOfTables: {
      Item out = Item::array_of_tables();
      for (const Item& element : item.elements()) out.push_back(grok::copy_table(element));
      return out;
    }
    default: return item;
  }
}

}  // namespace

namespace grok {

Item copy_table(const Item& table) {
  Item out = Item::table();
  for (std::size_t i = 0; i < table.keys().size(); ++i) {
    const Item& child = *table.get(table.keys()[i]);
    if (child.is_none()) continue;
    out.set(table.keys()[i], copy_item(child));
  }
  return out;
}

std::string normalized_text(std::string_view name, const Item& table) {
  Item models = Item::table();
  models.set("default", Item::string(std::string(name)));
  Item model = Item::table(Item::Origin::kImplicit);
  model.set(std::string(name), copy_table(table));
  Item root = Item::table();
  root.set("models", std::move(models));
  root.set("model", std::move(model));
  auto doc = Document::from_table(root);
  // from_table fails only for data TOML cannot hold, which a table read from TOML never is.
  return doc ? doc->render() : std::string();
}

LiveResult<const Item*> table_mut(const std::filesystem::path& path, const Document& doc, std::string_view key) {
  const Item* item = doc.root().get(key);
  if (!item) return nullptr;
  if (!item->is_table_like()) return std::unexpected(toml_doc::shape_error(path, Path{std::string(key)}, 1));
  return item;
}

}  // namespace grok

Result<GrokProjection> GrokProjection::of(const json::value& settings, bool official) {
  if (official) return GrokProjection{};
  const auto* root = settings.if_object();
  const auto* config = root ? root->if_contains("config") : nullptr;
  if (!config || !config->is_string()) {
    return std::unexpected(AppError::localized("provider.grokbuild.config.missing", "Grok Build 配置缺少 config 字段",
                                               "Grok Build configuration is missing the config field"));
  }
  auto doc = Document::parse(config->get_string());
  if (!doc) return std::unexpected(grok_config::invalid_toml(grok_config::parse_error_text(doc.error())));

  std::vector<std::string> candidates;
  const Item* model = doc->root().get("model");
  if (model && model->is_table_like()) {
    for (const auto& key : model->keys()) {
      if (model->get(key)->is_table_like()) candidates.push_back(key);
    }
  }
  std::string chosen;
  const auto wanted = non_blank(doc->root().get("models"), "default");
  if (wanted && contains(candidates, *wanted)) {
    chosen = *wanted;
  } else if (candidates.size() == 1) {
    chosen = candidates.front();
  } else if (candidates.size() > 1) {
    return std::unexpected(AppError::localized(
        "provider.grokbuild.default_model.ambiguous",
        fmt::format("Grok Build 配置的 models.default 指不到模型表，而行里有多张表（{}），请在编辑器里把 "
                    "models.default 设成要用的那张",
                    join(candidates, "、")),
        fmt::format("models.default in this Grok Build configuration does not name a model table and there are "
                    "several ({}); set models.default to the one to use in the editor",
                    join(candidates, ", "))));
  } else {
    return std::unexpected(AppError::localized("provider.grokbuild.model.missing", "Grok Build 配置缺少 [model.<name>]",
                                               "Grok Build configuration is missing [model.<name>]"));
  }

  GrokProjection out;
  out.name = chosen;
  out.table = grok::copy_table(*model->get(chosen));
  VZ_TRY_VOID(grok_config::validate_config_toml(grok::normalized_text(out.name, *out.table)));
  return out;
}

Result<GrokProjection> GrokProjection::proxy_contract(std::string_view base_url, std::string_view key) const {
  if (!table) {
    return std::unexpected(AppError::localized("provider.grokbuild.proxy.official", "Grok Build 官方账号不能经本地路由使用",
                                               "The official Grok Build account cannot be used through local routing"));
  }
  GrokProjection out = *this;
  out.table->set("base_url", Item::string(std::string(base_url)));
  out.table->set("api_key", Item::string(std::string(key)));
  out.table->set("api_backend", Item::string("responses"));
  return out;
}

std::vector<std::string> GrokProjection::written_tables() const {
  if (!table) return {};
  return {name};
}

json::value GrokProjection::to_value() const {
  if (!table) return nullptr;
  json::object out;
  out["table"] = name;
  out["toml"] = grok::normalized_text(name, *table);
  return out;
}

GrokConfigPatch GrokConfigPatch::direct(const GrokProjection& projection, std::vector<std::string> retired,
                                        std::string placeholder) {
  GrokConfigPatch patch;
  if (projection.table) patch.projection.emplace(projection.name, *projection.table);
  patch.retired = std::move(retired);
  patch.placeholder = std::move(placeholder);
  return patch;
}

LiveResult<void> GrokConfigPatch::apply_to(const std::filesystem::path& path, Document& doc) const {
  VZ_LIVE_TRY(const Item* models, grok::table_mut(path, doc, "models"));
  VZ_LIVE_TRY(const Item* model, grok::table_mut(path, doc, "model"));
  const std::string* name = projection ? &projection->first : nullptr;

  // 1. The model in use.
  if (!name) {
    if (models) {
      VZ_TRY_VOID(toml_doc::edit(path, {"models", "default"}, doc.remove({"models", "default"})));
    }
  } else {
    VZ_TRY_VOID(toml_doc::edit(path, {"models", "default"}, doc.set({"models", "default"}, Item::string(*name))));
  }

  // 2. Tables of earlier writes and of the proxy form.
  std::vector<std::string> removed;
  model = doc.root().get("model");
  if (model && model->is_table_like()) {
    std::vector<std::string> doomed;
    for (const auto& key : model->keys()) {
      if (name && key == *name) continue;
      const Item* child = model->get(key);
      bool proxy_leftover = false;
      if (placeholder && child->is_table_like()) {
        const Item* api_key = child->get("api_key");
        proxy_leftover = api_key && api_key->as_string() && *api_key->as_string() == *placeholder;
      }
      if (contains(retired, key) || proxy_leftover) doomed.push_back(key);
    }
    for (const auto& key : doomed) {
      VZ_LIVE_TRY(bool gone, toml_doc::edit(path, {"model", key}, doc.remove({"model", key})));
      if (gone) removed.push_back(key);
    }
  }

  // 3. The session summary model follows the model in use unless the user chose another one.
  models = doc.root().get("models");
  const Item* summary = models && models->is_table_like() ? models->get("session_summary") : nullptr;
  const auto current = non_blank(models && models->is_table_like() ? models : nullptr, "session_summary");
  const bool ours = !current || contains(retired, *current) || contains(removed, *current);
  if (name) {
    if (ours || *current == *name) {
      VZ_TRY_VOID(toml_doc::edit(path, {"models", "session_summary"},
                                      doc.set({"models", "session_summary"}, Item::string(*name))));
    }
  } else if (summary && ours) {
    VZ_TRY_VOID(toml_doc::edit(path, {"models", "session_summary"}, doc.remove({"models", "session_summary"})));
  }

  // 4. The table itself: a [model.<name>] table is replaced where it stands, keeping the comments
  // above its header; anything else under the name gives way to a fresh table.
  if (name) {
    model = doc.root().get("model");
    const Item* existing = model && model->is_table_like() ? model->get(*name) : nullptr;
    if (existing && !existing->is_table()) {
      VZ_TRY_VOID(toml_doc::edit(path, {"model", *name}, doc.remove({"model", *name})));
    }
    VZ_TRY_VOID(toml_doc::edit(path, {"model", *name}, doc.set({"model", *name}, projection->second)));
  }

  // 5. No empty [model] or [models] left behind.
  for (std::string_view key : {"model", "models"}) {
    const Item* item = doc.root().get(key);
    if (item && item->is_table_like() && item->size() == 0) {
      VZ_TRY_VOID(toml_doc::edit(path, {std::string(key)}, doc.remove({std::string(key)})));
    }
  }
  return {};
}

}  // namespace vevodaz::live::project
