// Login files for the managed sign-in's tests: JWTs with a chosen subject and managed-shape files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/formats/text/base64.h"
#include "engine/tools/codex_config/login.h"

namespace vevodaz::codex_config::test_support {

// An unsigned JWT whose payload's "sub" is `subject`.
inline std::string id_token_for(std::string_view subject) {
  using formats::text::Base64Alphabet;
  auto part = [](std::string_view json) { return formats::text::base64_encode(json, Base64Alphabet::kUrlSafe, false); };
  return part(R"({"alg":"RS256","typ":"JWT"})") + "." + part(R"({"sub":")" + std::string(subject) + R"("})") + ".sig";
}

// A managed-shape login file of ChatGPT account `workspace` for the person `subject` (no id_token
// when `subject` is none).
inline boost::json::value managed_auth(std::string_view workspace, std::optional<std::string_view> subject,
                                       std::string_view access = "access-1", std::string_view refresh = "refresh-1",
                                       std::string_view last_refresh = "2026-03-01T10:00:00.250Z") {
  std::optional<std::string> token;
  if (subject) token = id_token_for(*subject);
  std::optional<std::string_view> token_view;
  if (token) token_view = *token;
  return codex_managed_oauth_auth_value(workspace, access, token_view, refresh, last_refresh);
}

}  // namespace vevodaz::codex_config::test_support
