#include "engine/tools/usage_credentials.h"

#include <mutex>

#include "engine/core/provider.h"
#include "engine/tools/copilot_config/legacy.h"
#include "engine/tools/grok_config/model.h"
#include "engine/tools/omp_config/usage_key.h"
#include "engine/tools/pi_config.h"

namespace vevodaz::tools {

void install_usage_credential_readers() {
  static std::once_flag once;
  std::call_once(once, [] {
    provider::register_usage_credential_reader(AppType::Pi, &pi_config::usage_credentials);
    provider::register_usage_credential_reader(AppType::Copilot, &copilot_config::usage_credentials);
    provider::register_usage_credential_reader(AppType::Omp, &omp_config::usage_credentials);
    provider::register_usage_credential_reader(AppType::GrokBuild, &grok_config::usage_credentials);
  });
}

}  // namespace vevodaz::tools
