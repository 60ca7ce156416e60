// The Codex model catalog in stack (aggregation) mode: the current provider's models first, then
// every member's models under stack ids ("qrv-{member key}/{slug}") that the local proxy maps back
// to (member, upstream model).
//
//   CodexStackRoute route{CodexStackRoute::ProviderRows{settings, projection.catalog_input_text(), profile}};
//   std::vector<CodexStackMember> members = {{member, member_text, member_profile}};
//   VZ_TRY(json::value catalog, codex_config::plan_codex_stack_catalog(route, members, classic_tools));
//   codex_config::apply_codex_auto_review_model(catalog, stack_review_model);   // the caller's step
//
// Rows are numbered 1..n in the order they appear; every row carries the one history key of its
// tool mode ("comp_hash"), so switching between stacked models keeps one conversation history.
// Blocking only while the official rows load (catalog_official.h); callable from any thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/mode/stack.h"
#include "engine/tools/codex_config/catalog.h"
#include "engine/tools/codex_config/catalog_plan.h"

namespace vevodaz::codex_config {

// The current provider's part of a stack catalog.
struct CodexStackRoute {
  // The official provider: the official rows prepared for this write and its catalog input text.
  struct OfficialRows {
    std::vector<boost::json::value> rows;
    std::string catalog_input_text;
  };
  // A provider that is not the official one.
  struct ProviderRows {
    boost::json::value settings;
    std::string catalog_input_text;
    CodexCatalogToolProfile profile = CodexCatalogToolProfile::Classic;
  };
  std::variant<OfficialRows, ProviderRows> value;
};

// One aggregation member, in the stack's order. The caller leaves out a member whose Codex
// projection cannot be built.
struct CodexStackMember {
  mode::stack::Member member;      // its key and provider (name, settings)
  std::string catalog_input_text;  // the member's CodexProjection::catalog_input_text()
  CodexCatalogToolProfile profile = CodexCatalogToolProfile::Classic;
};

// {"models": rows}: the current provider's rows (official rows sorted by "priority", a missing or
// unusable priority last; a provider's rows with their history key), then each member's rows with
// stack slugs, "display_name" "{name}（{member provider name}）" and a "{slug} · {window}"
// description; all numbered "priority" 1..n, and "multi_agent_version" "v1" with
// `classic_tools`. A member row that is not an object or has no string slug is dropped. No
// step fails today; an error from a member's rows would end the whole catalog.
[[nodiscard]] Result<boost::json::value> plan_codex_stack_catalog(const CodexStackRoute& route,
                                                                  const std::vector<CodexStackMember>& members,
                                                                  bool classic_tools,
                                                                  const CodexOfficialRowsSource& official = {});

// The rows one non-official provider contributes: its published entries (its catalog, else its
// config's top-level model) planned as usual, every row with its windows (a positive context
// window always gets "auto_compact_token_limit"), and "use_responses_lite" per the official rows.
[[nodiscard]] Result<std::vector<boost::json::value>> codex_stack_third_party_rows(
    const boost::json::value& settings, std::string_view catalog_input_text, CodexCatalogToolProfile profile,
    const CodexOfficialRowsSource& official = {});

// Row i (paired with catalog entry i) gets "use_responses_lite" true when the official row for
// the entry's model (only with `use_official` and profile Native) says true; otherwise a true
// value becomes false.
void apply_codex_responses_lite(std::vector<boost::json::value>& rows, const std::vector<CodexCatalogModelSpec>& specs,
                                CodexCatalogToolProfile profile, bool use_official,
                                const CodexOfficialRowsSource& official = {});

// "comp_hash" := "vevodaz-{tool_mode}" when the row's "tool_mode" is a string, else "vevodaz".
void join_stack_history(boost::json::value& row);

}  // namespace vevodaz::codex_config
