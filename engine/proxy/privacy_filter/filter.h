// The privacy detector: personal data, the secret rules and two secret heuristics (a value assigned
// to a credential word; a high-entropy token near one or after an Authorization scheme), merged
// into sorted, non-overlapping spans, and the redaction that puts labels in their place.
//
//   const Filter& filter = shared_filter();               // built once, on first use
//   Redacted r = filter.redact_cow(text, RedactionLabels::for_language("en"));
//   if (r.text) member = *r.text;                          // none: the text had nothing to mask
//
// A Filter is immutable once built and is read by many forwarding tasks at once without locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/privacy_filter/labels.h"
#include "engine/proxy/privacy_filter/secrets.h"

namespace vevodaz::proxy::privacy_filter {

// A redaction: the new text (none when nothing was replaced: the input stands as it was, not
// copied) and the number of replacements.
struct Redacted {
  std::optional<std::string> text;
  std::size_t count = 0;
  // How many times the text was searched (at most kMaxRedactionPasses).
  std::size_t passes = 0;
};

// A label can change what its neighbours look like (the text before a value is the context that
// judges it), so the redacted text is searched again until a search finds nothing new. Only text
// made to chain more findings than this, each uncovered by the label of the one before, stops
// short and may still change on another redaction.
inline constexpr std::size_t kMaxRedactionPasses = 64;

class Filter {
 public:
  // Compiles the rules of a gitleaks TOML text (the fallback rules when it yields none). Never fails.
  static Filter build(std::string_view rules_toml);

  // The findings of `text`, sorted by start, none overlapping. Never fails.
  std::vector<Finding> detect(std::string_view text) const;

  // `text` with each finding replaced by its label. A span already equal to a label of the set
  // stays and is not counted, and the redacted text is searched again until nothing more is
  // found (see kMaxRedactionPasses), so a second pass over redacted text changes nothing.
  Redacted redact_cow(std::string_view text, const RedactionLabels& labels) const;

  const RuleSet& rule_set() const { return rules_; }

 private:
  // detect() into `out` (cleared first), reusing its capacity.
  void detect_into(std::string_view text, std::vector<Finding>& out) const;

  RuleSet rules_;
};

// The process-wide filter over the embedded gitleaks rules, built under a once-guard by its first
// reader; concurrent first readers wait for it.
const Filter& shared_filter();

}  // namespace vevodaz::proxy::privacy_filter
