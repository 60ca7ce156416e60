// Claude Desktop: its gateway files, direct and gateway mode, the gateway's model routes and the
// per-request model mapping, over a small model-id vocabulary.
//
//   // Direct mode: the provider's own Anthropic endpoint, its bearer token, its Claude model ids.
//   VZ_TRY_VOID(claude_desktop_config::write_direct(db, "switch", &provider, PendingTarget::pointer_to(id)));
//   // Gateway mode: the local proxy, the engine's gateway token, Claude-safe ids routed upstream.
//   VZ_TRY(auto profile, claude_desktop_config::route_profile(db, provider, "http://127.0.0.1:15721", published));
//   VZ_TRY_VOID(claude_desktop_config::run(db, "switch", true, profile, target));
//   // Back to Claude Desktop's own sign-in:
//   VZ_TRY_VOID(claude_desktop_config::run(db, "switch", true, std::nullopt, target));
//   // Per gateway request (the body is moved through, never copied):
//   VZ_TRY(body, claude_desktop_config::map_proxy_request_model(std::move(body), provider));
//
// The files (all under the application-support directory, platform/app_support.h):
//   Claude/claude_desktop_config.json            "deploymentMode": "3p" (gateway) or "1p" (own)
//   Claude-3p/claude_desktop_config.json         the same, and "enterpriseConfig" cleaned on removal
//   Claude-3p/configLibrary/<kProfileId>.json    the engine's one gateway profile (0600)
//   Claude-3p/configLibrary/_meta.json           the library index: our entry and "appliedId"
// Every change of them is one journalled write of the four files (`run`) under the writer lock
// "claude-desktop"; a file that is not JSON, not an object, or whose "entries" is not an array
// stops it before anything is written. Keys and entries of Claude Desktop's or the user's own are
// kept; the profile file is emptied of gateway keys on removal, never deleted.
//
// The provider "claude-desktop-official" is Claude Desktop's own sign-in: it never gets a profile.
//
// Model ids: Claude Desktop only offers and sends ids shaped like Anthropic's own models and groups
// them by family; the pure functions below say which ids it takes as they are and how families are
// ordered. Every id comparison is on the ASCII-lower-cased text (other characters compare as they
// are); "trimmed" means Unicode white space at both ends.
//
// The gateway token ("qrv-" + 32 hex digits) is the credential Claude Desktop presents to the local
// proxy. It is created once per database, under one lock (so concurrent first callers all get the
// same token), kept in memory once read, and never written to a log.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/live/patch/json.h"
#include "engine/live/patch/live_patch.h"
#include "engine/mode/live_state.h"
#include "engine/mode/operation.h"
#include "engine/mode/stack.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::claude_desktop_config {

// The engine's gateway profile: the same id in every installation; it names the profile file and
// our entry in the library index.
inline constexpr std::string_view kProfileId = "f5649ce3-601e-4bb3-8361-00ba8f9fff46";
// Claude Desktop's own sign-in entry.
inline constexpr std::string_view kOfficialProviderId = "claude-desktop-official";
// The key-value database setting that holds the gateway token.
inline constexpr std::string_view kGatewayTokenKey = "claude_desktop_gateway_token";
// Claude Desktop lists at most this many models; a longer gateway list is cut (with a warning).
inline constexpr std::size_t kMaxInferenceModels = 200;
// The writer-lock and journal name of the tool.
inline constexpr std::string_view kAppName = "claude-desktop";

// ---- Model ids ----

// One family and the Claude-safe id that stands for it, in listing position order.
struct RoleDefaultModel {
  std::string_view keyword;
  std::string_view model_id;
};
inline constexpr std::array<RoleDefaultModel, 4> kRoleDefaultModels = {{
    {"sonnet", "claude-sonnet-5"},
    {"opus", "claude-opus-5"},
    {"haiku", "claude-haiku-4-5"},
    {"fable", "claude-fable-5"},
}};

