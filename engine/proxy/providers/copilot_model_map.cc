#include "engine/proxy/providers/copilot_model_map.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy::providers::copilot_model_map {
namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("copilot_model_map"); }

constexpr std::array<std::string_view, 3> kFamilies = {"haiku", "sonnet", "opus"};
constexpr std::string_view kBracketMarker = "[1m]";
constexpr std::string_view kDashMarker = "-1m";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && iequals_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// Position of `needle` (lower case) in `text`, ignoring ASCII case.
std::size_t ifind(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && lower(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint32_t> parse_u32(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (!all_digits(piece)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::span<const CopilotTransport> transports_of(CopilotTransportPreference preference) {
  static constexpr std::array<CopilotTransport, 2> kResponsesThenChat = {CopilotTransport::Responses,
                                                                         CopilotTransport::Chat};
  switch (preference) {
    case CopilotTransportPreference::ResponsesOnly:
      return std::span(kResponsesThenChat).first(1);
    case CopilotTransportPreference::ChatOnly:
      return std::span(kResponsesThenChat).subspan(1);
    case CopilotTransportPreference::ResponsesThenChat:
      break;
  }
  return kResponsesThenChat;
}

bool serves(std::string_view path, CopilotTransport transport) {
  if (transport == CopilotTransport::Chat) {
    return iequals_ascii(path, "/chat/completions") || iequals_ascii(path, "/v1/chat/completions");
  }
  return iequals_ascii(path, "/responses") || iequals_ascii(path, "/v1/responses");
}

const CopilotModel* find_by_id(std::span<const CopilotModel> models, std::string_view id) {
  for (const CopilotModel& model : models) {
    if (iequals_ascii(model.id, id)) return &model;
  }
  return nullptr;
}

// The newest model of `family` (ties: the later one), large-context ones only or ordinary ones only.
const CopilotModel* newest_of_family(std::string_view family, std::span<const CopilotModel> models,
                                     std::optional<CopilotTransportPreference> preference, bool large_context) {
  const CopilotModel* best = nullptr;
  std::pair<std::uint32_t, std::uint32_t> best_version{};
  for (const CopilotModel& model : models) {
    if (ifind(model.id, family) == std::string_view::npos) continue;
    if (iends_with(model.id, kDashMarker) != large_context) continue;
    auto version = extract_major_minor(model.id);
    if (!version || (best != nullptr && *version < best_version)) continue;
    if (preference) {
      // A repeated id is judged by its first record, the one an exact lookup would pick.
      const CopilotModel* first = find_by_id(models, model.id);
      if (!transport_for(first->supported_endpoints, *preference)) continue;
    }
    best = &model;
    best_version = *version;
  }
  return best;
}

std::optional<std::string> unless_requested(std::string_view id, std::string_view requested) {
  if (iequals_ascii(id, requested)) return std::nullopt;
  return std::string(id);
}

}  // namespace

CopilotTransportPreference preference_for_api_format(std::optional<std::string_view> api_format) {
  if (api_format == "openai_chat") return CopilotTransportPreference::ChatOnly;
  if (api_format == "openai_responses") return CopilotTransportPreference::ResponsesOnly;
  return CopilotTransportPreference::ResponsesThenChat;
}

std::optional<std::string_view> detect_family(std::string_view model_id) {
  for (std::string_view family : kFamilies) {
    if (ifind(model_id, family) != std::string_view::npos) return family;
  }
  return std::nullopt;
}

std::pair<std::string_view, bool> split_one_m_suffix(std::string_view model_id) {
  if (iends_with(model_id, kBracketMarker)) return {model_id.substr(0, model_id.size() - kBracketMarker.size()), true};
  if (iends_with(model_id, kDashMarker)) return {model_id.substr(0, model_id.size() - kDashMarker.size()), true};
  return {model_id, false};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> extract_major_minor(std::string_view model_id) {
  auto family = detect_family(model_id);
  if (!family) return std::nullopt;
  std::size_t after = ifind(model_id, *family) + family->size();
  if (after >= model_id.size() || model_id[after] != '-') return std::nullopt;
  std::string_view version = model_id.substr(after + 1);
  version = version.substr(0, std::min(version.size(), version.find_first_of(" -[")));
  std::size_t dot = version.find('.');
  auto major = parse_u32(version.substr(0, std::min(dot, version.size())));
  if (!major) return std::nullopt;
  if (dot == std::string_view::npos) return std::pair{*major, std::uint32_t{0}};
  std::string_view rest = version.substr(dot + 1);
  auto minor = parse_u32(rest.substr(0, std::min(rest.size(), rest.find('.'))));
  if (!minor) return std::nullopt;
  return std::pair{*major, *minor};
}

std::optional<std::string> normalize_to_copilot_id(std::string_view model_id) {
  const std::string_view trimmed = trim_unicode_whitespace(model_id);
  if (trimmed.size() <= 7 || !iequals_ascii(trimmed.substr(0, 7), "claude-")) return std::nullopt;
  if (trimmed.find('.') != std::string_view::npos && !iends_with(trimmed, kBracketMarker)) return std::nullopt;

  auto [base, marker_removed] = split_one_m_suffix(trimmed);
  if (std::size_t dash = base.rfind('-'); dash != std::string_view::npos) {
    std::string_view tail = base.substr(dash + 1);
    if (tail.size() == 8 && all_digits(tail)) base = base.substr(0, dash);
  }

  std::string candidate;
  if (std::size_t dash = base.rfind('-'); dash != std::string_view::npos) {
    std::string_view minor = base.substr(dash + 1);
    std::string_view head = base.substr(0, dash);
    std::size_t head_dash = head.rfind('-');
    if (all_digits(minor) && head_dash != std::string_view::npos && all_digits(head.substr(head_dash + 1))) {
      candidate = fmt::format("{}.{}", head, minor);
    }
  }
  if (candidate.empty()) {
    if (!marker_removed) return std::nullopt;
    candidate = base;
  }
  if (marker_removed) candidate += kDashMarker;
  if (candidate == trimmed) return std::nullopt;
  return candidate;
}

std::optional<CopilotEndpointChoice> transport_for(std::span<const std::string> supported_endpoints,
                                                   CopilotTransportPreference preference) {
  for (CopilotTransport transport : transports_of(preference)) {
    for (std::string_view entry : supported_endpoints) {
      entry = entry.substr(0, std::min(entry.size(), entry.find('?')));
      while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
      if (serves(entry, transport)) return CopilotEndpointChoice{std::string(entry), transport};
    }
  }
  return std::nullopt;
}

std::optional<CopilotModelMatch> match_copilot_model(std::string_view requested_id,
                                                     std::span<const CopilotModel> models,
                                                     std::optional<CopilotTransportPreference> preference) {
  const std::optional<std::string> normalized = normalize_to_copilot_id(requested_id);
  const std::string_view candidate = normalized ? std::string_view(*normalized) : requested_id;

  if (const CopilotModel* exact = find_by_id(models, candidate)) return CopilotModelMatch{normalized, exact};

  if (auto family = detect_family(candidate)) {
    const CopilotModel* newest = nullptr;
    if (candidate.ends_with(kDashMarker)) newest = newest_of_family(*family, models, preference, true);
    if (newest == nullptr) newest = newest_of_family(*family, models, preference, false);
    if (newest != nullptr) {
      const CopilotModel* chosen = find_by_id(models, newest->id);
      return CopilotModelMatch{unless_requested(chosen->id, requested_id), chosen};
    }
  }

  auto [base, marker_removed] = split_one_m_suffix(candidate);
  if (marker_removed) {
    if (const CopilotModel* chosen = find_by_id(models, base)) {
      return CopilotModelMatch{unless_requested(chosen->id, requested_id), chosen};
    }
  }
  return std::nullopt;
}

std::optional<ResolvedCopilotModel> resolve_model_with_format(std::string_view requested_id,
                                                              std::span<const CopilotModel> models,
                                                              CopilotTransportPreference preference) {
  auto match = match_copilot_model(requested_id, models, preference);
  if (!match) return std::nullopt;
  return ResolvedCopilotModel{match->model->id, match->model->vendor,
                              transport_for(match->model->supported_endpoints, preference)};
}

boost::json::value apply_copilot_model_normalization(boost::json::value body) {
  auto* object = body.if_object();
  if (object == nullptr) return body;
  auto* model = object->if_contains("model");
  if (model == nullptr || !model->is_string()) return body;
  auto copilot_id = normalize_to_copilot_id(model->get_string());
  if (!copilot_id) return body;
  logger()->debug("[CopilotNormalizer] {} → {}", std::string_view(model->get_string()), *copilot_id);
  *model = *copilot_id;
  return body;
}

}  // namespace vevodaz::proxy::providers::copilot_model_map
