// What the privacy filter finds, and the labels that stand in for it in a redacted request.
//
//   const RedactionLabels& labels = RedactionLabels::for_language("zh");
//   labels.of(FindingKind::Phone);   // "[电话]"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vevodaz::proxy::privacy_filter {

// In label order.
enum class FindingKind : std::uint8_t { Email, Phone, IdCard, BankCard, Ip, Credential };

// One detected span of a text: bytes [start, end), on character boundaries.
struct Finding {
  std::size_t start = 0;
  std::size_t end = 0;
  FindingKind kind = FindingKind::Credential;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// Six label texts, one per FindingKind in order.
struct RedactionLabels {
  std::array<std::string_view, 6> texts;

  std::string_view of(FindingKind kind) const { return texts[static_cast<std::size_t>(kind)]; }

  // The set of an interface language code as the tray reports it: exactly "zh-TW", "zh", "ja" or
  // "tr" select their own set; every other code (zh-CN, "ko", "", ...) the English one.
  static const RedactionLabels& for_language(std::string_view code);
};

}  // namespace vevodaz::proxy::privacy_filter
