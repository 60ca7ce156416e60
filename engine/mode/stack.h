// mode::stack: stacked (aggregated) model identifiers. A stacked tool (Claude Code, Claude Desktop,
// Codex) in proxy mode can use several member providers at once: every model a member offers is
// published under an identifier carrying the member's stack key, and a request naming such an
// identifier is mapped back to the member and the model to send upstream.
//
//   std::string key = mode::stack::allocate_key(stack, provider);       // "zhipu-glm"; caller saves
//   mode::stack::encode(AppType::Claude, key, "glm-4.6", true);          // "qrv-claude-zhipu-glm--glm-4.6[1m]"
//   VZ_TRY(auto r, mode::stack::resolve(db, dir, AppType::Codex, body_model));
//   if (r.kind == StackResolution::Kind::Refused) return error(refusal_message(r.refusal, body_model));
//
// Identifier forms: Claude Code "qrv-claude-{key}--{model}" (+ "[1m]" for a 1M model), Codex
// "qrv-{key}/{model}", Claude Desktop "claude-fable-qrv-{6 digits}" (FNV-1a 64 of key, a NUL byte
// and model, modulo 1,000,000). Keys made here are ASCII lower-case letters, digits and "-", at
// most 24 characters, never holding "--" or "/", so decoding is unambiguous.
//
// Nothing is cached: every list is computed from the live-state file (read through mode::state, one
// lock per read) and the provider rows at the moment of the call; no lock is held across a database
// read. This module never writes the live-state file: `allocate_key` changes the caller's value.
//
// What Claude Desktop's model routes and Codex's published model specs are belongs to those tools'
// modules; this module asks them through `ToolCatalogs`. Each operation that needs it has a form
// taking it explicitly and one using the installed instance (which publishes nothing until those
// modules install theirs at start-up).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/mode/live_state.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::mode::stack {

// One of a Claude Desktop provider's model routes for the local route.
struct ResolvedModelRoute {
  std::string desktop_model;   // the model id Claude Desktop is shown
  std::string upstream_model;  // the model sent upstream
  std::optional<std::string> label;
  bool supports_1m = false;

  friend bool operator==(const ResolvedModelRoute&, const ResolvedModelRoute&) = default;
};

// The model lists of other tools' modules that stacked identifiers are built from.
class ToolCatalogs {
 public:
  virtual ~ToolCatalogs() = default;
  // The provider's Claude Desktop routes for the local route (at most 200, sorted, no repeats), or
  // the error that says why they cannot be resolved.
  [[nodiscard]] virtual Result<std::vector<ResolvedModelRoute>> desktop_routes(const Provider& provider) const = 0;
  // The model ids (slugs) a Codex provider publishes, in order, from its settings and its Codex
  // configuration text (empty when it has none). Never fails.
  virtual std::vector<std::string> codex_slugs(const boost::json::value& settings,
                                               std::string_view config_text) const = 0;
};

// The installed catalogs; until `install_tool_catalogs` is called, one that publishes nothing.
const ToolCatalogs& installed_tool_catalogs();
// Replaces the installed catalogs (null restores the empty one). Called once at start-up; the
// instance must not be replaced while stack operations run.
void install_tool_catalogs(std::shared_ptr<const ToolCatalogs> catalogs);

// One model gathered from a Claude Code member.
struct Found {
  std::string model;       // trimmed, 1M marker removed
  std::string configured;  // as configured (trimmed), marker kept
  std::optional<std::string> description;
  bool one_m = false;

  friend bool operator==(const Found&, const Found&) = default;
};

// One model published to Claude Code.
struct StackModel {
  std::string id;            // the stacked identifier
  std::string model;         // the member's model as configured
  std::string label;         // the configured name, else the model id
  std::string display_name;  // "{label}（{provider name}）"
  std::string description;   // provider_model_description(...)
  std::uint64_t context_window = 0;
  bool one_m = false;

  friend bool operator==(const StackModel&, const StackModel&) = default;
};

// One model published to Claude Desktop.
struct DesktopStackModel {
  std::string id;
  std::string model;         // the upstream model
  std::string display_name;  // "{provider name} / {label or model}"
  std::string provider_name;
  bool supports_1m = false;

  friend bool operator==(const DesktopStackModel&, const DesktopStackModel&) = default;
};

// One stack member read for publishing.
struct Member {
  Provider provider;
  std::string key;
  std::vector<std::string> ids;  // the identifiers it publishes
  bool is_route = false;         // it is the tool's routed provider
};

// What `decode` recognises; `key`, `model` and `digits` view into the decoded text.
struct DecodedId {
  enum class Kind { NotStacked, Malformed, Keyed, Hashed };
  Kind kind = Kind::NotStacked;
  std::string_view key;     // Keyed
  std::string_view model;   // Keyed
  bool one_m = false;       // Keyed
  std::string_view digits;  // Hashed: six ASCII digits

  friend bool operator==(const DecodedId&, const DecodedId&) = default;
};

// Why a stacked identifier cannot be served.
enum class StackRefusal {
  StackOff,      // the tool is not in stack mode
  NotFound,      // malformed, unknown key, or published by no member or former member
  Removed,       // its provider left the stack
  ProviderGone,  // its provider's row was deleted
};
// The request error text, both placeholders taking the requested identifier.
std::string refusal_message(StackRefusal refusal, std::string_view requested);

struct StackTarget {
  Provider provider;      // the member that serves the request
  std::string model;      // the model to send upstream
  std::string requested;  // the identifier as the client sent it
};

struct StackResolution {
  enum class Kind { NotStacked, Target, Refused };
  Kind kind = Kind::NotStacked;
  std::optional<StackTarget> target;              // Kind::Target
  StackRefusal refusal = StackRefusal::NotFound;  // Kind::Refused
};

