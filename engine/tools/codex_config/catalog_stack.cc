#include "engine/tools/codex_config/catalog_stack.h"

#include <algorithm>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/tools/codex_config/catalog_official.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;

constexpr std::string_view kHistoryKey = "vevodaz";

std::int64_t priority_key(const json::value& row) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const json::object* o = row.if_object();
  const json::value* p = o ? o->if_contains("priority") : nullptr;
  if (!p) return kLast;
  if (p->is_int64()) return p->get_int64();
  if (p->is_uint64() && p->get_uint64() <= static_cast<std::uint64_t>(kLast)) return static_cast<std::int64_t>(p->get_uint64());
  return kLast;
}

std::uint64_t window_of(const json::object& row) {
  const json::value* w = row.if_contains("context_window");
  if (!w) return 0;
  if (w->is_uint64()) return w->get_uint64();
  if (w->is_int64() && w->get_int64() >= 0) return static_cast<std::uint64_t>(w->get_int64());
  return 0;
}

std::vector<json::value> official_rows(const CodexOfficialRowsSource& source) {
  return source ? source() : codex_openai_official_models();
}

}  // namespace

void join_stack_history(json::value& row) {
  json::object* o = row.if_object();
  if (!o) return;
  const json::value* mode = o->if_contains("tool_mode");
  std::string key(kHistoryKey);
  if (mode && mode->is_string()) {
    key += '-';
    key += std::string_view(mode->get_string());
  }
  (*o)["comp_hash"] = key;
}

void apply_codex_responses_lite(std::vector<json::value>& rows, const std::vector<CodexCatalogModelSpec>& specs,
                                CodexCatalogToolProfile profile, bool use_official,
                                const CodexOfficialRowsSource& official) {
  const std::vector<json::value> officials = use_official && profile == CodexCatalogToolProfile::Native
                                                 ? official_rows(official)
                                                 : std::vector<json::value>{};
  const std::size_t n = std::min(rows.size(), specs.size());
  for (std::size_t i = 0; i < n; ++i) {
    json::value& row = rows[i];
    const json::value* match = find_codex_official_model(specs[i].model, officials);
    const json::value* lite =
        match && match->is_object() ? match->get_object().if_contains("use_responses_lite") : nullptr;
    if (lite) {
      if (!row.is_object()) continue;
      if (lite->is_bool() && lite->get_bool()) {
        row.get_object()["use_responses_lite"] = true;
        continue;
      }
    }
    if (json::object* o = row.if_object()) {
      const json::value* own = o->if_contains("use_responses_lite");
      if (own && own->is_bool() && own->get_bool()) (*o)["use_responses_lite"] = false;
    }
  }
}

Result<std::vector<json::value>> codex_stack_third_party_rows(const json::value& settings, std::string_view text,
                                                              CodexCatalogToolProfile profile,
                                                              const CodexOfficialRowsSource& official) {
  const std::vector<CodexCatalogModelSpec> specs = codex_published_specs(settings, text);
  if (specs.empty()) return std::vector<json::value>{};
  json::value catalog = codex_catalog_from_specs_for_row(specs, text, profile, official);
  std::vector<json::value> rows;
  if (json::value* models = catalog.get_object().if_contains("models"); models && models->is_array()) {
    rows.assign(models->get_array().begin(), models->get_array().end());
  }
  const CodexWindowOverrides overrides = codex_window_overrides(text);
  for (json::value& row : rows) sink_row_windows(row, overrides, /*derive=*/true);
  apply_codex_responses_lite(rows, specs, profile, /*use_official=*/codex_catalog_model_specs(settings).empty(),
                             official);
  return rows;
}

Result<json::value> plan_codex_stack_catalog(const CodexStackRoute& route, const std::vector<CodexStackMember>& members,
                                             bool classic_tools, const CodexOfficialRowsSource& official) {
  std::vector<json::value> rows;
  if (const auto* provider = std::get_if<CodexStackRoute::ProviderRows>(&route.value)) {
    VZ_TRY(rows, codex_stack_third_party_rows(provider->settings, provider->catalog_input_text, provider->profile,
                                              official));
    for (json::value& row : rows) join_stack_history(row);
  } else {
    const auto& given = std::get<CodexStackRoute::OfficialRows>(route.value);
    rows = given.rows;
    std::stable_sort(rows.begin(), rows.end(),
                     [](const json::value& a, const json::value& b) { return priority_key(a) < priority_key(b); });
    const CodexWindowOverrides overrides = codex_window_overrides(given.catalog_input_text);
    for (json::value& row : rows) sink_row_windows(row, overrides, /*derive=*/false);
  }

  for (const CodexStackMember& m : members) {
    VZ_TRY(std::vector<json::value> member_rows,
           codex_stack_third_party_rows(m.member.provider.settings_config, m.catalog_input_text, m.profile, official));
    for (json::value& row : member_rows) {
      if (!row.is_object()) continue;
      join_stack_history(row);
      json::object& o = row.get_object();
      const json::value* slug_value = o.if_contains("slug");
      if (!slug_value || !slug_value->is_string()) continue;
      const std::string slug(slug_value->get_string());
      const json::value* display_value = o.if_contains("display_name");
      const std::string display = display_value && display_value->is_string() ? std::string(display_value->get_string()) : slug;
      o["slug"] = mode::stack::encode(AppType::Codex, m.member.key, slug, false);
      o["display_name"] = display + "（" + m.member.provider.name + "）";
      o["description"] = mode::stack::model_description(slug, window_of(o));
      rows.push_back(std::move(row));
    }
  }

  std::uint64_t n = 0;
  for (json::value& row : rows) {
    ++n;
    if (json::object* o = row.if_object()) {
      (*o)["priority"] = n;
      if (classic_tools) (*o)["multi_agent_version"] = "v1";
    }
  }
  json::object catalog;
  catalog["models"] = json::array(rows.begin(), rows.end());
  return json::value(std::move(catalog));
}

}  // namespace vevodaz::codex_config
