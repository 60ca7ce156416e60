// ApiFormat: the four wire protocols a provider may speak, and each tool's own name for them.
//
//   VZ_TRY(ApiFormat f, ApiFormat::parse(" openai_chat "));        // kOpenaiChat
//   ApiFormat::native_value(f, AppType::OpenCode);                 // "@ai-sdk/openai-compatible"
//   ApiFormat::native_value(ApiFormat::kAnthropic, AppType::Gemini);  // none: Gemini cannot
//   VZ_TRY_VOID(check_api_format("codex", "gemini_native"));      // refused for codex
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/core/app_type.h"
#include "engine/core/error.h"

namespace vevodaz::deeplink {

class ApiFormat {
 public:
  enum Value : std::uint8_t { kAnthropic, kOpenaiChat, kOpenaiResponses, kGeminiNative };

  constexpr ApiFormat(Value value) : value_(value) {}  // NOLINT: implicit by design
  constexpr Value value() const { return value_; }
  // "anthropic", "openai_chat", "openai_responses", "gemini_native".
  std::string_view name() const;

  // The trimmed text must be one of the four names exactly (case-sensitive); anything else is
  // refused with the list of the four.
  [[nodiscard]] static Result<ApiFormat> parse(std::string_view text);
  // The tool's own name of the format; none when the tool cannot use it.
  static std::optional<std::string_view> native_value(ApiFormat format, AppType app);

  friend constexpr bool operator==(ApiFormat a, ApiFormat b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

// Succeeds when `app` names a tool kind and `api_format` a format that tool can use. Refusals:
// "Invalid app type: {app}", the ApiFormat::parse message, "apiFormat '{trimmed}' is not
// supported for app '{app}'".
[[nodiscard]] Result<void> check_api_format(std::string_view app, std::string_view api_format);

}  // namespace vevodaz::deeplink