// True when the id, trimmed and lower-cased, has no "[1m]" marker and is "claude-" or
// "anthropic/claude-" followed by "sonnet-", "opus-", "haiku-" or "fable-" and at least one more
// character.
bool is_claude_safe_model_id(std::string_view id);
// The first of "opus", "haiku", "fable", "sonnet" that the lower-cased (untrimmed) text contains,
// in that order; none when it holds none of them.
std::optional<std::string_view> claude_role_keyword(std::string_view text);
// The listing rank of the text's family: sonnet 0, opus 1, fable 2, haiku 3, no family 4. Model
// lists are sorted by this rank, then by the id's bytes.
int claude_role_rank(std::string_view text);
// True when the lower-cased text contains "mimo" (model ids and base URLs alike).
bool is_mimo_identifier(std::string_view text);

// ---- Files ----

// The paths of one installation. `state_dir` is the engine directory (<home>/.vantrel/vevodaz)
// where the write journal lives; a relocated application configuration does not move it.
struct ClaudeDesktopPaths {
  std::filesystem::path claude_config;     // Claude/claude_desktop_config.json
  std::filesystem::path claude_3p_config;  // Claude-3p/claude_desktop_config.json
  std::filesystem::path config_library;    // Claude-3p/configLibrary
  std::filesystem::path profile;           // config_library/<kProfileId>.json
  std::filesystem::path meta;              // config_library/_meta.json
  std::filesystem::path state_dir;
};

// One model offered to Claude Desktop.
struct InferenceModelSpec {
  std::string name;  // the id Claude Desktop shows and sends
  std::optional<std::string> label_override;
  bool supports_1m = false;
  friend bool operator==(const InferenceModelSpec&, const InferenceModelSpec&) = default;
};

// The paths under the application-support directory of the engine's home (config::get_home_dir).
// Does not fail with this layout; the result type leaves room for platforms where it could.
[[nodiscard]] Result<ClaudeDesktopPaths> current_platform_paths();
// `config_library` of `current_platform_paths` (the directory the configuration-directory command
// reports for Claude Desktop).
[[nodiscard]] Result<std::filesystem::path> get_config_library_path();

// The gateway profile, keys in this order: "coworkEgressAllowedHosts" ["*"],
// "disableDeploymentModeChooser" true, "inferenceGatewayApiKey" (credential),
// "inferenceGatewayAuthScheme" "bearer", "inferenceGatewayBaseUrl" (base URL), "inferenceProvider"
// "gateway", and "inferenceModels" only when `models` is given (even empty). Base URL and credential
// are written exactly as passed.
boost::json::object build_gateway_profile(std::string_view base_url, std::string_view credential,
                                          const std::optional<std::vector<InferenceModelSpec>>& models);
// The bare name when there is no label and no 1M flag; otherwise {"name", "labelOverride" when
// labelled, "supports1m": true and "prefer1m": true when 1M}.
boost::json::value inference_model_json(const InferenceModelSpec& spec);
// Sets "deploymentMode" to `mode` ("3p" or "1p") and nothing else.
live::JsonPatch deployment_mode_patch(std::string_view mode);

// The library index edit. Install: our entry {"id": kProfileId, "name": "vantrel"} (an existing
// one keeps its place and other keys, only "name" is rewritten) and "appliedId" set to it.
// Remove: every entry of ours removed (others keep their order); an "appliedId" naming ours falls
// back to the first remaining entry with a string "id", or is removed when there is none; any other
// "appliedId" stays. A non-array "entries" is the shape error ("entries", "数组").
class MetaPatch final : public live::LivePatch {
 public:
  explicit MetaPatch(bool install) : install_(install) {}
  [[nodiscard]] live::LiveResult<std::string> apply(const std::filesystem::path& path,
                                                    std::optional<std::string_view> current) const override;

 private:
  bool install_;
};

