/*
 * Parses the name to an AppType once, then a single switch hands over to that kind's own directory
 * function. Functions that return a plain path convert straight into the success value; those that
 * return a Result go through text_error, which turns their error into text. No state is kept here,
 * so each call asks the modules afresh.
 */
#include "engine/commands/config.h"

#include <utility>

#include "engine/core/app_type.h"
#include "engine/settings/accessors.h"
#include "engine/settings/claude_paths.h"
#include "engine/tools/agy_config.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/copilot_config.h"
#include "engine/tools/dsh_config.h"
#include "engine/tools/gemini_config.h"
#include "engine/tools/grok_config.h"
#include "engine/tools/hermes_config.h"
#include "engine/tools/kimi_config.h"
#include "engine/tools/mcode_config.h"
#include "engine/tools/omp_config.h"
#include "engine/tools/openclaw_config.h"
#include "engine/tools/opencode_config.h"
#include "engine/tools/pi_config.h"
#include "engine/tools/workbuddy_config.h"

namespace vevodaz::commands::config {
namespace {

namespace fs = std::filesystem;

// Flattens the error to its display text, so callers of app_config_dir can show it but can no
// longer branch on its key.
std::expected<fs::path, std::string> text_error(const Result<fs::path>& dir) {
  if (dir) return *dir;
  return std::unexpected(dir.error().to_string());
}

}  // namespace

std::expected<fs::path, std::string> app_config_dir(std::string_view name) {
  auto app = parse_app_type(name);
  // A name that is no tool kind leaves here, before a directory function is called.
  if (!app) return std::unexpected(app.error().to_string());
  switch (*app) {
    case AppType::Claude: return ::vevodaz::config::get_claude_config_dir();
    case AppType::ClaudeDesktop: return text_error(claude_desktop_config::get_config_library_path());
    case AppType::Codex: return codex_config::get_codex_config_dir();
    case AppType::Gemini: return gemini_config::get_gemini_dir();
    case AppType::GrokBuild: return grok_config::get_grok_config_dir();
    case AppType::OpenCode: return opencode_config::get_opencode_dir();
    case AppType::OpenClaw: return openclaw_config::get_openclaw_dir();
    case AppType::Hermes: return hermes_config::get_hermes_dir();
    case AppType::Pi: return text_error(pi_config::get_pi_agent_dir());
    // The folder that holds "config.yaml": the data directory without a trailing separator.
    case AppType::Mcode: return (mcode_config::data_dir() / "config.yaml").parent_path();
    case AppType::Kimi: return kimi_config::data_dir();
    case AppType::Dsh: return dsh_config::data_dir();
    case AppType::Agy: return agy_config::agy_dir();
    case AppType::Omp:
      // The override is asked for before the native lookup, which can fail on a bad environment.
      // With ompConfigDir "~/omp-here" and OMP_PROFILE "Not Valid", the answer is omp-here in the
      // home folder, not an error.
      if (auto dir = settings::get_override_dir(AppType::Omp)) return *dir;
      return text_error(omp_config::get_omp_native_agent_dir());
    case AppType::Copilot: return copilot_config::copilot_dir();
    case AppType::WorkBuddy: return workbuddy_config::data_dir();
  }
  // Each case returns, so control gets here only for an AppType value without a case, and that is
  // undefined behaviour. A new tool kind therefore needs its own case above.
  std::unreachable();
}

}  // namespace vevodaz::commands::config
