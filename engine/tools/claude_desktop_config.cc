/*
 * Switches Claude Desktop between a gateway profile and its own sign-in by patching its
 * configuration files, and classifies model ids by family. The switch picks install or removal,
 * builds one patch per file, and hands them all to a single journalled write that also commits the
 * pending target. The patches edit parsed JSON, so keys they do not name survive. The list of
 * changes holds only pointers to the patches, which therefore have to live until the write
 * returns. The model-id functions are pure and share no state with the file code.
 */
#include "engine/tools/claude_desktop_config.h"

#include <algorithm>
#include <string>

#include "engine/core/config.h"
#include "engine/live/engine.h"
#include "engine/live/floor.h"
#include "engine/mode/state.h"
#include "engine/platform/app_support.h"
#include "engine/tools/claude_desktop_config/internal.h"

namespace vevodaz::claude_desktop_config {
namespace {

namespace json = boost::json;
using live::KeyPath;
using live::LiveResult;

constexpr std::string_view kEnterpriseConfig = "enterpriseConfig";
constexpr std::string_view kEntries = "entries";
constexpr std::string_view kAppliedId = "appliedId";
constexpr std::string_view kEntryName = "vantrel";

// The gateway keys a removal takes out of "enterpriseConfig".
constexpr std::array<std::string_view, 5> kEnterpriseGatewayKeys = {
    "disableDeploymentModeChooser", "inferenceGatewayApiKey", "inferenceGatewayAuthScheme",
    "inferenceGatewayBaseUrl",      "inferenceProvider",
};

// An entry with no text id is never ours, so installing leaves it alone and removal keeps it.
bool is_our_entry(const json::value& entry) {
  const auto id = detail::text_of(detail::member(entry, "id"));
  return id && *id == kProfileId;
}

// The clear scope that takes every gateway key out of the profile file.
live::JsonPatch profile_clear_patch() {
  live::JsonPatch patch;
  patch.clear.push_back({KeyPath{}, &live::floor::desktop_profile_floor});
  return patch;
}

live::JsonPatch profile_install_patch(const json::object& profile) {
  // Starting from the clear patch keeps gateway keys of an earlier profile from staying behind
  // when the new one lacks them, as with a model list that is no longer given.
  live::JsonPatch patch = profile_clear_patch();
  for (const auto& member : profile) {
    const std::string_view key = member.key();
    // The user may narrow the egress hosts or bring the chooser back; their values stay.
    if (key == "coworkEgressAllowedHosts" || key == "disableDeploymentModeChooser") {
      patch.set_default.push_back({KeyPath{key}, member.value()});
    } else {
      patch.set.push_back({KeyPath{key}, member.value()});
    }
  }
  return patch;
}

}  // namespace

namespace detail {

bool is_oauth_provider_type(std::string_view type) {
  return type == "xai_oauth" || type == "codex_oauth" || type == "github_copilot";
}

bool is_oauth_provider(const Provider& provider) {
  return provider.meta && provider.meta->provider_type && is_oauth_provider_type(*provider.meta->provider_type);
}

}  // namespace detail

// ---- Model ids ----

// These run per route on every gateway request, so they compare without building lowered copies.
bool is_claude_safe_model_id(std::string_view id) {
  const std::string_view t = detail::trim(id);
  // The marker disqualifies an id wherever it stands, not only at the end.
  if (detail::find_ascii_ci(t, "[1m]") != std::string_view::npos) return false;
  std::string_view rest = t;
  if (detail::starts_with_ascii_ci(rest, "anthropic/claude-")) {
    // 17 is the length of "anthropic/claude-", and 7 below that of "claude-". Both must change
    // along with their literals.
    rest.remove_prefix(17);
  } else if (detail::starts_with_ascii_ci(rest, "claude-")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  for (std::string_view family : {"sonnet-", "opus-", "haiku-", "fable-"}) {
    // Something has to follow the family: "claude-sonnet-5" leaves "sonnet-5", 8 characters
    // against 7, and passes, while "claude-opus-" leaves just "opus-" and fails.
    if (detail::starts_with_ascii_ci(rest, family)) return rest.size() > family.size();
  }
  return false;
}

std::optional<std::string_view> claude_role_keyword(std::string_view text) {
  // The order settles texts that name two families: "sonnet-or-opus" gives "opus". The result
  // views one of these literals, not the text, so it stays valid after the text is gone.
  for (std::string_view keyword : {"opus", "haiku", "fable", "sonnet"}) {
    if (detail::find_ascii_ci(text, keyword) != std::string_view::npos) return keyword;
  }
  return std::nullopt;
}

int claude_role_rank(std::string_view text) {
  const auto keyword = claude_role_keyword(text);
  if (!keyword) return 4;
  if (*keyword == "sonnet") return 0;
  if (*keyword == "opus") return 1;
  if (*keyword == "fable") return 2;
  // Haiku is reached by elimination, so a keyword added to claude_role_keyword would also rank 3
  // until it gets its own line here.
  return 3;
}

bool is_mimo_identifier(std::string_view text) { return detail::find_ascii_ci(text, "mimo") != std::string_view::npos; }

// ---- Files ----

Result<ClaudeDesktopPaths> current_platform_paths() {
  const std::filesystem::path home = config::get_home_dir();
  const std::filesystem::path support = platform::app_support_in(home);
  ClaudeDesktopPaths paths;
  paths.claude_config = support / "Claude" / "claude_desktop_config.json";
  paths.claude_3p_config = support / "Claude-3p" / "claude_desktop_config.json";
  paths.config_library = support / "Claude-3p" / "configLibrary";
  paths.profile = paths.config_library / (std::string(kProfileId) + ".json");
  paths.meta = paths.config_library / "_meta.json";
  paths.state_dir = mode::state::engine_dir();
  return paths;
}

Result<std::filesystem::path> get_config_library_path() {
  VZ_TRY(auto paths, current_platform_paths());
  // A member of a local is not moved implicitly on return, so without std::move the path would be
  // copied.
  return std::move(paths.config_library);
}

json::object build_gateway_profile(std::string_view base_url, std::string_view credential,
                                   const std::optional<std::vector<InferenceModelSpec>>& models) {
  // The object keeps insertion order, so the order of these assignments is the key order of the
  // profile.
  json::object profile;
  profile["coworkEgressAllowedHosts"] = json::array{"*"};
  profile["disableDeploymentModeChooser"] = true;
  profile["inferenceGatewayApiKey"] = credential;
  profile["inferenceGatewayAuthScheme"] = "bearer";
  profile["inferenceGatewayBaseUrl"] = base_url;
  profile["inferenceProvider"] = "gateway";
  if (models) {
    json::array list;
    list.reserve(models->size());
    for (const auto& spec : *models) list.push_back(inference_model_json(spec));
    profile["inferenceModels"] = std::move(list);
  }
  return profile;
}

json::value inference_model_json(const InferenceModelSpec& spec) {
  // A plain model becomes a bare string. With a label or the 1M flag it becomes an object:
  // "claude-opus-5" with only the flag gives name, supports1m and prefer1m.
  if (!spec.label_override && !spec.supports_1m) return json::value(spec.name);
  json::object entry;
  entry["name"] = spec.name;
  if (spec.label_override) entry["labelOverride"] = *spec.label_override;
  if (spec.supports_1m) {
    entry["supports1m"] = true;
    entry["prefer1m"] = true;
  }
  return entry;
}

live::JsonPatch deployment_mode_patch(std::string_view mode) {
  live::JsonPatch patch;
  patch.set.push_back({KeyPath{"deploymentMode"}, json::value(mode)});
  return patch;
}

LiveResult<std::string> MetaPatch::apply(const std::filesystem::path& path,
                                         std::optional<std::string_view> current) const {
  VZ_TRY(auto parsed, live::json::parse(path, current));
  // Needs a parsed root that is an object; as_object does not convert other kinds.
  json::object& root = parsed.value.as_object();
  auto not_array = [&] { return live::LiveWriteError::shape(path, KeyPath{kEntries}, "数组"); };

  if (install_) {
    if (!root.contains(kEntries)) root[kEntries] = json::array();
    json::value& entries_value = root[kEntries];
    // Returning the error discards the edited copy, so no half-changed text reaches the caller.
    if (!entries_value.is_array()) return std::unexpected(not_array());
    json::array& entries = entries_value.as_array();
    auto ours = std::find_if(entries.begin(), entries.end(), is_our_entry);
    if (ours != entries.end()) {
      // Only the first matching entry is renamed; installing does not merge duplicates, whereas
      // removal takes out all of them.
      if (auto* obj = ours->if_object()) (*obj)["name"] = kEntryName;
    } else {
      entries.push_back(json::object{{"id", kProfileId}, {"name", kEntryName}});
    }
    // Set after the last use of entries, since inserting a key can reallocate the root's storage
    // and invalidate references into it.
    root[kAppliedId] = kProfileId;
  } else {
    std::optional<std::string> fallback;
    if (json::value* entries_value = root.if_contains(kEntries)) {
      if (!entries_value->is_array()) return std::unexpected(not_array());
      json::array& entries = entries_value->as_array();
      // The survivors are moved into a new array in one pass, which keeps their order.
      json::array kept;
      kept.reserve(entries.size());
      for (auto& entry : entries) {
        if (!is_our_entry(entry)) kept.push_back(std::move(entry));
      }
      entries = std::move(kept);
      for (const auto& entry : entries) {
        // Entries without a text id are passed over. With ours followed by an entry "b", removal
        // leaves "b" alone in the list and, if ours was applied, makes "b" the applied one.
        if (auto id = detail::text_of(detail::member(entry, "id"))) {
          fallback = std::string(*id);
          break;
        }
      }
    }
    const auto applied = detail::text_of(root.if_contains(kAppliedId));
    if (applied && *applied == kProfileId) {
      if (fallback) {
        root[kAppliedId] = *fallback;
      } else {
        // stable_erase keeps the order of the remaining keys, while a plain erase would move the
        // last key into the gap.
        root.stable_erase(kAppliedId);
      }
    }
  }
  return live::json::serialize(path, parsed.value, parsed.layout);
}

LiveResult<std::string> DropEmptyEnterpriseConfig::apply(const std::filesystem::path& path,
                                                         std::optional<std::string_view> current) const {
  VZ_TRY(auto parsed, live::json::parse(path, current));
  // The inner patch works on the value parsed here, so the emptiness check sees its result and the
  // file is serialised just once.
  VZ_TRY_VOID(inner_.apply_to(path, parsed.value));
  json::object& root = parsed.value.as_object();
  if (const json::value* enterprise = root.if_contains(kEnterpriseConfig)) {
    // Only the result counts: an object that was already empty goes too, while a value of another
    // type stays.
    if (enterprise->is_object() && enterprise->get_object().empty()) root.stable_erase(kEnterpriseConfig);
  }
  return live::json::serialize(path, parsed.value, parsed.layout);
}

Result<void> run(database::Database& db, std::string_view op, bool write_files,
                 const std::optional<json::object>& profile, const mode::PendingTarget& target) {
  if (!write_files) return mode::operation::commit_target(db, mode::state::engine_dir(), kAppName, target);
  VZ_TRY(auto paths, current_platform_paths());

  using mode::operation::FileChange;
  std::vector<FileChange> changes;
  // The install branch returns from inside its block because the patches its changes point to are
  // destroyed at the closing brace.
  if (profile) {
    const live::JsonPatch deployment = deployment_mode_patch("3p");
    const live::JsonPatch profile_patch = profile_install_patch(*profile);
    const MetaPatch meta(true);
    changes = {
        {live::LiveFile{paths.claude_config}, &deployment},
        {live::LiveFile{paths.claude_3p_config}, &deployment},
        {live::LiveFile::private_file(paths.profile), &profile_patch},
        {live::LiveFile{paths.meta}, &meta},
    };
    return write_desktop_files(db, paths, op, changes, target);
  }

  const live::JsonPatch deployment = deployment_mode_patch("1p");
  // The mode and the key removals share one patch because both edit the Claude-3p file, which
  // appears once in the list.
  live::JsonPatch enterprise = deployment_mode_patch("1p");
  // Each path has two steps, such as enterpriseConfig then inferenceProvider, so other keys in
  // that object are kept.
  for (std::string_view key : kEnterpriseGatewayKeys) enterprise.remove.push_back(KeyPath{kEnterpriseConfig, key});
  const DropEmptyEnterpriseConfig enterprise_patch(std::move(enterprise));
  const MetaPatch meta(false);
  const live::JsonPatch profile_patch = profile_clear_patch();
  changes = {
      {live::LiveFile{paths.claude_config}, &deployment},
      {live::LiveFile{paths.claude_3p_config}, &enterprise_patch},
      {live::LiveFile{paths.meta}, &meta},
  };
  // The profile file is emptied of gateway keys, never created or deleted.
  std::error_code ec;
  // The error_code form keeps a missing profile from throwing; it simply adds no change.
  const auto status = std::filesystem::status(paths.profile, ec);
  if (!ec && std::filesystem::exists(status)) changes.push_back({live::LiveFile::private_file(paths.profile), &profile_patch});
  return write_desktop_files(db, paths, op, changes, target);
}

Result<void> write_desktop_files(database::Database& db, const ClaudeDesktopPaths& paths, std::string_view op,
                                 std::span<const mode::operation::FileChange> changes,
                                 const mode::PendingTarget& target) {
  // Held until return, so the files and the commit of the target fall under the same writer lock.
  auto guard = live::lock_app(kAppName);
  const std::filesystem::path dir = paths.state_dir;
  // The commit is passed into the operation instead of being called afterwards, so a failed commit
  // comes back as the operation's error.
  auto commit = [&db, dir](const mode::PendingTarget& t) {
    return mode::operation::commit_target(db, dir, kAppName, t);
  };
  VZ_TRY(auto report, mode::operation::run(dir, guard, op, changes, target, commit));
  (void)report;
  return {};
}

}  // namespace vevodaz::claude_desktop_config
