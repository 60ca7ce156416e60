/*
 * Edits a parsed Codex request in place to suit the provider it is about to be sent to. The public
 * functions share one shape: they take the body as an object, give up without a change if it is
 * not one, and report what they did through the return value. Small lookup helpers read the
 * provider's settings and the JSON values, treating an absent member and one of the wrong type
 * alike, so malformed input falls through to "no match". Many of them return views or pointers
 * into the provider or the body, which stay valid only while that owner is left unmodified.
 */
#include "engine/proxy/providers/codex_rewrites.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/providers/codex_config_snapshot.h"
#include "engine/proxy/providers/hosts.h"

namespace vevodaz::proxy::providers::codex {
namespace {

namespace json = boost::json;

// Responses input items that may carry the official backend's opaque "encrypted_content".
constexpr std::array<std::string_view, 7> kEncryptedContentItems = {
    "message",           "function_call",    "web_search_call",      "local_shell_call",
    "tool_search_call", "custom_tool_call", "image_generation_call"};

// The pointer refers into the provider's own settings. It is null when the settings are not an
// object or lack the key, but a key holding JSON null still gives a non-null pointer.
const json::value* setting(const Provider& provider, std::string_view key) {
  const json::object* o = provider.settings_config.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// Accepts a null pointer so that the result of a lookup can be passed straight in. The view
// borrows the value's characters and must not outlive them.
std::optional<std::string_view> string_at(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::optional<std::string_view> non_blank_trimmed(const json::value* v) {
  const auto text = string_at(v);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The comparison is exact, so "web_search_preview" is not "web_search". A value that is no object,
// such as a tool choice of "auto", has no type and never matches.
bool type_is(const json::value& item, std::string_view type) {
  const json::object* o = item.if_object();
  const auto t = string_at(o ? o->if_contains("type") : nullptr);
  return t && *t == type;
}

// Removes the array elements `drop` picks; the count removed.
template <typename Pred>
std::size_t erase_elements(json::array& array, Pred drop) {
  // remove_if moves the kept elements forward in their old order and returns where the leftovers
  // begin. The count has to be taken before the erase, which invalidates that iterator.
  const auto kept = std::remove_if(array.begin(), array.end(), drop);
  const auto removed = static_cast<std::size_t>(array.end() - kept);
  array.erase(kept, array.end());
  return removed;
}

// Expects `model` already trimmed and trims only the catalogue side: an entry " listed " matches
// "listed" but not "LISTED". Blank and non-string entries are passed over.
bool catalogued(const Provider& provider, std::string_view model) {
  const json::value* catalog = setting(provider, "modelCatalog");
  const json::object* catalog_object = catalog ? catalog->if_object() : nullptr;
  const json::value* models = catalog_object ? catalog_object->if_contains("models") : nullptr;
  if (!models || !models->is_array()) return false;
  return std::ranges::any_of(models->get_array(), [&](const json::value& entry) {
    const json::object* e = entry.if_object();
    const auto name = non_blank_trimmed(e ? e->if_contains("model") : nullptr);
    return name && *name == model;
  });
}

std::optional<std::string> cache_routing_base_url(const Provider& provider) {
  const json::value* own = setting(provider, "base_url");
  // Presence decides between the two spellings, not type: a "base_url" that is not a string hides
  // "baseURL", and the search goes on to the config text.
  if (const auto url = string_at(own ? own : setting(provider, "baseURL"))) return std::string(*url);
  if (const auto text = string_at(setting(provider, "config"))) return CodexConfigSnapshot::of(*text).base_url;
  return std::nullopt;
}

// Upstreams known to honour "prompt_cache_key" on Chat Completions: the OpenAI API, and Kimi's
// coding plan.
bool honours_prompt_cache_key(std::string_view base_url) {
  const auto url = formats::url::Url::parse(base_url);
  if (!url || !url->host() || url->host()->text.empty()) return false;
  // Only the whole host counts, so a known host name that appears in the path of another URL does
  // not match.
  const std::string& host = url->host()->text;
  if (host == kOpenAiApiHost) return true;
  if (host != kKimiApiHost) return false;
  // The path is held in a local because the view trimmed below needs a string that outlives it.
  const std::string full = url->path();
  std::string_view path = full;
  while (path.ends_with('/')) path.remove_suffix(1);
  // With trailing slashes gone, "/coding/" equals "/coding", and "/coding/v1" matches by prefix.
  // The slash in the prefix is what keeps "/codingx" out.
  return path == "/coding" || path.starts_with("/coding/");
}

}  // namespace

std::optional<std::string> apply_codex_upstream_model(const Provider& provider, json::value& body) {
  json::object* request = body.if_object();
  if (!request) return std::nullopt;
  // Only the returned name is trimmed. A body that says " listed " goes upstream with its spaces.
  if (const auto model = non_blank_trimmed(request->if_contains("model")); model && catalogued(provider, *model)) {
    return std::string(*model);
  }
  auto upstream = codex_provider_upstream_model(provider);
  if (!upstream) return std::nullopt;
  (*request)["model"] = *upstream;
  return upstream;
}

std::optional<std::string> apply_codex_chat_upstream_model(const Provider& provider, json::value& body) {
  if (!codex_provider_uses_chat_completions(provider)) return std::nullopt;
  return apply_codex_upstream_model(provider, body);
}

bool strip_codex_hosted_web_search(json::value& body) {
  json::object* request = body.if_object();
  if (!request) return false;
  bool removed_tool = false;
  bool removed_tools_key = false;
  if (json::value* tools = request->if_contains("tools"); tools && tools->is_array()) {
    json::array& list = tools->get_array();
    removed_tool = erase_elements(list, [](const json::value& t) { return type_is(t, "web_search"); }) > 0;
    // An array that was empty on arrival is kept, because nothing was removed from it.
    if (removed_tool && list.empty()) {
      request->erase("tools");
      removed_tools_key = true;
    }
  }
  bool removed_choice = false;
  // Looked up only now, since erasing "tools" can move other members of the object and leave an
  // earlier pointer stale.
  if (const json::value* choice = request->if_contains("tool_choice")) {
    if (type_is(*choice, "web_search") || removed_tools_key) removed_choice = request->erase("tool_choice") > 0;
  }
  return removed_tool || removed_choice;
}

bool strip_codex_openai_only_request_fields(json::value& body) {
  json::object* request = body.if_object();
  if (!request) return false;
  bool changed = false;

  if (json::value* include = request->if_contains("include"); include && include->is_array()) {
    json::array& list = include->get_array();
    const std::size_t removed = erase_elements(
        list, [](const json::value& v) { return v.is_string() && v.get_string() == "output.encrypted_content"; });
    if (removed > 0) {
      changed = true;
      // `list` lives inside the member erased here, so it must not be touched after this line.
      if (list.empty()) request->erase("include");
    }
  }

  if (json::value* options = request->if_contains("stream_options"); options && options->is_object()) {
    json::object& o = options->get_object();
    if (o.erase("reasoning_summary_delivery") > 0) {
      changed = true;
      if (o.empty()) request->erase("stream_options");
    }
  }

  // The erase stands on the left of || on purpose. With `changed` first, an earlier change would
  // short-circuit the expression and the field would stay in the body. The same order is kept in
  // the lines below.
  changed = request->erase("access_programs") > 0 || changed;

  if (json::value* input = request->if_contains("input"); input && input->is_array()) {
    json::array& items = input->get_array();
    // Unlike "include" and "stream_options" above, "input" stays in the body even when this leaves
    // it empty.
    changed = erase_elements(items, [](const json::value& item) { return type_is(item, "configuration_update"); }) > 0 ||
              changed;
    for (json::value& item : items) {
      json::object* o = item.if_object();
      if (!o) continue;
      // Done before the type is looked at, so items without a type lose this member too, while
      // they keep their "encrypted_content".
      changed = o->erase("internal_chat_message_metadata_passthrough") > 0 || changed;
      const auto type = string_at(o->if_contains("type"));
      if (!type) continue;
      if (std::ranges::find(kEncryptedContentItems, *type) != kEncryptedContentItems.end()) {
        changed = o->erase("encrypted_content") > 0 || changed;
      }
      if (*type == "function_call") changed = o->erase("encrypted_function_args") > 0 || changed;
    }
  }
  return changed;
}

bool inject_codex_chat_prompt_cache_key(const Provider& provider, json::value& body,
                                        const std::optional<std::string>& preferred_key,
                                        const std::optional<std::string>& fallback_key) {
  json::object* request = body.if_object();
  if (!request) return false;
  const std::string_view routing =
      provider.meta && provider.meta->prompt_cache_routing ? std::string_view(*provider.meta->prompt_cache_routing)
                                                           : std::string_view("auto");
  if (routing == "disabled") return false;
  // Any value other than the two named modes is handled as "auto" and depends on the base URL.
  if (routing != "enabled") {
    const auto url = cache_routing_base_url(provider);
    if (!url || !honours_prompt_cache_key(*url)) return false;
  }
  std::string_view key;
  if (preferred_key) key = trim_unicode_whitespace(*preferred_key);
  // A preferred key of only spaces is empty after trimming and gives way to the fallback: "  " and
  // " s " write "s".
  if (key.empty() && fallback_key) key = trim_unicode_whitespace(*fallback_key);
  // Leaves a "prompt_cache_key" already in the body as it was; otherwise the line below replaces
  // it.
  if (key.empty()) return false;
  (*request)["prompt_cache_key"] = key;
  return true;
}

}  // namespace vevodaz::proxy::providers::codex
