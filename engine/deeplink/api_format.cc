/*
 * Translates between the link's four format names and the name each tool uses for the same
 * protocol. Both directions rest on position: a format's enum value is its index in the name list
 * and its column in the per-tool table, and a tool's index selects the row. check_api_format joins
 * the steps, parsing the tool, then the format, then looking up the cell where they meet.
 */
#include "engine/deeplink/api_format.h"

#include <array>

#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/deeplink/utils.h"

namespace vevodaz::deeplink {
namespace {

using Row = std::array<std::string_view, 4>;  // anthropic, openai_chat, openai_responses, gemini_native

// One row per tool kind in AppType order; "" where the tool cannot use the format.
constexpr std::array<Row, 16> kNative = {{
    {"anthropic", "openai_chat", "openai_responses", "gemini_native"},                                // claude
    {"anthropic", "openai_chat", "openai_responses", "gemini_native"},                                // claude-desktop
    {"anthropic", "openai_chat", "openai_responses", ""},                                             // codex
    {"", "", "", "gemini_native"},                                                                    // gemini
    {"anthropic", "openai_chat", "openai_responses", ""},                                             // grokbuild
    {"@ai-sdk/anthropic", "@ai-sdk/openai-compatible", "@ai-sdk/openai", "@ai-sdk/google"},           // opencode
    {"anthropic-messages", "openai-completions", "openai-responses", "google-generative-ai"},          // openclaw
    {"anthropic_messages", "chat_completions", "codex_responses", ""},                                // hermes
    {"anthropic-messages", "openai-completions", "openai-responses", "google-generative-ai"},          // pi
    {"anthropic-messages", "openai-completions", "openai-responses", ""},                             // mcode
    {"anthropic", "openai", "openai_responses", "google-genai"},                                      // kimi
    {"anthropic-messages", "openai-completions", "openai-responses", ""},                             // dsh
    {"", "", "", "gemini_native"},                                                                    // agy
    {"anthropic-messages", "openai-completions", "openai-responses", "google-generative-ai"},          // omp
    {"anthropic", "completions", "responses", ""},                                                    // copilot
    {"", "openai-completions", "", ""},                                                               // workbuddy
}};

// The order must follow ApiFormat::Value and the columns of Row, because parse turns an index here
// into a Value and name() does the reverse.
constexpr std::array<std::string_view, 4> kNames = {"anthropic", "openai_chat", "openai_responses", "gemini_native"};

}  // namespace

std::string_view ApiFormat::name() const { return kNames[value_]; }

// " openai_chat " is trimmed, matches index 1 and becomes kOpenaiChat. Blank text matches no name
// and is refused like any other.
Result<ApiFormat> ApiFormat::parse(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (trimmed == kNames[i]) return ApiFormat(static_cast<Value>(i));
  }
  // The names in this message are written out by hand, so a change to kNames has to be made here
  // too.
  return std::unexpected(invalid_link(fmt::format(
      "Unsupported apiFormat '{}'; use one of: anthropic, openai_chat, openai_responses, gemini_native", trimmed)));
}

// For codex and gemini_native this reads row 2, column 3, finds "" and returns none. A new tool
// kind needs its own row at the matching index, or the lookup reads the wrong tool. The returned
// view points at a string literal, so it stays valid for the whole program.
std::optional<std::string_view> ApiFormat::native_value(ApiFormat format, AppType app) {
  const std::string_view native = kNative[index_of(app)][format.value()];
  if (native.empty()) return std::nullopt;
  return native;
}

Result<void> check_api_format(std::string_view app, std::string_view api_format) {
  auto kind = parse_app_type(app);
  // The tool is checked before the format, so when both are wrong the caller sees only this
  // message.
  if (!kind) return std::unexpected(invalid_link(fmt::format("Invalid app type: {}", app)));
  VZ_TRY(ApiFormat format, ApiFormat::parse(api_format));
  if (!ApiFormat::native_value(format, *kind)) {
    return std::unexpected(invalid_link(fmt::format("apiFormat '{}' is not supported for app '{}'",
                                                    trim_unicode_whitespace(api_format), app)));
  }
  return {};
}

}  // namespace vevodaz::deeplink