// Applies the wrapped patch, then drops an "enterpriseConfig" object it left empty.
class DropEmptyEnterpriseConfig final : public live::LivePatch {
 public:
  explicit DropEmptyEnterpriseConfig(live::JsonPatch inner) : inner_(std::move(inner)) {}
  [[nodiscard]] live::LiveResult<std::string> apply(const std::filesystem::path& path,
                                                    std::optional<std::string_view> current) const override;

 private:
  live::JsonPatch inner_;
};

// The one entry through which Claude Desktop's files change. With `write_files` false no file is
// touched and only `target` is committed (the caller knows the files already say so). With a
// profile: installs it (both desktop files "3p", the profile's gateway keys replaced while the
// user's own keys and their values of the two defaulted keys survive, our index entry applied).
// Without: removes it (both desktop files "1p", the gateway keys of "enterpriseConfig" removed and
// an emptied "enterpriseConfig" dropped, our index entry gone, an existing profile file emptied of
// gateway keys). Errors: a file's live-edit error before anything is written, the journal's
// errors (conflicts, I/O, commit) unchanged. Takes the writer lock "claude-desktop"; the caller
// holds the tool's switch lock where the provider service says so.
[[nodiscard]] Result<void> run(database::Database& db, std::string_view op, bool write_files,
                               const std::optional<boost::json::object>& profile, const mode::PendingTarget& target);
// Used by `run`: the journalled write of `changes` under the writer lock, committing `target`. A
// recovery report of an earlier unfinished write is dropped.
[[nodiscard]] Result<void> write_desktop_files(database::Database& db, const ClaudeDesktopPaths& paths,
                                               std::string_view op,
                                               std::span<const mode::operation::FileChange> changes,
                                               const mode::PendingTarget& target);

// ---- Direct mode ----

// True when the provider only works through the local gateway: meta "claudeDesktopMode" "proxy",
// or an OAuth provider type ("xai_oauth", "codex_oauth", "github_copilot"). Never the official entry.
bool needs_routing(const Provider& provider);
// Checks a provider for direct mode, all before any file is touched: settings object, native
// Anthropic format, not proxy mode, not an OAuth type, not a full-URL endpoint, routes that are
// Claude ids under their own names, a base URL and a bearer token. Localized
// "claude_desktop.provider.*" errors; the official entry passes.
[[nodiscard]] Result<void> validate_direct_provider(const Provider& provider);

struct DirectCredentials {
  std::string base_url;  // "env"."ANTHROPIC_BASE_URL", trimmed, otherwise unchanged
  std::string token;     // "env"."ANTHROPIC_AUTH_TOKEN", trimmed (an API key is not taken instead)
};
[[nodiscard]] Result<DirectCredentials> direct_gateway_credentials(const Provider& provider);
// The provider's routes as models, in listing order (1M entries before others of the same name,
// repeats dropped). Fails on a non-Claude id or on a route that renames its model.
[[nodiscard]] Result<std::vector<InferenceModelSpec>> direct_inference_model_specs(const Provider& provider);
// The direct-mode profile; none for no provider or the official entry (Claude Desktop's own
// deployment). "inferenceModels" only when the provider lists models.
[[nodiscard]] Result<std::optional<boost::json::object>> direct_target(const Provider* provider);
// `direct_target`, then `run` with the profile or none. A failing provider drops `target` unwritten.
[[nodiscard]] Result<void> write_direct(database::Database& db, std::string_view op, const Provider* provider,
                                        const mode::PendingTarget& target);
// `write_direct` labelled "apply" with an empty target.
[[nodiscard]] Result<void> apply_provider(database::Database& db, const Provider& provider);

// ---- Gateway mode ----

// One routed model: the Claude-safe id Claude Desktop sees and sends, and the model sent upstream.
struct ResolvedModelRoute {
  std::string desktop_id;
  std::string upstream_model;
  std::optional<std::string> label_override;
  bool supports_1m = false;
  friend bool operator==(const ResolvedModelRoute&, const ResolvedModelRoute&) = default;
};

