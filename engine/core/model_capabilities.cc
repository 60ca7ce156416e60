/*
 * Answers two questions about a model from loosely shaped settings JSON: is it text only, and does
 * it take images. Both walk the matching entries through first_decision, each with its own rule
 * for one entry, and the first entry with an answer ends the search. The built-in list is asked
 * only when no entry answers and the caller allows it. The two rules weigh image flags and
 * modality lists in opposite order, so one answer cannot be derived from the other.
 */
#include "engine/core/model_capabilities.h"

#include <array>

#include <boost/json/object.hpp>

#include "engine/core/unicode_text.h"

namespace vevodaz::model_capabilities {
namespace {

namespace json = boost::json;

// Models known to accept text only, compared with the last segment of a normalised id.
constexpr std::array<std::string_view, 28> kConfirmedTextOnly = {
    "ark-code-latest",  "deepseek-chat",     "deepseek-reasoner", "deepseek-v4-flash-0731",
    "glm-5.1",          "glm-5.2",           "glm-5.3",           "kat-coder",
    "kat-coder-pro",    "kat-coder-pro v1",  "kat-coder-pro v2",  "kat-coder-pro-v1",
    "kat-coder-pro-v2", "ling-2.5-1t",       "ling-2.6-1t",       "longcat-2.0",
    "longcat-flash-chat", "minimax-m2.7",    "minimax-m2.7-highspeed", "mimo-v2.5-pro",
    "qwen3-coder-480b", "qwen3-coder-480b-a35b-instruct", "qwen3-coder-flash", "qwen3-coder-next",
    "qwen3-coder-plus", "step-3.5-flash",    "step-3.5-flash-2603", "us.deepseek.r1-v1",
};

// The result points into `id`, so the caller must keep that text alive; an id ending in "/" gives
// an empty segment.
std::string_view final_segment(std::string_view id) {
  auto slash = id.rfind('/');
  return slash == std::string_view::npos ? id : id.substr(slash + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const json::value* member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

// The first of "input", "/modalities/input", "input_modalities", "inputModalities" that is an array.
const json::array* input_modalities(const json::value& entry) {
  const json::value* candidates[] = {
      member(entry, "input"),
      [&]() -> const json::value* {
        const auto* m = member(entry, "modalities");
        return m ? member(*m, "input") : nullptr;
      }(),
      member(entry, "input_modalities"),
      member(entry, "inputModalities"),
  };
  for (const auto* c : candidates) {
    // A key of the wrong type does not end the search: with "input":"text" and a list under
    // "modalities", the list is used.
    if (c && c->is_array()) return &c->get_array();
  }
  return nullptr;
}

// The first of "supportsImage", "supports_image", "vision" that exists, whatever its type.
const json::value* image_flag(const json::value& entry) {
  for (std::string_view key : {"supportsImage", "supports_image", "vision"}) {
    // Stops at the first key present even if its value is unusable:
    // {"supportsImage":"no","vision":true} yields the string, and "vision" is not looked at.
    if (const auto* v = member(entry, key)) return v;
  }
  return nullptr;
}

bool modality_is(const json::value& v, std::string_view word) {
  const auto* s = v.if_string();
  return s && ascii_iequals(trim_unicode_whitespace(std::string_view(s->data(), s->size())), word);
}

// Calls `decide(entry)` for each entry matching `model`, in search order, until one decides.
template <class Decide>
std::optional<bool> first_decision(const json::value& settings, std::string_view model, Decide decide) {
  const json::value* catalog = member(settings, "modelCatalog");
  const json::value* places[] = {catalog ? member(*catalog, "models") : nullptr, catalog,
                                 member(settings, "models")};
  for (const auto* place : places) {
    if (!place) continue;
    if (const auto* arr = place->if_array()) {
      for (const auto& entry : *arr) {
        if (!model_entry_matches(entry, std::nullopt, model)) continue;
        // This tests whether there is an answer, not what it is: a decided false also ends the
        // search, and only an empty optional moves on to the next entry.
        if (auto d = decide(entry)) return d;
      }
    } else if (const auto* obj = place->if_object()) {
      for (const auto& kv : *obj) {
        if (!model_entry_matches(kv.value(), std::string_view(kv.key()), model)) continue;
        if (auto d = decide(kv.value())) return d;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string normalize_model_id(std::string_view id) {
  constexpr std::string_view kPrefix = "models/";
  constexpr std::string_view kOneM = "[1m]";
  std::string_view v = trim_unicode_whitespace(id);
  while (v.starts_with(kPrefix)) v.remove_prefix(kPrefix.size());
  // Removing the prefix can expose blanks, as in "models/ x". The prefix loop has finished by
  // then, so "models/ models/x" becomes "models/x".
  v = trim_unicode_whitespace(v);
  std::string out(v);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Tested after lower-casing so that "[1M]" counts too. One suffix is removed, not a run:
  // "x[1m][1m]" becomes "x[1m]".
  if (std::string_view(out).ends_with(kOneM)) {
    out.resize(out.size() - kOneM.size());
    out = std::string(trim_unicode_whitespace(out));
  }
  return out;
}

bool model_ids_match(std::string_view a, std::string_view b) {
  const std::string na = normalize_model_id(a);
  const std::string nb = normalize_model_id(b);
  // Without this, two blank ids would compare equal and an entry with an empty id would describe a
  // request with no model.
  if (na.empty() || nb.empty()) return false;
  const std::string_view sa = final_segment(na), sb = final_segment(nb);
  return na == nb || sa == sb || na == sb || sa == nb;
}

bool model_entry_matches(const json::value& entry, std::optional<std::string_view> key, std::string_view model) {
  // A key that does not match is no refusal: {"slot":{"id":"m1"}} still describes m1 through its
  // "id".
  if (key && model_ids_match(*key, model)) return true;
  for (std::string_view field : {"model", "id", "name"}) {
    const auto* v = member(entry, field);
    if (v && v->is_string()) {
      const auto& s = v->get_string();
      if (model_ids_match(std::string_view(s.data(), s.size()), model)) return true;
    }
  }
  return false;
}

std::optional<bool> explicit_text_only(const json::value& entry) {
  if (const auto* modalities = input_modalities(entry)) {
    // The loop below would accept an empty list as text only, so it is ruled out first.
    if (modalities->empty()) return false;
    for (const auto& m : *modalities) {
      if (!modality_is(m, "text")) return false;
    }
    return true;
  }
  const auto* flag = image_flag(entry);
  // Either flag value gives false here, so {"vision":false} is not text only, and being an answer
  // it also keeps the built-in list from being asked.
  if (flag && flag->is_bool()) return false;
  return std::nullopt;
}

std::optional<bool> explicit_image_support(const json::value& entry) {
  const auto* flag = image_flag(entry);
  // A flag that is not a boolean is passed over and the modalities decide; a boolean one wins even
  // against "input":["text"].
  if (flag && flag->is_bool()) return flag->get_bool();
  if (const auto* modalities = input_modalities(entry)) {
    for (const auto& m : *modalities) {
      if (modality_is(m, "image")) return true;
    }
    return false;
  }
  return std::nullopt;
}

bool is_confirmed_text_only_model(std::string_view model) {
  const std::string normalized = normalize_model_id(model);
  if (normalized.empty()) return false;
  const std::string_view segment = final_segment(normalized);
  for (std::string_view name : kConfirmedTextOnly) {
    if (segment == name) return true;
  }
  return false;
}

bool is_text_only_model_from_settings(const json::value& settings, std::string_view model, bool use_confirmed_list) {
  if (auto d = first_decision(settings, model, [](const json::value& e) { return explicit_text_only(e); })) return *d;
  return use_confirmed_list && is_confirmed_text_only_model(model);
}

ImageInputCapability image_input_capability_from_settings(const json::value& settings, std::string_view model,
                                                          bool use_confirmed_list) {
  if (auto d = first_decision(settings, model, [](const json::value& e) { return explicit_image_support(e); })) {
    return *d ? ImageInputCapability::Supported : ImageInputCapability::Unsupported;
  }
  // The list can only rule images out; a model absent from it stays Undecided, not Supported.
  if (use_confirmed_list && is_confirmed_text_only_model(model)) return ImageInputCapability::Unsupported;
  return ImageInputCapability::Undecided;
}

}  // namespace vevodaz::model_capabilities
