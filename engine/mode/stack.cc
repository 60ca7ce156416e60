/*
 * Builds model identifiers from a provider's stack key and model, lists what stack members
 * publish, and turns a requested identifier back into a provider and upstream model or a refusal.
 * Publishing runs from members through claude_models, desktop_models or the catalogs to encode.
 * Resolving runs from decode to resolve_keyed, which looks the key up, or to resolve_hashed, which
 * recomputes identifiers until one matches, so both directions have to gather and spell models
 * alike. A member needs a key from allocate_key before it can be listed. The installed
 * ToolCatalogs is the one piece of state kept here between calls.
 */
#include "engine/mode/stack.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/database/database.h"
#include "engine/mode/state.h"
#include "engine/proxy/model_mapper/one_m_suffix.h"

namespace vevodaz::mode::stack {
namespace {

constexpr std::string_view kLog = "mode::stack";
// This prefix itself begins with the Codex prefix, so the text alone does not settle the form;
// decode relies on the caller's AppType to choose which prefix to test.
constexpr std::string_view kClaudePrefix = "qrv-claude-";
constexpr std::string_view kCodexPrefix = "qrv-";
constexpr std::string_view kDesktopPrefix = "claude-fable-qrv-";
constexpr std::string_view kOneM = "[1m]";
constexpr std::uint64_t kDefaultWindow = 200000;
// Used for the description of a 1M model; StackModel::context_window still carries the member's
// configured window.
constexpr std::uint64_t kOneMWindow = 1000000;

// Succeeds with empty lists, so Claude Desktop and Codex members publish no identifiers through
// it, while Claude Code models are unaffected because they are gathered without the catalogs.
class NoCatalogs final : public ToolCatalogs {
 public:
  Result<std::vector<ResolvedModelRoute>> desktop_routes(const Provider&) const override {
    return std::vector<ResolvedModelRoute>{};
  }
  std::vector<std::string> codex_slugs(const boost::json::value&, std::string_view) const override { return {}; }
};

// The slot is allocated once and not freed, so it stays usable by code that runs during static
// destruction. Returning a reference lets install_tool_catalogs assign through it.
std::shared_ptr<const ToolCatalogs>& installed() {
  static auto* slot = new std::shared_ptr<const ToolCatalogs>(std::make_shared<NoCatalogs>());
  return *slot;
}

// Gates published_members, stack_mode_now and is_member. decode and model_ids_of choose tools in
// their own switches, so a newly stacked tool has to be added there as well.
bool stacked_tool(AppType app) {
  return app == AppType::Claude || app == AppType::ClaudeDesktop || app == AppType::Codex;
}

std::string_view strip_marker(std::string_view text) { return proxy::model_mapper::strip_one_m_suffix_for_upstream(text); }
// Presence is judged by whether stripping shortened the text, which keeps both helpers on one
// definition of the suffix.
bool carries_marker(std::string_view text) { return strip_marker(text).size() != text.size(); }
std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

// The six digits of a Claude Desktop identifier.
std::string desktop_digits(std::string_view key, std::string_view model) {
  // Changing the seed, the multiplier or the byte order gives every Claude Desktop model a new
  // identifier, and those a client already holds would stop matching in resolve_hashed.
  std::uint64_t h = 14695981039346656037ULL;
  auto mix = [&h](unsigned char byte) {
    h ^= byte;
    h *= 1099511628211ULL;
  };
  for (char c : key) mix(static_cast<unsigned char>(c));
  // The zero byte marks where the key ends; without it key "ab" with model "c" would hash the same
  // as key "a" with model "bc".
  mix(0);
  for (char c : model) mix(static_cast<unsigned char>(c));
  // Padding keeps small remainders at six digits, as decode requires: 42 becomes "000042".
  return fmt::format("{:06}", h % 1000000);
}

// The result points into `provider` and is valid only as long as that object. Null covers settings
// that are not an object, a missing "env" and an "env" that is not an object.
const boost::json::object* env_of(const Provider& provider) {
  const auto* settings = provider.settings_config.if_object();
  if (!settings) return nullptr;
  auto it = settings->find("env");
  if (it == settings->end()) return nullptr;
  return it->value().if_object();
}

// A non-empty trimmed string value of `key` in `env`.
std::optional<std::string> env_text(const boost::json::object& env, std::string_view key) {
  auto it = env.find(key);
  if (it == env.end() || !it->value().is_string()) return std::nullopt;
  std::string_view text = trim(it->value().get_string());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// "CLAUDE_CODE_MAX_CONTEXT_TOKENS" as a positive whole number, else 200000.
std::uint64_t context_window(const boost::json::object* env) {
  if (!env) return kDefaultWindow;
  auto it = env->find("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
  if (it == env->end()) return kDefaultWindow;
  const auto& v = it->value();
  std::uint64_t window = 0;
  if (v.is_string()) {
    std::string_view text = trim(v.get_string());
    // std::from_chars does not accept a plus sign, so one is removed first: " +128000 " gives
    // 128000, while "++1" fails the digit check below and gives the default.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return kDefaultWindow;
    }
    // The digits are already checked, so what can still fail here is a number too large for 64
    // bits, which falls back to the default instead of wrapping.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), window);
    if (ec != std::errc() || end != text.data() + text.size()) return kDefaultWindow;
  } else if (v.is_uint64()) {
    window = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    window = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return kDefaultWindow;
  }
  return window == 0 ? kDefaultWindow : window;
}

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

StackResolution refused(StackRefusal refusal) {
  StackResolution r;
  r.kind = StackResolution::Kind::Refused;
  r.refusal = refusal;
  return r;
}

StackResolution target(Provider provider, std::string model, std::string_view requested) {
  StackResolution r;
  r.kind = StackResolution::Kind::Target;
  r.target = StackTarget{std::move(provider), std::move(model), std::string(requested)};
  return r;
}

// Works for the two tools whose identifiers name the key, Claude Code and Codex. `id` holds views
// into the request text, so that text has to stay alive throughout; the returned target owns its
// own copies.
Result<StackResolution> resolve_keyed(database::Database& db, const std::filesystem::path& dir, AppType app,
                                      const DecodedId& id, std::string_view text) {
  VZ_TRY(bool on, state::stack_mode(dir, as_str(app)));
  if (!on) return refused(StackRefusal::StackOff);
  VZ_TRY(StackState stack, state::stack(dir, as_str(app)));
  auto it = stack.keys.find(std::string(id.key));
  if (it == stack.keys.end()) return refused(StackRefusal::NotFound);
  const std::string& provider_id = it->second;
  VZ_TRY(auto provider, db.get_provider_by_id(provider_id, app));
  // Tested before membership, so a provider that has left the stack and whose row is also deleted
  // is reported as ProviderGone, not Removed. Keys can outlive membership in `stack.keys`, which
  // is what makes the Removed answer possible.
  if (!provider) return refused(StackRefusal::ProviderGone);
  if (!stack.is_member(provider_id)) return refused(StackRefusal::Removed);
  if (app == AppType::Claude) {
    // The member's list is searched to recover the configured spelling, marker included. A request
    // for "glm-4.6" when the member has "glm-4.6[1m]" is sent upstream as "glm-4.6[1m]": the
    // configuration decides, not the request's own marker.
    for (auto& model : claude_models(id.key, *provider)) {
      if (trim(strip_marker(model.model)) == id.model) return target(std::move(*provider), std::move(model.model), text);
    }
  }
  // A model the member does not list is still served under the requested name, with the marker put
  // back if the request had it. For Codex this is the normal path, and decode leaves one_m false
  // there, so the name goes through unchanged.
  std::string upstream(id.model);
  if (id.one_m) upstream += kOneM;
  return target(std::move(*provider), std::move(upstream), text);
}

// Six digits cannot be turned back into a key and model, so candidate identifiers are recomputed
// for current members and then for former ones. ProviderGone is not returned here, because the
// digits alone do not tell whose row is missing.
Result<StackResolution> resolve_hashed(database::Database& db, const std::filesystem::path& dir, const DecodedId& id,
                                       std::string_view text, const ToolCatalogs& catalogs) {
  constexpr AppType app = AppType::ClaudeDesktop;
  VZ_TRY(bool on, state::stack_mode(dir, as_str(app)));
  if (!on) return refused(StackRefusal::StackOff);
  VZ_TRY(StackState stack, state::stack(dir, as_str(app)));
  VZ_TRY(ModeState ms, state::mode_state(dir, as_str(app)));
  std::string rebuilt = fmt::format("{}{}", kDesktopPrefix, id.digits);
  VZ_TRY(auto all, members(db, app, stack, ms.proxy_route, catalogs));
  // Members that publish first, then the routed one, which is served although never listed.
  for (bool routed : {false, true}) {
    for (auto& member : all) {
      if (member.is_route != routed) continue;
      // Models are computed afresh rather than read from member.ids, which model_ids_of leaves
      // empty for the routed member.
      for (auto& model : desktop_models(member.key, member.provider, catalogs)) {
        if (model.id == rebuilt) return target(std::move(member.provider), std::move(model.model), text);
      }
    }
  }
  // Keys whose providers are no longer members separate "removed" from "unknown". A former member
  // whose row is missing or unreadable cannot be checked, so its identifiers end as NotFound.
  for (const auto& [key, provider_id] : stack.keys) {
    if (stack.is_member(provider_id)) continue;
    VZ_TRY(auto read, db.read_provider(app, provider_id));
    if (!read) continue;
    const auto* provider = std::get_if<Provider>(&*read);
    if (!provider) continue;
    for (const auto& model : desktop_models(key, *provider, catalogs)) {
      if (model.id == rebuilt) return refused(StackRefusal::Removed);
    }
  }
  return refused(StackRefusal::NotFound);
}

}  // namespace

const ToolCatalogs& installed_tool_catalogs() { return *installed(); }

void install_tool_catalogs(std::shared_ptr<const ToolCatalogs> catalogs) {
  // A null argument installs a fresh empty instance, so the slot is not left null and
  // installed_tool_catalogs can dereference it without a check.
  installed() = catalogs ? std::move(catalogs) : std::make_shared<NoCatalogs>();
}

std::string refusal_message(StackRefusal refusal, std::string_view requested) {
  switch (refusal) {
    case StackRefusal::StackOff:
      return fmt::format(
          "聚合的模型 {0} 只能在聚合模式下使用，当前没有开启聚合模式，请在模型列表里重新选择 (Aggregated model {0} only "
          "works in Stack mode, which is off; pick a model from the model list again)",
          requested);
    case StackRefusal::NotFound:
      return fmt::format(
          "聚合的模型 {0} 在 Vevodaz 里不存在，请在模型列表里重新选择 (Aggregated model {0} is unknown to Vevodaz; "
          "pick a model from the model list again)",
          requested);
    case StackRefusal::Removed:
      return fmt::format(
          "聚合的模型 {0} 已从 Vevodaz 移除，请在模型列表里重新选择 (Aggregated model {0} was removed from Vevodaz; "
          "pick a model from the model list again)",
          requested);
    case StackRefusal::ProviderGone:
      return fmt::format(
          "聚合的模型 {0} 对应的供应商已删除，请在模型列表里重新选择 (The provider of aggregated model {0} was deleted; "
          "pick a model from the model list again)",
          requested);
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new refusal has no text.
  return {};
}

std::string slug(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // One character: an ASCII byte, or a lead byte with its continuation bytes.
    std::size_t len = 1;
    if (c >= 0x80) {
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    }
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
    i += len;
    // Each round adds at most one character, so stopping once 24 are held caps the length exactly.
    // The trim below can then shorten the result if the last one was a "-".
    if (out.size() > 23) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string allocate_key(StackState& stack, const Provider& provider) {
  // Returning the registered key first keeps identifiers stable when a provider is renamed or gets
  // a new icon.
  if (auto existing = stack.key_of(provider.id)) return *existing;
  std::string base;
  if (provider.icon && !provider.icon->starts_with("data:")) base = slug(*provider.icon);
  // A name written entirely in non-ASCII characters also slugs to nothing, which is when the id is
  // used.
  if (base.empty()) base = slug(provider.name);
  if (base.empty()) base = fmt::format("p{}", std::string_view(slug(provider.id)).substr(0, 6));
  std::string candidate = base;
  // Numbering starts at 2 because the bare base counts as the first: with "glm" and "glm-2" taken,
  // the result is "glm-3".
  for (std::int32_t n = 2; stack.keys.contains(candidate); ++n) candidate = fmt::format("{}-{}", base, n);
  stack.keys.emplace(candidate, provider.id);
  return candidate;
}

std::string encode(AppType app, std::string_view key, std::string_view model, bool one_m) {
  switch (app) {
    case AppType::ClaudeDesktop: return fmt::format("{}{}", kDesktopPrefix, desktop_digits(key, model));
    case AppType::Codex: return fmt::format("{}{}/{}", kCodexPrefix, key, model);
    // `model` must come without its marker, since the marker is added here from `one_m`. Other
    // AppType values also get this form, although decode does not recognise it for them.
    default: return fmt::format("{}{}--{}{}", kClaudePrefix, key, model, one_m ? kOneM : "");
  }
}

DecodedId decode(AppType app, std::string_view text) {
  DecodedId out;
  switch (app) {
    case AppType::Claude: {
      if (!text.starts_with(kClaudePrefix)) return out;
      std::string_view rest = text.substr(kClaudePrefix.size());
      std::string_view stripped = strip_marker(rest);
      // The first "--" is the divider because keys contain none, so the model may hold more:
      // "qrv-claude-a--b--c" splits into key "a" and model "b--c".
      auto sep = stripped.find("--");
      if (sep == std::string_view::npos || sep == 0 || sep + 2 == stripped.size()) {
        out.kind = DecodedId::Kind::Malformed;
        return out;
      }
      out.kind = DecodedId::Kind::Keyed;
      out.key = stripped.substr(0, sep);
      out.model = stripped.substr(sep + 2);
      out.one_m = stripped.size() != rest.size();
      return out;
    }
    case AppType::Codex: {
      if (!text.starts_with(kCodexPrefix)) return out;
      std::string_view rest = text.substr(kCodexPrefix.size());
      auto sep = rest.find('/');
      // Without a slash the text counts as an ordinary model name, not a broken identifier, unlike
      // a Claude Code text that has the prefix but no "--". Later slashes stay in the model:
      // "qrv-k/org/m" gives key "k" and model "org/m".
      if (sep == std::string_view::npos) return out;
      if (sep == 0 || sep + 1 == rest.size()) {
        out.kind = DecodedId::Kind::Malformed;
        return out;
      }
      out.kind = DecodedId::Kind::Keyed;
      out.key = rest.substr(0, sep);
      out.model = rest.substr(sep + 1);
      return out;
    }
    case AppType::ClaudeDesktop: {
      if (!text.starts_with(kDesktopPrefix)) return out;
      // A 1M marker after the digits is tolerated and dropped without setting one_m, because the
      // match rests on the digits alone.
      std::string_view digits = strip_marker(text.substr(kDesktopPrefix.size()));
      bool six_digits = digits.size() == 6 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      out.kind = six_digits ? DecodedId::Kind::Hashed : DecodedId::Kind::Malformed;
      if (six_digits) out.digits = digits;
      return out;
    }
    default: return out;
  }
}

std::string model_description(std::string_view model, std::uint64_t window) {
  if (window == 0) return std::string(model);
  std::string size;
  if (window % 1000000 == 0) {
    size = fmt::format("{}M", window / 1000000);
  } else if (window < 1000) {
    size = fmt::format("{}", window);
  } else {
    // Rounds half up after the whole-million test: 262144 gives "262K", 1500000 gives "1500K" and
    // 999500 gives "1000K", not "1M".
    size = fmt::format("{}K", window / 1000 + (window % 1000 >= 500 ? 1 : 0));
  }
  return fmt::format("{} · {}", model, size);
}

std::string provider_model_description(std::string_view provider_name, std::string_view model, std::uint64_t window) {
  std::string_view name = trim(provider_name);
  if (name.empty()) return model_description(model, window);
  return fmt::format("{} · {}", name, model_description(model, window));
}

void push_found(std::vector<Found>& found, std::string_view text, std::optional<std::string> description) {
  std::string model(trim(strip_marker(text)));
  if (model.empty()) return;
  bool one_m = carries_marker(text);
  for (auto& entry : found) {
    if (entry.model != model) continue;
    // The marked text takes over the existing entry in place: "glm-4.6" followed by "glm-4.6[1m]"
    // leaves one entry, still at its first position, configured as "glm-4.6[1m]".
    if (one_m && !entry.one_m) {
      entry.configured = std::string(text);
      entry.one_m = true;
    }
    if (!entry.description) entry.description = std::move(description);
    return;
  }
  found.push_back(Found{std::move(model), std::string(text), std::move(description), one_m});
}

std::vector<StackModel> claude_models(std::string_view key, const Provider& provider) {
  std::vector<Found> found;
  const boost::json::object* env = env_of(provider);
  // An empty stack_models list also takes this branch, so a member can publish nothing even when
  // its env names models. The env is still read further down for the context window.
  if (provider.meta && provider.meta->stack_models) {
    for (const auto& entry : *provider.meta->stack_models) {
      std::string_view configured = trim(entry.model);
      std::string model(trim(strip_marker(configured)));
      // The marker is removed and then added once, so an entry that has both the flag and the
      // suffix does not end up with two.
      if (entry.one_m || carries_marker(configured)) model += kOneM;
      push_found(found, model, non_blank(entry.display_name));
    }
  } else if (env) {
    // Order matters: the first model found leads the list, and claude_route_default returns that
    // one. ANTHROPIC_MODEL has no name entry, but a later entry for the same model fills in its
    // name through push_found.
    static constexpr std::pair<std::string_view, std::string_view> kEntries[] = {
        {"ANTHROPIC_MODEL", ""},
        {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"},
        {"ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"},
        {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME"},
        {"ANTHROPIC_DEFAULT_FABLE_MODEL", "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME"},
    };
    for (const auto& [model_key, name_key] : kEntries) {
      auto model = env_text(*env, model_key);
      if (!model) continue;
      push_found(found, *model, name_key.empty() ? std::nullopt : env_text(*env, name_key));
    }
  }
  std::uint64_t window = context_window(env);
  std::vector<StackModel> out;
  out.reserve(found.size());
  for (auto& f : found) {
    StackModel m;
    m.id = encode(AppType::Claude, key, f.model, f.one_m);
    m.label = f.description ? *f.description : f.model;
    m.display_name = fmt::format("{}（{}）", m.label, provider.name);
    // A 1M model on a member with no configured window is described as "1M" while context_window
    // below stays 200000.
    m.description = provider_model_description(provider.name, f.model, f.one_m ? kOneMWindow : window);
    // The configured text is moved out last, after the identifier, label and description have been
    // built from the other fields.
    m.model = std::move(f.configured);
    m.context_window = window;
    m.one_m = f.one_m;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<DesktopStackModel> desktop_models(std::string_view key, const Provider& provider,
                                              const ToolCatalogs& catalogs) {
  auto routes = catalogs.desktop_routes(provider);
  if (!routes) return {};
  std::vector<DesktopStackModel> out;
  for (const auto& route : *routes) {
    // The identifier is hashed from the key and upstream model, so two routes to one model would
    // get the same one. They are merged instead, keeping the first route's label.
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.model == route.upstream_model; });
    if (same != out.end()) {
      same->supports_1m = same->supports_1m || route.supports_1m;
      continue;
    }
    out.push_back(DesktopStackModel{
        encode(AppType::ClaudeDesktop, key, route.upstream_model, false), route.upstream_model,
        fmt::format("{} / {}", provider.name, route.label ? *route.label : route.upstream_model), provider.name,
        route.supports_1m});
  }
  return out;
}

std::vector<DesktopStackModel> desktop_models(std::string_view key, const Provider& provider) {
  return desktop_models(key, provider, installed_tool_catalogs());
}

std::vector<std::string> model_ids_of(AppType app, std::string_view key, const Provider& provider, bool is_route,
                                      const ToolCatalogs& catalogs) {
  std::vector<std::string> ids;
  switch (app) {
    case AppType::Claude:
      for (auto& m : claude_models(key, provider)) ids.push_back(std::move(m.id));
      break;
    case AppType::ClaudeDesktop:
      // Skipping the routed member leaves its ids empty, and published_members and live_members
      // use that to drop it. Claude Code has no such check, so its routed member stays if it has
      // models.
      if (is_route) break;
      for (auto& m : desktop_models(key, provider, catalogs)) ids.push_back(std::move(m.id));
      break;
    case AppType::Codex: {
      if (is_route) break;
      std::string_view config;
      if (const auto* settings = provider.settings_config.if_object()) {
        // A missing or non-string "config" leaves the view empty; otherwise it points into the
        // provider's settings, which outlive the call below.
        auto it = settings->find("config");
        if (it != settings->end() && it->value().is_string()) config = it->value().get_string();
      }
      for (const auto& slug : catalogs.codex_slugs(provider.settings_config, config)) {
        ids.push_back(encode(AppType::Codex, key, slug, false));
      }
      break;
    }
    default: break;
  }
  return ids;
}

std::vector<std::string> model_ids_of(AppType app, std::string_view key, const Provider& provider, bool is_route) {
  return model_ids_of(app, key, provider, is_route, installed_tool_catalogs());
}

Result<std::vector<Member>> members(database::Database& db, AppType app, const StackState& stack,
                                    const std::optional<std::string>& route, const ToolCatalogs& catalogs) {
  std::vector<Member> out;
  for (const auto& id : stack.members) {
    auto key = stack.key_of(id);
    if (!key) {
      log::get(kLog)->warn("{} 的 Stack 模型成员 {} 没有登记 key，跳过", as_str(app), id);
      continue;
    }
    VZ_TRY(auto read, db.read_provider(app, id));
    if (!read) continue;
    if (const auto* bad = std::get_if<database::UnreadableEntry>(&*read)) {
      log::get(kLog)->warn("{} 的 Stack 成员 {} 读不出来，跳过: {}", as_str(app), id, bad->reason);
      continue;
    }
    bool is_route = route && *route == id;
    // The row and key are moved into the Member first, so the next line has to read them from `m`
    // and not from `read` or `key`.
    Member m{std::get<Provider>(std::move(*read)), std::move(*key), {}, is_route};
    m.ids = model_ids_of(app, m.key, m.provider, is_route, catalogs);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<Member>> members(database::Database& db, AppType app, const StackState& stack,
                                    const std::optional<std::string>& route) {
  return members(db, app, stack, route, installed_tool_catalogs());
}

Result<std::vector<Member>> published_members(database::Database& db, AppType app, const StackState& stack,
                                              const std::optional<std::string>& route, const ToolCatalogs& catalogs) {
  if (!stacked_tool(app) || !stack.enabled || stack.members.empty()) return std::vector<Member>{};
  VZ_TRY(auto all, members(db, app, stack, route, catalogs));
  // Members that are not routed stay even when they publish nothing; callers should not take an
  // entry to mean it has identifiers.
  std::erase_if(all, [](const Member& m) { return m.is_route && m.ids.empty(); });
  return all;
}

Result<std::vector<Member>> published_members(database::Database& db, AppType app, const StackState& stack,
                                              const std::optional<std::string>& route) {
  return published_members(db, app, stack, route, installed_tool_catalogs());
}

std::vector<StackModel> claude_published(const std::vector<Member>& members) {
  std::vector<StackModel> out;
  for (const auto& m : members) {
    auto models = claude_models(m.key, m.provider);
    std::move(models.begin(), models.end(), std::back_inserter(out));
  }
  return out;
}

std::vector<DesktopStackModel> desktop_published(const std::vector<Member>& members, const ToolCatalogs& catalogs) {
  std::vector<DesktopStackModel> out;
  for (const auto& m : members) {
    if (m.is_route) continue;
    for (auto& model : desktop_models(m.key, m.provider, catalogs)) {
      // With 1,000,000 possible identifiers, two different models can share one. The earlier model
      // keeps it, and resolve_hashed settles the same clash the same way.
      bool repeated = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.id == model.id; });
      if (repeated) {
        log::get(kLog)->warn("Claude Desktop 聚合模型 {} 的 id {} 与前面的模型重复，不发布", model.model, model.id);
        continue;
      }
      out.push_back(std::move(model));
    }
  }
  return out;
}

std::vector<DesktopStackModel> desktop_published(const std::vector<Member>& members) {
  return desktop_published(members, installed_tool_catalogs());
}

std::optional<StackModel> claude_route_default(const std::vector<Member>& members) {
  for (const auto& m : members) {
    if (!m.is_route) continue;
    auto models = claude_models(m.key, m.provider);
    // The search ends at the routed member, so one without models gives no default instead of
    // falling through to another member.
    if (models.empty()) return std::nullopt;
    return std::move(models.front());
  }
  return std::nullopt;
}

namespace {

// The members of the tool's enabled stack while it is in proxy mode, routed ones without ids
// dropped; none otherwise.
Result<std::vector<Member>> live_members(database::Database& db, AppType app, const ToolCatalogs& catalogs) {
  auto dir = state::engine_dir();
  VZ_TRY(ModeState ms, state::mode_state(dir, as_str(app)));
  if (!ms.is_proxy()) return std::vector<Member>{};
  VZ_TRY(StackState stack, state::stack(dir, as_str(app)));
  if (!stack.enabled || stack.members.empty()) return std::vector<Member>{};
  VZ_TRY(auto all, members(db, app, stack, ms.proxy_route, catalogs));
  std::erase_if(all, [](const Member& m) { return m.is_route && m.ids.empty(); });
  return all;
}

}  // namespace

Result<std::vector<StackModel>> claude_published_now(database::Database& db) {
  VZ_TRY(auto all, live_members(db, AppType::Claude, installed_tool_catalogs()));
  return claude_published(all);
}

Result<std::vector<DesktopStackModel>> desktop_published_now(database::Database& db, const ToolCatalogs& catalogs) {
  VZ_TRY(auto all, live_members(db, AppType::ClaudeDesktop, catalogs));
  return desktop_published(all, catalogs);
}

Result<std::vector<DesktopStackModel>> desktop_published_now(database::Database& db) {
  return desktop_published_now(db, installed_tool_catalogs());
}

bool stack_mode_now(AppType app, bool* unreadable) {
  if (!stacked_tool(app)) return false;
  auto on = state::stack_mode(state::engine_dir(), as_str(app));
  if (on) return *on;
  // The flag is only ever raised, so a caller has to set it to false beforehand to tell a failed
  // read from a stack that is off.
  if (unreadable != nullptr) *unreadable = true;
  log::get(kLog)->warn("读取 {} 的 Stack 模式失败，按不在处理: {}", as_str(app), on.error().to_string());
  return false;
}

Result<bool> is_member(AppType app, std::string_view provider_id) {
  if (!stacked_tool(app)) return false;
  VZ_TRY(StackState stack, state::stack(state::engine_dir(), as_str(app)));
  return stack.is_member(provider_id);
}

Result<StackResolution> resolve(database::Database& db, const std::filesystem::path& dir, AppType app,
                                std::string_view text, const ToolCatalogs& catalogs) {
  // The decoded views point into `text`, which has to live until this returns.
  DecodedId id = decode(app, text);
  switch (id.kind) {
    case DecodedId::Kind::NotStacked: return StackResolution{};
    // Answered before any state is read, so a malformed identifier is NotFound even while the
    // stack is off, where a well-formed one would get StackOff.
    case DecodedId::Kind::Malformed: return refused(StackRefusal::NotFound);
    case DecodedId::Kind::Keyed: return resolve_keyed(db, dir, app, id, text);
    case DecodedId::Kind::Hashed: return resolve_hashed(db, dir, id, text, catalogs);
  }
  return StackResolution{};
}

Result<StackResolution> resolve(database::Database& db, const std::filesystem::path& dir, AppType app,
                                std::string_view text) {
  return resolve(db, dir, app, text, installed_tool_catalogs());
}

}  // namespace vevodaz::mode::stack
