// The model a request asks for, as the chosen upstream calls it. A tool in proxy mode keeps asking
// for the ids it knows (Claude Code its haiku, sonnet, opus and fable ids, or the ids under which
// proxy mode published a provider's models), while the provider names its own models in its
// settings, and in a failover chain the next Codex provider may not offer the requested model.
// One attempt maps the body once, before any filter or translation sees it:
//
//   boost::json::value body = client_body;                                  // the attempt's copy
//   body = model_mapper::apply_model_mapping(std::move(body), provider).body;
//   if (codex_failover) body = model_mapper::map_codex_failover_model(std::move(body), provider);
//   ...
//   body = model_mapper::strip_one_m_suffix_for_upstream_from_body(std::move(body));
//
// Pure functions of a body and a provider: no state, no lock, callable from any thread. The body
// is taken by value and handed back, so a caller that moves it in pays for no copy; only its
// "model" member is ever replaced, in place. None of them fails: a body without a string "model",
// a provider without an "env" object or a readable Codex configuration, and entries that are not
// non-empty strings all leave the body as it came.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "engine/core/provider.h"
#include "engine/proxy/model_mapper/one_m_suffix.h"

namespace vevodaz::proxy::model_mapper {

// What `apply_model_mapping` did: the requested id (none when the body has no string "model"), the
// body, and the id it now asks for (only when "model" was changed).
struct ModelMapping {
  std::optional<std::string> requested;
  boost::json::value body;
  std::optional<std::string> mapped;
};

// Maps a Claude-style model id to the model the provider's settings name for its family. The
// provider's "env" entries, each used only when a non-empty string (as stored, untrimmed):
// ANTHROPIC_DEFAULT_{HAIKU,SONNET,OPUS,FABLE}_MODEL, CLAUDE_CODE_SUBAGENT_MODEL and ANTHROPIC_MODEL.
// The first rule that applies chooses the target (family words are found anywhere in the fully
// Unicode lower-cased id):
//   1. "fable" with a fable or opus entry: the fable entry, else the opus entry;
//   2. "haiku": the haiku entry;  3. "opus": the opus entry;  4. "sonnet": the sonnet entry;
//   5. the id is the sub-agent entry itself (both without "[1m]", exact): kept as sent;
//   6. the id is the client id under which proxy mode publishes the sub-agent entry to Claude Code
//      (both without "[1m]"): the sub-agent entry;
//   7. the ANTHROPIC_MODEL entry.
// A target equal to the id changes nothing and reports no mapped id.
[[nodiscard]] ModelMapping apply_model_mapping(boost::json::value body, const Provider& provider);

// A Codex request for a model the provider does not publish (neither its top-level config.toml
// "model" nor a model of its catalog; exact comparison) asks for the provider's top-level model
// instead. A provider without a top-level model never rewrites the body.
[[nodiscard]] boost::json::value map_codex_failover_model(boost::json::value body, const Provider& provider);

// The body with the local "[1m]" marker taken off its string "model" (strip_one_m_suffix_for_upstream).
[[nodiscard]] boost::json::value strip_one_m_suffix_for_upstream_from_body(boost::json::value body);

}  // namespace vevodaz::proxy::model_mapper