// Checks a provider for gateway mode: settings object, a supported API format ("anthropic",
// "openai_chat", "openai_responses", "gemini_native" or empty), resolvable routes, a base URL and
// (except OAuth types) a key. The official entry passes.
[[nodiscard]] Result<void> validate_proxy_provider(const Provider& provider);
// The routes a gateway request is mapped through: the configured ones for the official entry, a
// provider that needs routing or has routes; otherwise (a direct provider taken into gateway mode,
// which must pass direct validation) the four role defaults, each to itself.
[[nodiscard]] Result<std::vector<ResolvedModelRoute>> proxy_model_routes(const Provider& provider);
// The provider's configured routes, in listing order with unique desktop ids. A route keyed by a
// Claude-safe id keeps it (such ids are reserved); any other gets the first free role default,
// then "claude-sonnet-5-r2", "-r3", ...; point releases of the upstream model move the id to their
// own client id; a "claude-haiku-4-5" slot holding a newer haiku becomes "claude-haiku-5-5".
// Localized "claude_desktop.provider.routes_missing" when there is no meta or no usable route.
[[nodiscard]] Result<std::vector<ResolvedModelRoute>> configured_proxy_model_routes(const Provider& provider);
// The routes in the stack module's form (mode::stack::ToolCatalogs::desktop_routes).
[[nodiscard]] Result<std::vector<mode::stack::ResolvedModelRoute>> stack_desktop_routes(const Provider& provider);
// The gateway token, stored under kGatewayTokenKey; a blank stored value is replaced by a new one.
// The value read is kept in memory and answered again without a read while nothing that could
// have replaced it happened: no write of this process to what the configuration is read from
// (core/config_generation.h) and no commit of another connection to the file
// (`Database::outside_commit_mark`), so a token another program replaced takes effect on the
// next call. Thread-safe: checks, reads and creation are serialised per database file. Takes the
// connection lock: call it where blocking is allowed. Read and write errors of the database are
// returned.
[[nodiscard]] Result<std::string> get_or_create_gateway_token(database::Database& db);
// The gateway profile for the routed provider: its routes, then the published aggregation models
// (at most kMaxInferenceModels in all), base URL = the proxy origin without trailing "/" +
// "/claude-desktop", the gateway token, and "modelDiscoveryEnabled" true last. The official entry
// is refused ("claude_desktop.provider.official_not_routable").
[[nodiscard]] Result<boost::json::object> route_profile(database::Database& db, const Provider& provider,
                                                        std::string_view proxy_origin,
                                                        const std::vector<mode::stack::DesktopStackModel>& published);
// The body of GET "/claude-desktop/v1/models": {"data": [...], "has_more": false, "first_id",
// "last_id"} (ids null when there are no routes).
[[nodiscard]] Result<boost::json::value> model_list_response(const Provider& provider);

// ---- Per gateway request ----

// Replaces the request's desktop id with the provider's upstream model (exact route, the
// opus-5 / opus-4-8 aliases, a configured key, then the first route of the same family), then
// `normalize_upstream_request`. Localized "claude_desktop.provider.model_missing" for a missing or
// blank model, "claude_desktop.provider.route_unknown" when no rule maps it. The body is moved in
// and out, never copied; it is consumed on failure too.
[[nodiscard]] Result<boost::json::value> map_proxy_request_model(boost::json::value body, const Provider& provider);
// For an Anthropic-format MiMo upstream (model or base URL): every assistant turn that uses a tool
// carries a thinking block without signature (a placeholder one is put first when it has none,
// redacted thinking becomes plain). Any other body is returned as it came. Never fails.
boost::json::value normalize_upstream_request(boost::json::value body, const Provider& provider);

}  // namespace vevodaz::claude_desktop_config
