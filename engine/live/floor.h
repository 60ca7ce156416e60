// live::floor: which keys of a tool's settings belong to the configured provider and which to the
// user. A switch clears a provider's class before writing the next provider's keys, so nothing of
// the previous provider survives and nothing of the user's is touched.
//
//   patch.clear.push_back({KeyPath{"env"}, &live::floor::claude_floor_env});
//   if (live::floor::gemini_floor_env("GOOGLE_API_KEY")) { ... }
//
// Every class is a plain function (usable as a KeyPredicate) matching key names exactly and
// case-sensitively: no trimming, no case folding. A prefix member also matches the prefix alone
// ("ANTHROPIC_"). `claude_floor_env` and `claude_exclusive_env` never accept the same name.
#pragma once

#include <string_view>

namespace vevodaz::live::floor {

// Claude Code "env" keys of the provider: the "ANTHROPIC_", "AWS_" and "VERTEX_REGION_" prefixes,
// cloud back-end switches, OAuth keys, the subagent model, and "CLAUDE_CODE_SKIP_*_AUTH".
bool claude_floor_env(std::string_view key);
// The thirteen top-level keys of Claude Code's settings.json that belong to the provider.
bool claude_floor_top(std::string_view key);
// The sixteen further "env" keys a provider may carry that are removed on a switch only while they
// still hold the previous provider's value (request shaping, thinking, context and output sizes).
bool claude_exclusive_env(std::string_view key);
// Gemini CLI .env keys of the provider: the "GOOGLE_" prefix and eight "GEMINI_*" / "CODE_ASSIST_*"
// names.
bool gemini_floor_env(std::string_view key);
// The six top-level keys of a Claude Desktop gateway profile that belong to the provider.
bool desktop_profile_floor(std::string_view key);

}  // namespace vevodaz::live::floor
