/*
 * Turns a message number and its values into a localized error. The constant table holds one row
 * per number, and a row is found by using the number as an index, so the order of the rows is part
 * of the contract and is checked while compiling. Both forms of `localized` end in the one that
 * takes a list per language, which looks up the row, fills the Chinese and the English pattern
 * separately and hands both to AppError with the row's key. Nothing here changes after start-up,
 * so calls need no particular order.
 */
#include "engine/tools/copilot_config/messages.h"

#include <array>
#include <string>

namespace vevodaz::copilot_config {
namespace {

// Shared by the document checks, so this key alone does not tell which check failed; the text
// does.
constexpr std::string_view kInvalid = "copilot.providers.invalid";

// A new text needs its enumerator and its row at the same position. The number of "{}" marks in a
// row has to match the values its callers pass, and where the two languages name the values in a
// different order, as in DuplicateModel, the callers pass two lists. Keys may repeat: InvalidUtf8
// and InvalidJson share one.
constexpr std::array kRows{
    TextRow{Text::ConfigMissing, "copilot.config.missing", "GitHub Copilot CLI 配置文件不存在",
            "GitHub Copilot CLI configuration file is missing"},
    TextRow{Text::InvalidUtf8, "copilot.providers.invalid_json", "{} 不是有效的 UTF-8：{}", "{} is not valid UTF-8: {}"},
    TextRow{Text::InvalidJson, "copilot.providers.invalid_json", "{} 不是有效的 JSON：{}", "{} is not valid JSON: {}"},
    TextRow{Text::InvalidShape, "copilot.providers.invalid_shape", "{} 必须是对象，providers 和 models 必须是数组",
            "{} must be an object whose providers and models are arrays"},
    TextRow{Text::ModelsNotArray, "copilot.validation.models_not_array", "自带模型的 models 必须是数组",
            "The bring-your-own-model models must be an array"},
    TextRow{Text::ModelNotObject, "copilot.validation.model_not_object", "每个模型都必须是对象",
            "Each model must be an object"},
    TextRow{Text::ProviderExists, "copilot.provider.exists", "GitHub Copilot CLI 的 providers.json 里已经有「{}」",
            "GitHub Copilot CLI providers.json already has \"{}\""},
    TextRow{Text::Changed, "copilot.providers.changed", "{} 刚被其他程序（可能是 Copilot）改过，请重试",
            "{} was just changed by another program (possibly Copilot). Please try again"},
    TextRow{Text::NotObject, "copilot.validation.not_object", "GitHub Copilot CLI 配置必须是 JSON 对象",
            "GitHub Copilot CLI configuration must be a JSON object"},
    TextRow{Text::InvalidReasoningEffort, "copilot.validation.invalid_reasoning_effort", "推理强度只能是 {}",
            "Reasoning effort must be one of {}"},
    TextRow{Text::EnvNotObject, "copilot.validation.env_not_object", "GitHub Copilot CLI 的 env 必须是对象",
            "GitHub Copilot CLI env must be an object"},
    TextRow{Text::EnvControlChars, "copilot.validation.env_multiline", "GitHub Copilot CLI 环境变量 {} 不能包含控制字符",
            "GitHub Copilot CLI environment variable {} must not contain control characters"},
    TextRow{Text::EnvNotString, "copilot.validation.env_not_string", "GitHub Copilot CLI 环境变量 {} 必须是字符串",
            "GitHub Copilot CLI environment variable {} must be a string"},
    TextRow{Text::InvalidProviderId, "copilot.validation.invalid_provider_id",
            "供应商 ID「{}」不可用：不能为空，不能含 / 、空白或控制字符，最多 {} 个字符",
            "Provider ID \"{}\" is invalid: it must be non-empty, without /, whitespace or control characters, and at "
            "most {} characters"},
    TextRow{Text::ProviderNotObject, "copilot.validation.provider_not_object", "自带模型的 provider 必须是对象",
            "The bring-your-own-model provider must be an object"},
    TextRow{Text::InvalidBaseUrl, "copilot.validation.invalid_base_url", "接口地址不是有效的 http(s) 地址: {}",
            "The endpoint is not a valid http(s) URL: {}"},
    TextRow{Text::MissingModel, "copilot.validation.missing_model", "自带模型至少要有一个模型",
            "Bring-your-own-model providers need at least one model"},
    TextRow{Text::ControlChars, "copilot.validation.control_chars", "{} 不能包含换行等控制字符",
            "{} must not contain control characters such as line breaks"},
    TextRow{Text::DocumentNotObject, kInvalid, "providers.json 必须是 JSON 对象", "providers.json must be a JSON object"},
    TextRow{Text::ProvidersNotArray, kInvalid, "providers.json 的 providers 必须是数组",
            "providers in providers.json must be an array"},
    TextRow{Text::DocumentModelsNotArray, kInvalid, "providers.json 的 models 必须是数组",
            "models in providers.json must be an array"},
    TextRow{Text::MustBeObject, kInvalid, "{} 必须是对象", "{} must be an object"},
    TextRow{Text::MissingName, kInvalid, "{} 缺少 name", "{} is missing name"},
    TextRow{Text::NameWithSlash, kInvalid, "{} 的名字不能含 /", "The name of {} must not contain /"},
    TextRow{Text::DuplicateCard, kInvalid, "{} 重名", "Duplicate {}"},
    TextRow{Text::WebsocketsNeedResponses, kInvalid, "{} 用 websockets 时 wireApi 必须是 responses",
            "{} uses websockets, which needs wireApi \"responses\""},
    TextRow{Text::MissingBaseUrl, kInvalid, "{} 缺少 baseUrl", "{} is missing baseUrl"},
    TextRow{Text::MissingId, kInvalid, "{} 缺少 id", "{} is missing id"},
    TextRow{Text::MissingProvider, kInvalid, "模型「{}」缺少 provider", "Model \"{}\" is missing provider"},
    TextRow{Text::UnknownProvider, kInvalid, "模型「{}」引用了不存在的供应商「{}」",
            "Model \"{}\" refers to a provider that does not exist: \"{}\""},
    TextRow{Text::DuplicateModel, kInvalid, "供应商「{}」下的模型「{}」重复", "Duplicate model \"{}\" under provider \"{}\""},
    TextRow{Text::OutputNotBelowContext, kInvalid, "{} 的最大输出必须小于上下文窗口，才能为输入留出空间",
            "maxOutputTokens of {} must be smaller than maxContextWindowTokens to leave room for input"},
    TextRow{Text::NotOneOf, kInvalid, "{} 的 {} 只能是 {}", "{} of {} must be one of {}"},
    TextRow{Text::WrongKind, kInvalid, "{} 的 {} 必须是{}", "{} of {} must be {}"},
    TextRow{Text::UnknownKey, kInvalid, "{} 有 Copilot 不认的字段「{}」（会导致 Copilot 无法启动）",
            "{} has a field Copilot does not accept: \"{}\" (Copilot would fail to start)"},
    TextRow{Text::SystemMessageMode, kInvalid, "{}.mode 必须是 append、replace 或 customize",
            "{}.mode must be append, replace, or customize"},
    TextRow{Text::ReplaceNeedsContent, kInvalid, "{}.content 在 replace 模式下必须是字符串",
            "{}.content must be a string in replace mode"},
    TextRow{Text::SectionsNotObject, kInvalid, "{}.sections 必须是对象", "{}.sections must be an object"},
    TextRow{Text::MissingAction, kInvalid, "{} 缺少 action", "{} is missing action"},
    TextRow{Text::DefaultCannotRemove, "copilot.provider.default_cannot_remove",
            "「{}」是 GitHub Copilot CLI 当前的默认模型，先在 Copilot 里用 /model 换一个再移除",
            "\"{}\" is GitHub Copilot CLI's current default model. Select another model with /model in Copilot "
            "before removing it"},
    TextRow{Text::DefaultModelCannotDrop, "copilot.provider.default_model_cannot_drop",
            "「{}/{}」是 GitHub Copilot CLI 当前的默认模型，不能从这张卡里去掉；先在 Copilot 里用 /model 换一个再改",
            "\"{}/{}\" is GitHub Copilot CLI's current default model and cannot be dropped from this card. Select "
            "another model with /model in Copilot first"},
};

// Compares each row's number with its index. If the rows of InvalidUtf8 (1) and InvalidJson (2)
// were swapped, index 1 would hold 2 and the build would stop.
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<std::size_t>(kRows[i].text) != i) return false;
  }
  return true;
}
// Without this, a misplaced row would make `row_of` return another message's text.
static_assert(rows_in_enum_order(), "the table lists every text once, in the order of Text");
// The order check looks only at rows that exist, so it would accept a table whose last rows are
// missing; the size closes that gap. It counts up to DefaultModelCannotDrop, so an enumerator
// added after that one has to be named here in its place.
static_assert(kRows.size() == static_cast<std::size_t>(Text::DefaultModelCannotDrop) + 1);

