// Settings objects of Gemini CLI and of six catalog tools, built from an import request.
//
//   boost::json::value g = build_gemini_settings(request);              // {"env": {...}}
//   VZ_TRY(boost::json::value pi, build_pi_settings(request, format));  // needs a model
//
// Each object is the provider entry in the form that tool's writer reads; keys are written in a
// fixed order. Base URLs come from the request's primary endpoint. Values are passed on as the
// link had them (Pi, Oh My Pi and Kimi Code use the trimmed model, WorkBuddy the trimmed key);
// nothing else is checked here. `format` is the request's checked apiFormat (none: the tool's
// Chat Completions form).
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/deeplink/api_format.h"
#include "engine/deeplink/request.h"

namespace vevodaz::deeplink {

// {"env": {"GEMINI_API_KEY": key or null, "GOOGLE_GEMINI_BASE_URL": endpoint, "GEMINI_MODEL": model
// when given}}. Never fails.
boost::json::value build_gemini_settings(const DeepLinkImportRequest& request);

// These four refuse a request without a non-blank model: "{tool} providers need a model; add
// 'model' to the link".
[[nodiscard]] Result<boost::json::value> build_pi_settings(const DeepLinkImportRequest& request,
                                                           std::optional<ApiFormat> format);
[[nodiscard]] Result<boost::json::value> build_omp_settings(const DeepLinkImportRequest& request,
                                                            std::optional<ApiFormat> format);
[[nodiscard]] Result<boost::json::value> build_kimi_settings(const DeepLinkImportRequest& request,
                                                             std::optional<ApiFormat> format);
[[nodiscard]] Result<boost::json::value> build_workbuddy_settings(const DeepLinkImportRequest& request);

boost::json::value build_hermes_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format);
boost::json::value build_opencode_settings(const DeepLinkImportRequest& request, std::optional<ApiFormat> format);

}  // namespace vevodaz::deeplink
