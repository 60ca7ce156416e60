// The engine tray: the problem dot drawn into a copy of the 72 x 72 base icon, as the indicator
// does on every change of the problem flag (target: 20 µs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include "engine/tray/indicator.h"

namespace {

using vevodaz::tray::IndicatorHost;
using vevodaz::tray::TrayIconHandle;
using vevodaz::tray::TrayImage;

class NoDesktop final : public IndicatorHost {
 public:
  TrayIconHandle* tray_icon_by_id(std::string_view) override { return nullptr; }
  std::optional<TrayImage> default_window_icon() override { return std::nullopt; }
};

void BM_ProblemDot72(benchmark::State& state) {
  NoDesktop host;
  const auto& base = vevodaz::tray::base_tray_icon(host);
  if (!base || base->image.width != 72 || base->image.height != 72) std::abort();
  for (auto _ : state) {
    TrayImage image = base->image;
    vevodaz::tray::draw_problem_dot(image, base->is_template);
    benchmark::DoNotOptimize(image.rgba.data());
  }
}
BENCHMARK(BM_ProblemDot72);

}  // namespace
