/*
 * Chooses the effort word for a request and tells from a model's name whether it takes one.
 * resolve_reasoning_effort prefers the explicit setting, falls back to effort_from_thinking when
 * that is missing or not a string, and adjusts the result for "-pro" models last.
 * supports_reasoning_effort is separate: the resolver does not consult it, so a caller that needs
 * both answers has to ask for both. An empty result means there is no effort to send.
 */
#include "engine/proxy/providers/transform_reasoning.h"

#include <charconv>
#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::proxy::providers::transform {
namespace {

namespace json = boost::json;

constexpr std::string_view kLow = "low";
constexpr std::string_view kMedium = "medium";
constexpr std::string_view kHigh = "high";
constexpr std::string_view kXhigh = "xhigh";
constexpr std::string_view kMax = "max";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A decimal number that fits in 32 bits without sign: digits only, one optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches a lone "+" as well as empty text.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is an error too: 4294967296 gives nothing instead of a wrapped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const json::value* at_pointer(const json::value& v, std::string_view pointer) {
  // The error-code form makes a path that does not resolve come back as null instead of throwing.
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

std::string model_text(const json::value& request) {
  const json::object* o = request.if_object();
  const json::value* model = o == nullptr ? nullptr : o->if_contains("model");
  return model != nullptr && model->is_string() ? std::string(model->get_string()) : std::string();
}

// "max" only where the model is a gpt-5.6 or later without a suffix other than the named editions.
std::string_view max_rule(std::string_view model) {
  // The views below point into this string, so only the static words may be returned from here.
  const std::string lower = ascii_lower(model);
  std::string_view rest = lower;
  if (!rest.starts_with("gpt-")) return kXhigh;
  rest.remove_prefix(4);
  std::string_view version = rest;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view suffix = rest.substr(dash + 1);
    // Any other suffix turns "max" down: "gpt-5.6-mini" gets "xhigh", while "gpt-5.6-sol" goes on
    // to the version test.
    if (!suffix.empty() && suffix != "sol" && suffix != "luna" && suffix != "terra" && suffix != "astra") {
      return kXhigh;
    }
    version = rest.substr(0, dash);
  }
  std::string_view major_text = version;
  // A version without a dot counts as minor 0, so "gpt-6" passes as 6.0 and "gpt-5" fails as 5.0.
  std::string_view minor_text = "0";
  if (auto dot = version.find('.'); dot != std::string_view::npos) {
    major_text = version.substr(0, dot);
    minor_text = version.substr(dot + 1);
  }
  const auto major = read_u32(major_text);
  const auto minor = read_u32(minor_text);
  if (!major || !minor) return kXhigh;
  // The parts compare as numbers, not as text or a decimal fraction: 5.10 is later than 5.6 and
  // keeps "max". A third part, as in "5.6.1", is not a number and has already given "xhigh".
  return (*major >= 6 || (*major == 5 && *minor >= 6)) ? kMax : kXhigh;
}

// The match is exact, so "High" gives nothing.
std::optional<std::string_view> explicit_effort(std::string_view word, const json::value& request) {
  if (word == kLow) return kLow;
  if (word == kMedium) return kMedium;
  if (word == kHigh) return kHigh;
  if (word == kXhigh) return kXhigh;
  if (word == kMax) return max_rule(model_text(request));
  return std::nullopt;
}

bool thinking_is_on(const json::value& request) {
  const json::value* type = at_pointer(request, "/thinking/type");
  // A missing or non-string type counts as off; any string other than "disabled" counts as on.
  return type != nullptr && type->is_string() && type->get_string() != "disabled";
}

}  // namespace

bool supports_reasoning_effort(std::string_view model) {
  const std::string lower = unicode_lower(model);
  const std::string_view name = lower;
  // The digit keeps out other names that begin with "o": "o3-mini" passes, "omni" does not.
  if (name.size() >= 2 && name[0] == 'o' && is_digit(name[1])) return true;
  if (name.starts_with("gpt-") && name.size() > 4 && name[4] >= '5' && name[4] <= '9') return true;
  if (name.starts_with("grok-4.")) {
    std::string_view rest = name.substr(7);
    std::size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    // Reads just the leading digits, so "grok-4.20-fast" gives 20 and passes, while "grok-4.3"
    // does not.
    const auto minor = read_u32(rest.substr(0, digits));
    if (digits > 0 && minor && *minor > 4) return true;
  }
  return name.starts_with("grok-build-");
}

std::optional<std::string_view> effort_from_thinking(const json::value& request) {
  const json::object* o = request.if_object();
  const json::value* thinking = o == nullptr ? nullptr : o->if_contains("thinking");
  if (thinking == nullptr) return std::nullopt;
  const json::value* type = at_pointer(*thinking, "/type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  if (type->get_string() == "adaptive") return kXhigh;
  if (type->get_string() != "enabled") return std::nullopt;
  const json::value* budget = at_pointer(*thinking, "/budget_tokens");
  std::optional<std::uint64_t> tokens;
  if (budget != nullptr && budget->is_uint64()) tokens = budget->get_uint64();
  if (budget != nullptr && budget->is_int64() && budget->get_int64() >= 0) {
    tokens = static_cast<std::uint64_t>(budget->get_int64());
  }
  if (!tokens) return kHigh;
  // The limits belong to the upper step: 3999 is "low", 4000 is "medium" and 16000 is "high".
  if (*tokens < 4000) return kLow;
  if (*tokens < 16000) return kMedium;
  return kHigh;
}

std::optional<std::string_view> resolve_reasoning_effort(const json::value& request) {
  std::optional<std::string_view> effort;
  const json::value* configured = at_pointer(request, "/output_config/effort");
  if (configured == nullptr || !configured->is_string()) {
    effort = effort_from_thinking(request);
  } else {
    // An unknown word leaves the effort empty; the "thinking" setting is not tried as a
    // substitute.
    effort = explicit_effort(configured->get_string(), request);
    // An explicit effort with thinking off still reaches the upstream, at its lightest.
    if (effort && !thinking_is_on(request)) effort = kLow;
  }
  const std::string model = ascii_lower(model_text(request));
  // Comes after the lowering above, so it can raise that "low" again. It adjusts an existing
  // effort and does not create one.
  if (effort && !model.empty()) {
    const std::string_view m = model;
    // Tested first because these names also fit the wider "-pro" pattern below. The dash in the
    // prefix keeps a name like "gpt-5-proto" out.
    if (m == "gpt-5-pro" || m.starts_with("gpt-5-pro-")) {
      effort = kHigh;
    } else if (m.starts_with("gpt-") && (m.ends_with("-pro") || m.find("-pro-") != std::string_view::npos) &&
               *effort == kLow) {
      // "gpt-5.2-pro" with "low" becomes "medium"; higher words stay as they are.
      effort = kMedium;
    }
  }
  return effort;
}

}  // namespace vevodaz::proxy::providers::transform
