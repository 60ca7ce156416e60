#include "engine/platform/platform_proxy.h"

namespace vevodaz::platform {
namespace {

// Linux keeps its proxy settings in the environment, which the HTTP clients read themselves.
class EnvironmentOnlySource final : public PlatformProxySource {
 public:
  std::optional<PlatformProxyEntries> current() const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<const PlatformProxySource> PlatformProxySource::system() {
  static const auto source = std::make_shared<const EnvironmentOnlySource>();
  return source;
}

}  // namespace vevodaz::platform