// `pattern` with each "{}" replaced by the next value; marks beyond the values stay as written.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  // The 32 extra bytes only save reallocations; longer values still fit, since the string grows.
  out.reserve(pattern.size() + 32);
  const std::string_view* next = values.begin();
  std::size_t from = 0;
  while (true) {
    const std::size_t mark = pattern.find("{}", from);
    // Ends when either side runs out. Values beyond the last mark are ignored, and marks beyond
    // the last value are left for the final append.
    if (mark == std::string_view::npos || next == values.end()) break;
    out.append(pattern.substr(from, mark - from));
    out.append(*next++);
    // The search goes on behind the mark in the pattern and never looks at `out`, so a value that
    // contains "{}" is kept as it is. For "{} is missing id" with "models[0]", the mark is at 0,
    // the value is appended, `from` becomes 2 and the rest follows below.
    from = mark + 2;
  }
  // Adds what follows the last replaced mark, or the whole pattern when nothing was replaced.
  out.append(pattern.substr(from));
  return out;
}

}  // namespace

// The span points at a constant with static lifetime, so callers may keep it.
std::span<const TextRow> text_table() { return kRows; }

// The static checks above make the number a valid index for each declared enumerator. The index
// itself is not checked, so a Text must not be made by casting some other number.
const TextRow& row_of(Text text) { return kRows[static_cast<std::size_t>(text)]; }

AppError localized(Text text, std::initializer_list<std::string_view> values) {
  // Three arguments select the overload below, which does the work. With the default empty list
  // the patterns go out unchanged.
  return localized(text, values, values);
}

// For NotOneOf the Chinese list is label, key, allowed values, and the English one is key, label,
// allowed values. The views are read only during the call that fills the patterns, so temporary
// strings in the caller's argument list live long enough.
AppError localized(Text text, std::initializer_list<std::string_view> zh_values,
                   std::initializer_list<std::string_view> en_values) {
  const TextRow& row = row_of(text);
  return AppError::localized(row.key, fill(row.zh, zh_values), fill(row.en, en_values));
}

}  // namespace vevodaz::copilot_config