// ---- Keys and identifiers ----

// Lower-cased ASCII letters and digits; any other character a "-" (never two in a row, never
// leading or trailing); at most 24 characters. Possibly empty.
std::string slug(std::string_view text);
// The provider's key: its existing key, else the first free of base, base-2, base-3, ... (base:
// the slug of its icon unless that is a "data:" image or slugs to nothing, else of its name, else
// "p" + the first six characters of the slug of its id), which is added to `stack.keys`.
std::string allocate_key(StackState& stack, const Provider& provider);
// The identifier of the tool's form (see the header); `one_m` only matters for Claude Code.
std::string encode(AppType app, std::string_view key, std::string_view model, bool one_m);
// Recognises the tool's form. Only claude, codex and claude-desktop have one.
DecodedId decode(AppType app, std::string_view text);

// ---- Descriptions ----

// "{model} · {size}": "1M" for whole millions, "512" below 1000, else rounded thousands "262K";
// the model alone for window 0.
std::string model_description(std::string_view model, std::uint64_t window);
// "{trimmed name} · {model_description}", or the description alone for a blank name.
std::string provider_model_description(std::string_view provider_name, std::string_view model, std::uint64_t window);

// ---- What members publish ----

// Adds `text` (its model: marker stripped, trimmed; dropped when empty) to `found`, or merges it
// into the entry of the same model: a marked text replaces an unmarked one, a missing description
// is filled. First appearance keeps the order.
void push_found(std::vector<Found>& found, std::string_view text, std::optional<std::string> description);
// A Claude Code member's models: its "stackModels" option when present (even empty), else the
// model entries of its "env"; every model with the member's context window
// ("CLAUDE_CODE_MAX_CONTEXT_TOKENS", else 200000).
std::vector<StackModel> claude_models(std::string_view key, const Provider& provider);
// A Claude Desktop member's models, one per upstream model of its routes (1M when any route of
// that model supports it); nothing when its routes cannot be resolved.
std::vector<DesktopStackModel> desktop_models(std::string_view key, const Provider& provider,
                                              const ToolCatalogs& catalogs);
std::vector<DesktopStackModel> desktop_models(std::string_view key, const Provider& provider);
// The identifiers a member publishes; the routed member of Claude Desktop and Codex publishes none.
std::vector<std::string> model_ids_of(AppType app, std::string_view key, const Provider& provider, bool is_route,
                                      const ToolCatalogs& catalogs);
std::vector<std::string> model_ids_of(AppType app, std::string_view key, const Provider& provider, bool is_route);

// The members of `stack` in order with their rows and identifiers. A member without a key or with
// an undecodable row is skipped with a warning, a missing row silently; a database error ends it.
[[nodiscard]] Result<std::vector<Member>> members(database::Database& db, AppType app, const StackState& stack,
                                                  const std::optional<std::string>& route,
                                                  const ToolCatalogs& catalogs);
[[nodiscard]] Result<std::vector<Member>> members(database::Database& db, AppType app, const StackState& stack,
                                                  const std::optional<std::string>& route);
// The members that publish: for an enabled stack with members of a stacked tool, `members` less
// routed members without identifiers; otherwise none.
[[nodiscard]] Result<std::vector<Member>> published_members(database::Database& db, AppType app,
                                                            const StackState& stack,
                                                            const std::optional<std::string>& route,
                                                            const ToolCatalogs& catalogs);
[[nodiscard]] Result<std::vector<Member>> published_members(database::Database& db, AppType app,
                                                            const StackState& stack,
                                                            const std::optional<std::string>& route);

// Every member's Claude Code models in member order, the routed member's included.
std::vector<StackModel> claude_published(const std::vector<Member>& members);
// Every non-routed member's Claude Desktop models; a repeated id is published once (warning).
std::vector<DesktopStackModel> desktop_published(const std::vector<Member>& members, const ToolCatalogs& catalogs);
std::vector<DesktopStackModel> desktop_published(const std::vector<Member>& members);
// The routed member's first Claude Code model, if any.
std::optional<StackModel> claude_route_default(const std::vector<Member>& members);

// The published lists as the live-state file stands now (empty unless in proxy mode with an
// enabled stack that has members). Live-state and database errors are returned.
[[nodiscard]] Result<std::vector<StackModel>> claude_published_now(database::Database& db);
[[nodiscard]] Result<std::vector<DesktopStackModel>> desktop_published_now(database::Database& db,
                                                                           const ToolCatalogs& catalogs);
[[nodiscard]] Result<std::vector<DesktopStackModel>> desktop_published_now(database::Database& db);

// ---- Live queries ----

// The tool is a stacked tool in mode "proxy" with its stack enabled. A read error is logged and
// answers false (`*unreadable` set when given).
bool stack_mode_now(AppType app, bool* unreadable = nullptr);
// The provider is in the tool's "members" (enabled or not). Read errors are returned.
[[nodiscard]] Result<bool> is_member(AppType app, std::string_view provider_id);

// Maps a requested model to its member and upstream model, or to a refusal; `NotStacked` for a
// model that is not a stacked identifier of the tool. Live-state and database errors are returned;
// nothing is logged.
[[nodiscard]] Result<StackResolution> resolve(database::Database& db, const std::filesystem::path& dir, AppType app,
                                              std::string_view text, const ToolCatalogs& catalogs);
[[nodiscard]] Result<StackResolution> resolve(database::Database& db, const std::filesystem::path& dir, AppType app,
                                              std::string_view text);

}  // namespace vevodaz::mode::stack
