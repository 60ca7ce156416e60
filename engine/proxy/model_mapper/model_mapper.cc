/*
 * Rewrites the "model" string of a request body to an id taken from the provider's settings, or to
 * the same id without its local marker. Each public function gets a view of the current id from
 * body_model, works out the new id and assigns it into the same member. That assignment replaces
 * the string the view points at, so copies and log lines that need the old id come before it.
 */
#include "engine/proxy/model_mapper/model_mapper.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <spdlog/spdlog.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/live/project/claude.h"
#include "engine/tools/codex_config/catalog.h"
#include "engine/tools/codex_config/config_values.h"

namespace vevodaz::proxy::model_mapper {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::model_mapper");
  return instance;
}

// The provider's model entries: views into its settings, each present only when a non-empty string.
struct Entries {
  std::optional<std::string_view> haiku;
  std::optional<std::string_view> sonnet;
  std::optional<std::string_view> opus;
  std::optional<std::string_view> fable;
  std::optional<std::string_view> subagent;
  std::optional<std::string_view> fallback;  // ANTHROPIC_MODEL

  bool empty() const { return !haiku && !sonnet && !opus && !fable && !subagent && !fallback; }
};

// A wrong type or an empty string counts as absent, so a blank setting lets later rules apply and
// never blanks the model. The view is valid while the settings string is unchanged.
std::optional<std::string_view> entry(const json::object& env, std::string_view key) {
  const json::value* value = env.if_contains(key);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string_view(value->get_string());
}

// A missing or non-object level on the way to "env" gives an empty result, which makes the caller
// skip mapping.
Entries read_entries(const Provider& provider) {
  Entries out;
  const json::object* settings = provider.settings_config.if_object();
  const json::value* env_value = settings != nullptr ? settings->if_contains("env") : nullptr;
  const json::object* env = env_value != nullptr ? env_value->if_object() : nullptr;
  if (env == nullptr) return out;
  out.haiku = entry(*env, "ANTHROPIC_DEFAULT_HAIKU_MODEL");
  out.sonnet = entry(*env, "ANTHROPIC_DEFAULT_SONNET_MODEL");
  out.opus = entry(*env, "ANTHROPIC_DEFAULT_OPUS_MODEL");
  out.fable = entry(*env, "ANTHROPIC_DEFAULT_FABLE_MODEL");
  out.subagent = entry(*env, "CLAUDE_CODE_SUBAGENT_MODEL");
  out.fallback = entry(*env, "ANTHROPIC_MODEL");
  return out;
}

// The body's "model" when it is a string; the view lives as long as the member is not replaced.
std::optional<std::string_view> body_model(const json::value& body) {
  const json::object* object = body.if_object();
  const json::value* model = object != nullptr ? object->if_contains("model") : nullptr;
  if (model == nullptr || !model->is_string()) return std::nullopt;
  return std::string_view(model->get_string());
}

// Rules are tried in order, and a family whose entry is missing falls through instead of ending
// the search. With just a sonnet and an ANTHROPIC_MODEL entry, the id "x-haiku" matches no family
// rule and gets the ANTHROPIC_MODEL value. An empty result means the id is kept.
std::optional<std::string_view> choose_target(std::string_view model, const Entries& entries) {
  const std::string lowered = unicode_lower(model);
  const auto names = [&](std::string_view family) { return lowered.find(family) != std::string::npos; };
  if (names("fable") && (entries.fable || entries.opus)) return entries.fable ? entries.fable : entries.opus;
  if (names("haiku") && entries.haiku) return entries.haiku;
  if (names("opus") && entries.opus) return entries.opus;
  if (names("sonnet") && entries.sonnet) return entries.sonnet;
  if (entries.subagent) {
    // Both sides are compared without the marker, so a request for m1[1m] matches an entry m1.
    // Returning nullopt on that match, rather than going on, keeps the fallback from replacing the
    // id.
    const std::string_view bare = strip_one_m_suffix_for_upstream(model);
    // The sub-agent model asked for by its own name goes out as it was asked for.
    if (bare == strip_one_m_suffix_for_upstream(*entries.subagent)) return std::nullopt;
    // Proxy mode published it to Claude Code under a client id: that id means the sub-agent model.
    const std::string client = live::project::claude::client_model_for_subagent(*entries.subagent);
    if (bare == strip_one_m_suffix_for_upstream(client)) return entries.subagent;
  }
  return entries.fallback;
}

}  // namespace

// The body is moved into the result by construction, never by assignment: a move assignment
// between values of different storage would copy it.
ModelMapping apply_model_mapping(json::value body, const Provider& provider) {
  const std::optional<std::string_view> model = body_model(body);
  std::optional<std::string> requested;
  if (model) requested.emplace(*model);
  const Entries entries = read_entries(provider);
  std::optional<std::string> mapped;
  if (model && !entries.empty()) {
    const std::optional<std::string_view> target = choose_target(*model, entries);
    // The target views the provider's settings, not the body, so it stays valid across the
    // assignment below, whereas the view of the old id does not. An equal target leaves `mapped`
    // empty.
    if (target && *target != *model) {
      logger()->debug("[ModelMapper] 模型映射: {} → {}", *model, *target);
      mapped.emplace(*target);
      body.as_object()["model"] = *target;
    }
  }
  return ModelMapping{std::move(requested), std::move(body), std::move(mapped)};
}

json::value map_codex_failover_model(json::value body, const Provider& provider) {
  const std::optional<std::string_view> model = body_model(body);
  if (!model) return body;
  const json::object* settings = provider.settings_config.if_object();
  const json::value* config = settings != nullptr ? settings->if_contains("config") : nullptr;
  const std::string_view config_text =
      config != nullptr && config->is_string() ? std::string_view(config->get_string()) : std::string_view();
  const std::optional<std::string> top_level = codex_config::codex_top_level_model(config_text);
  // Settles the simple cases before the published specs are fetched. With top-level model A and a
  // published model B, a request for A or B is kept and one for C becomes A.
  if (!top_level || *model == *top_level) return body;
  for (const auto& spec : codex_config::codex_published_specs(provider.settings_config, config_text)) {
    if (spec.model == *model) return body;
  }
  logger()->info("[ModelMapper] Codex 故障转移到 {}：这家没有模型 {}，改用 {}", provider.name, *model, *top_level);
  body.as_object()["model"] = *top_level;
  return body;
}

json::value strip_one_m_suffix_for_upstream_from_body(json::value body) {
  const std::optional<std::string_view> model = body_model(body);
  if (!model) return body;
  const std::string_view stripped = strip_one_m_suffix_for_upstream(*model);
  // Only a suffix is taken off, so an equal length means there was no marker and the body can go
  // back untouched.
  if (stripped.size() == model->size()) return body;
  // The stripped id is a view into the member it replaces.
  const std::string replacement(stripped);
  logger()->debug("[ModelMapper] 去除本地 1M 标记: {} → {}", *model, replacement);
  body.as_object()["model"] = replacement;
  return body;
}

}  // namespace vevodaz::proxy::model_mapper
