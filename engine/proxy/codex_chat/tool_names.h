// The flat function names under which a Codex request's tools reach a Chat Completions upstream,
// which allows at most 64 bytes of name. A namespace child is sent as its namespace and its name
// joined by "__"; a name that does not fit, or that another tool already holds, gets a short
// SHA-256 digest that keeps it unique and lets the answer's calls map back exactly.
//
//   flatten_namespace_tool_name("github", "search_issues");        // "github__search_issues"
//   disambiguated_chat_tool_name("a", "b", 0);                      // "a__b__" + 16 hex digits
//   disambiguated_chat_tool_name(std::nullopt, "x.y z", 1);         // "x_y_z__" + digits + "_1"
//   responses_tool_name(tool);                                      // trimmed name, or none
//
// Pure functions of their arguments; none fails. Names are compared byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy::providers::transform_codex_chat {

// The longest function name a Chat upstream accepts, in bytes.
inline constexpr std::size_t kMaxChatToolNameBytes = 64;

// The namespace, "__" and the name when that fits in 64 bytes. Otherwise the longest run of whole
// UTF-8 characters of that joined text that fits in 46 bytes (characters unaltered), then "__" and
// the short digest (16 hex digits) of the SHA-256 of the whole joined text: 64 bytes at most.
std::string flatten_namespace_tool_name(std::string_view namespace_name, std::string_view name);

// The name of a tool that could not keep its preferred name: a readable part, "__", the short
// digest of the tool's identity and, for `ordinal` above 0, "_" and the ordinal. The identity is
// "<byte length of namespace>:<namespace>:<name>" with a namespace and "none::<name>" without one,
// so a namespace called "none" never collides with a top-level tool. The readable part is the
// first characters (not bytes) of "<namespace>__<name>" (or the name alone), as many as leave room
// for the suffix, each ASCII letter, digit, "-" or "_" kept and every other character written "_";
// "t" when that would be empty. The result is at most 64 bytes of [A-Za-z0-9_-].
std::string disambiguated_chat_tool_name(std::optional<std::string_view> namespace_name, std::string_view name,
                                         std::uint64_t ordinal);

// The name a tool declaration gives: "function"."name" when the declaration has a "function"
// object holding a "name" member (then the declaration's own "name" is not consulted), else the
// declaration's "name"; it must be a string, is trimmed of Unicode white space, and an empty result
// is none.
std::optional<std::string> responses_tool_name(const boost::json::value& tool);

// The namespace trimmed of Unicode white space; none when absent or blank.
std::optional<std::string> normalize_tool_namespace(std::optional<std::string_view> namespace_name);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
