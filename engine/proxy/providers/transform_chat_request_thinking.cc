/*
 * Places model names in families by searching for substrings in one normalised spelling, so vendor
 * prefixes, suffixes and the choice of separator do not matter. The predicates differ only in the
 * list they hand to `in_family`.
 */
#include "engine/proxy/providers/transform_chat_request_thinking.h"

#include <initializer_list>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::thinking_optimizer {
namespace {

// Families must be written in lower case with hyphens, the form normalisation produces, or they
// cannot match.
bool in_family(std::string_view model, std::initializer_list<std::string_view> families) {
  const std::string name = normalize_model_name(model);
  if (name.empty()) return false;
  for (std::string_view family : families) {
    if (name.find(family) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string normalize_model_name(std::string_view model) {
  std::string name(trim_unicode_whitespace(model));
  for (char& c : name) {
    // Touches ASCII bytes only, so multi-byte UTF-8 characters stay intact and no locale is
    // involved.
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '.' || c == '_') {
      c = '-';
    }
  }
  return name;
}

bool uses_adaptive_thinking(std::string_view model) {
  return in_family(model, {"fable-5", "mythos-5", "mythos-preview", "sonnet-5", "opus-5", "opus-4-8", "opus-4-7",
                           "opus-4-6", "sonnet-4-6"});
}

bool adaptive_thinking_is_default(std::string_view model) {
  return in_family(model, {"fable-5", "mythos-5", "mythos-preview", "opus-5", "sonnet-5"});
}

bool thinking_cannot_be_disabled(std::string_view model) { return in_family(model, {"fable-5", "mythos-5"}); }

}  // namespace vevodaz::proxy::thinking_optimizer
