#include "engine/proxy/forwarder/adapter.h"

namespace vevodaz::proxy::forwarder {

std::optional<AdapterFamily> adapter_family_for(AppType app) {
  switch (app) {
    case AppType::Claude:
    case AppType::ClaudeDesktop:
      return AdapterFamily::Claude;
    case AppType::Codex:
    case AppType::GrokBuild:
    case AppType::OpenCode:
    case AppType::OpenClaw:
    case AppType::Hermes:
      return AdapterFamily::Codex;
    case AppType::Gemini:
      return AdapterFamily::Gemini;
    default:
      return std::nullopt;
  }
}

std::string_view adapter_family_name(AdapterFamily family) {
  switch (family) {
    case AdapterFamily::Claude:
      return "Claude";
    case AdapterFamily::Codex:
      return "Codex";
    case AdapterFamily::Gemini:
      return "Gemini";
  }
  return "";
}

}  // namespace vevodaz::proxy::forwarder
