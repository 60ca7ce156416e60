// The published gitleaks default rule set (v8.30.0, config/gitleaks.toml), embedded unchanged at
// build time with the MIT licence notice it is distributed under. The build refuses a file whose
// SHA-256 differs from the release's.
#pragma once

#include <string_view>

namespace vevodaz::proxy::privacy_filter {

// The TOML text, byte for byte as published (97,731 bytes).
extern const std::string_view kGitleaksRulesToml;
// gitleaks' LICENSE text, shipped with the rules.
extern const std::string_view kGitleaksLicense;

}  // namespace vevodaz::proxy::privacy_filter
