// Coding plans: which vendor subscription a provider's base URL belongs to, so the importer can
// give the provider the vendor's usage query; and the digest the Pi models document is revised by.
//
//   auto plan = services::coding_plan::detect_provider("https://api.kimi.com/coding/v1");
//   plan == CodingPlan::kKimi;                        // the importer writes "kimi"
//   services::coding_plan::identifier(*plan);        // "kimi"
//   services::coding_plan::volc_sha256_hex("abc");   // "ba7816bf..." (64 lower-case hex digits)
//
// The vendors' service hosts are one table (kCodingPlanHosts); a host matches a listed name when
// it equals it or is a sub-host of it. Pure functions: no file, no network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vevodaz::services::coding_plan {

// The ten services, in their fixed numbering.
enum class CodingPlan : std::uint8_t {
  kKimi = 0,
  kZhipu = 1,       // first Zhipu host group
  kZhipuIntl = 2,   // second Zhipu host group
  kMiniMax = 3,     // first two MiniMax hosts
  kMiniMaxAlt = 4,  // third MiniMax host
  kZenMux = 5,
  kVolcengine = 6,
  kOpenCodeGo = 7,
  kCommandCode = 8,
  kOllamaCloud = 9,
};

// The service hosts, one list per row of the numbering (names, not URLs).
struct CodingPlanHosts {
  std::span<const std::string_view> kimi;
  std::span<const std::string_view> zhipu;
  std::span<const std::string_view> zhipu_intl;
  std::span<const std::string_view> minimax;
  std::span<const std::string_view> minimax_alt;
  std::span<const std::string_view> zenmux;
  std::span<const std::string_view> volcengine;
  std::span<const std::string_view> opencode;
  std::span<const std::string_view> command_code;
  std::span<const std::string_view> ollama;
};
extern const CodingPlanHosts kCodingPlanHosts;

// The service a base URL belongs to, from its host and, for Kimi ("/coding"), OpenCode
// ("/zen/go", "/inference/go"), Command Code ("/provider") and Volcengine ("/api/plan",
// "/api/coding"), the start of its lower-cased path; none for any other URL. Surrounding white
// space and letter case do not matter. Never fails.
std::optional<CodingPlan> detect_provider(std::string_view base_url);

// The vendor text the importer records: "kimi", "zhipu", "minimax", "zenmux", "volcengine",
// "opencode_go", "command_code", "ollama_cloud" (both Zhipu and both MiniMax rows give one text).
std::string_view identifier(CodingPlan plan);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string volc_sha256_hex(std::string_view data);

}  // namespace vevodaz::services::coding_plan
