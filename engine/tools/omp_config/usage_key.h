// The key behind an Oh My Pi provider's `apiKey`, for usage queries: the key itself, or the name
// of a variable looked up in the environment and in Oh My Pi's ".env" files.
//
//   auto [url, key] = omp_config::usage_credentials(settings);   // for the provider record
//   if (omp_config::resolve_usage_api_key(link_key) != link_key) refuse();  // something resolved
//
// Never runs anything: a value starting with "!" (a command in Oh My Pi) gives the empty key.
// Reads the environment and at most three ".env" files (1 MiB each at most), changes nothing,
// takes no lock and reports nothing: a file or directory that cannot be had is passed over.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

namespace vevodaz::omp_config {

// In order: "!..." gives ""; a process variable named exactly `value`, when set, UTF-8 and not
// empty; a value that is no variable name (ASCII letter or "_", then letters, digits, "_") as it
// is; the last non-empty assignment of the name in the ".env" of the Oh My Pi directory (the
// settings' override, else the agent directory), of the configuration or profile directory, and
// of the home directory (a file whose last assignment is empty is passed over); else `value`.
std::string resolve_usage_api_key(std::string_view value);

// The base URL (`provider_base_url`, empty on error) and the resolved `apiKey` (empty text when
// absent or not text) of a provider's settings. The usage reader the provider record calls.
std::pair<std::string, std::string> usage_credentials(const boost::json::value& settings);

}  // namespace vevodaz::omp_config
