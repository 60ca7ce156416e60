// Copilot model ids: turns a client's Claude model id (dash version, date suffix, "[1m]" marker)
// into the id GitHub Copilot lists (dot version, "-1m" marker), finds the model an account's
// Copilot model list offers for a requested id, and tells which transport (Chat Completions or
// Responses) and endpoint path a model supports.
//
//   normalize_to_copilot_id("claude-sonnet-4-5-20250929");        // "claude-sonnet-4.5"
//   auto match = match_copilot_model("claude-opus-4-1", models, std::nullopt);
//   // match->model: the chosen record (points into `models`), match->rewritten_id: "claude-opus-4.1"
//   auto endpoint = transport_for(model.supported_endpoints, CopilotTransportPreference::ChatOnly);
//
// Free functions without state; none fails: a missing family, version, transport or model is an
// absent result. Ids and paths compare ASCII case-insensitively unless a comment says exact; the
// letter case of a client's id is kept in what is derived from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace vevodaz::proxy::providers::copilot_model_map {

enum class CopilotReasoningEffort : std::uint8_t { None, Minimal, Low, Medium, High, XHigh, Max, Ultra };

// One model of an account's Copilot model list.
struct CopilotModel {
  std::string id;
  std::string name;
  std::string vendor;
  bool model_picker_enabled = false;
  std::vector<std::string> supported_endpoints;  // in the models response's order
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<bool> supports_parallel_tool_calls;
  std::optional<bool> supports_vision;
  std::optional<std::vector<CopilotReasoningEffort>> reasoning_efforts;
};

enum class CopilotTransport : std::uint8_t {
  Chat,       // "/chat/completions", "/v1/chat/completions"
  Responses,  // "/responses", "/v1/responses"
};

// Acceptable transports, in order of preference.
enum class CopilotTransportPreference : std::uint8_t {
  ResponsesThenChat,
  ResponsesOnly,
  ChatOnly,
};

// A provider's API format as a preference: "openai_chat" -> ChatOnly, "openai_responses" ->
// ResponsesOnly, anything else or none -> ResponsesThenChat.
CopilotTransportPreference preference_for_api_format(std::optional<std::string_view> api_format);

struct CopilotEndpointChoice {
  std::string path;  // the model's entry, letter case kept, cut at "?" and without trailing "/"
  CopilotTransport transport = CopilotTransport::Chat;
  friend bool operator==(const CopilotEndpointChoice&, const CopilotEndpointChoice&) = default;
};

struct CopilotModelMatch {
  std::optional<std::string> rewritten_id;  // absent: the requested id can be sent as it is
  const CopilotModel* model = nullptr;      // into the list matched against; never null
};

struct ResolvedCopilotModel {
  std::string id;
  std::string vendor;
  std::optional<CopilotEndpointChoice> endpoint;  // for the preference resolved with
};

// "haiku", "sonnet" or "opus" when the id contains it, tested in that order; none otherwise.
std::optional<std::string_view> detect_family(std::string_view model_id);

// The id without one trailing "[1m]" (or else "-1m") marker, and whether one was removed.
std::pair<std::string_view, bool> split_one_m_suffix(std::string_view model_id);

// The version after the first "<family>-": "sonnet-4.5" -> (4, 5), "sonnet-4" -> (4, 0). None
// without a family, without "-" after it, or with an empty, non-numeric or overflowing piece.
std::optional<std::pair<std::uint32_t, std::uint32_t>> extract_major_minor(std::string_view model_id);

// The Copilot id of a Claude id ("claude-opus-4-1" -> "claude-opus-4.1", "claude-sonnet-4-5[1m]"
// -> "claude-sonnet-4.5-1m"); none when the id is not a "claude-" id, is already a dotted Copilot
// id, or would come out unchanged. White space around the id is dropped.
std::optional<std::string> normalize_to_copilot_id(std::string_view model_id);

// The first endpoint entry that serves a transport of the preference, preferred transport first.
std::optional<CopilotEndpointChoice> transport_for(std::span<const std::string> supported_endpoints,
                                                   CopilotTransportPreference preference);

// The model of `models` that fits the requested id: the exact (normalised) id, else the newest
// model of the same family (large-context ones first for a "-1m" id; with a preference only
// models that have a transport for it), else the id without its context marker.
std::optional<CopilotModelMatch> match_copilot_model(std::string_view requested_id,
                                                     std::span<const CopilotModel> models,
                                                     std::optional<CopilotTransportPreference> preference);

// The matched model's id, vendor and endpoint under the preference (the endpoint may be absent when
// the model was found by its exact id or without its marker).
std::optional<ResolvedCopilotModel> resolve_model_with_format(std::string_view requested_id,
                                                              std::span<const CopilotModel> models,
                                                              CopilotTransportPreference preference);

// The body with a string "model" replaced in place by its Copilot id, when it has one; otherwise
// the body unchanged.
boost::json::value apply_copilot_model_normalization(boost::json::value body);

}  // namespace vevodaz::proxy::providers::copilot_model_map
