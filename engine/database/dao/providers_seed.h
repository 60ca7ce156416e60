// The official seed providers: one built-in provider per direct tool standing for the tool's own
// vendor sign-in (no key, no base URL, category "official").
//
//   if (providers_seed::is_official_seed_id(id)) { ... }           // any tool
//   VZ_TRY(auto created, db.init_default_official_providers());   // once per database
//   VZ_TRY(bool made, db.ensure_official_seed_by_id("grokbuild-official", AppType::GrokBuild));
#pragma once

#include <array>
#include <string_view>

#include "engine/core/app_type.h"

namespace vevodaz::database::providers_seed {

struct OfficialSeed {
  std::string_view id;
  AppType app_type;
  std::string_view name;
  std::string_view website_url;
  std::string_view icon;
  std::string_view icon_color;
  std::string_view settings_config;  // JSON text
};

// In seeding order.
inline constexpr std::array<OfficialSeed, 5> kOfficialSeeds{{
    {"claude-official", AppType::Claude, "Claude Official", "https://www.anthropic.com/claude-code", "anthropic",
     "#D4915D", R"({"env":{}})"},
    {"claude-desktop-official", AppType::ClaudeDesktop, "Claude Desktop Official", "https://claude.ai/download",
     "anthropic", "#D4915D", R"({"env":{}})"},
    {"codex-official", AppType::Codex, "OpenAI Official", "https://openai.com/codex/", "openai", "#00A67E",
     R"({"auth":{},"config":""})"},
    {"gemini-official", AppType::Gemini, "Google Official", "https://ai.google.dev/", "gemini", "#4285F4",
     R"({"env":{},"config":{}})"},
    {"grokbuild-official", AppType::GrokBuild, "Grok Official", "https://x.ai/grok", "grok", "currentColor",
     R"({"config":""})"},
}};

// The settings-table key marking that the seeds were stored once; "true" and "1" read as done.
inline constexpr std::string_view kSeededMarkerKey = "official_providers_seeded";

// True when `id` is exactly one of the five seed ids, whatever the tool.
bool is_official_seed_id(std::string_view id);

}  // namespace vevodaz::database::providers_seed
