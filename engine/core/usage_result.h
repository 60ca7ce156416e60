// What a provider's usage script reports: whether it ran, and one entry per figure it found
// (a plan's quota window, a balance, an amount used). The usage cache keeps these per tool and
// provider; the tray turns them into quota lines.
//
//   UsageResult r{.success = true, .data = std::vector<UsageData>{
//       {.total = 100.0, .used = 20.0, .plan_name = "five_hour", .extra = "2026-03-01T10:00:00Z"}}};
//
// Plain data with no dependencies beyond the standard library.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vevodaz {

// One figure of a usage script's result.
struct UsageData {
  std::optional<double> total{};
  std::optional<double> used{};
  std::optional<double> remaining{};
  // The plan or window the figure belongs to ("five_hour", "seven_day", "monthly", ...).
  std::optional<std::string> plan_name{};
  // Reset information: an RFC 3339 time, or a JSON object whose "resetsAt" holds one.
  std::optional<std::string> extra{};
  std::optional<std::string> unit{};  // "USD", "requests", ...
  bool is_valid = true;             // false: the plan has expired
  friend bool operator==(const UsageData&, const UsageData&) = default;
};

// The result of one run of a provider's usage script.
struct UsageResult {
  bool success = false;
  std::optional<std::string> error{};  // why it failed; never shown in the tray
  std::optional<std::vector<UsageData>> data{};
  friend bool operator==(const UsageResult&, const UsageResult&) = default;
};

}  // namespace vevodaz
