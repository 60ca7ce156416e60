/*
 * Keeps the tray icon's picture in step with whether there are problems: a dot in the lower right
 * corner when there are, the plain base image when there are none. The base comes from the
 * compiled-in PNG, or from the host's window icon if that can't be decoded, and is loaded once per
 * process. ProblemIndicator::update remembers the last state under its mutex and sets an image
 * only when that state changes.
 */
#include "engine/tray/indicator.h"

#include <png.h>

#include <algorithm>
#include <cmath>

#include "engine/core/log.h"

namespace vevodaz::tray {

// The compiled-in base icon (generated from tray_icon.png at configure time).
extern const std::uint8_t kTrayIconPng[];
extern const std::size_t kTrayIconPngSize;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("tray");
  return l;
}

// Decodes PNG bytes to 8-bit RGBA, or gives libpng's message.
std::expected<TrayImage, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    return std::unexpected(std::string(image.message));
  }
  // The format has to be set between the two reads, as both PNG_IMAGE_SIZE and the conversion
  // depend on it. At four bytes a pixel, a 10x10 image needs 400 bytes.
  image.format = PNG_FORMAT_RGBA;
  TrayImage out{.rgba = std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image)), .width = image.width, .height = image.height};
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message(image.message);
    png_image_free(&image);
    return std::unexpected(std::move(message));
  }
  return out;
}

std::uint8_t to_byte(float value) {
  // Clamped before the cast, because converting an out-of-range float to a byte is undefined.
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));  // halves away from zero
}

}  // namespace

// Needs width * height * 4 bytes in `rgba`, which update checks first. All sizes scale with the
// shorter side: at 100x100 the dot's radius is 15, the cleared circle around it 21, and their
// centre (79, 79), so the circle touches the right and bottom edges.
void draw_problem_dot(TrayImage& image, bool template_image) {
  const float w = static_cast<float>(image.width);
  const float h = static_cast<float>(image.height);
  const float m = std::min(w, h);
  const float outer_radius = 0.21f * m;
  const float dot_radius = 0.15f * m;
  const float cx = w - outer_radius;
  const float cy = h - outer_radius;
  const std::uint8_t colour[3] = {static_cast<std::uint8_t>(template_image ? 0 : 247),
                                  static_cast<std::uint8_t>(template_image ? 0 : 99),
                                  static_cast<std::uint8_t>(template_image ? 0 : 12)};
  const auto x_start = static_cast<std::uint32_t>(std::max(w - 2 * outer_radius - 1, 0.0f));
  const auto y_start = static_cast<std::uint32_t>(std::max(h - 2 * outer_radius - 1, 0.0f));
  for (std::uint32_t y = y_start; y < image.height; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - cy;
    for (std::uint32_t x = x_start; x < image.width; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float outer = std::clamp(outer_radius + 0.5f - d, 0.0f, 1.0f);
      if (outer == 0.0f) continue;
      const float inner = std::clamp(dot_radius + 0.5f - d, 0.0f, 1.0f);
      std::uint8_t* px = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      // At 100x100, a pixel 18 from the centre has outer 1 and inner 0, so it turns transparent
      // and separates dot from icon. At 15.25, inner is 0.25 and alpha becomes 64, which softens
      // the dot's edge.
      if (inner > 0.0f) {
        px[0] = colour[0];
        px[1] = colour[1];
        px[2] = colour[2];
        px[3] = to_byte(inner * 255.0f);
      } else {
        px[3] = to_byte(static_cast<float>(px[3]) * (1.0f - outer));
      }
    }
  }
}

std::span<const std::uint8_t> compiled_tray_icon_png() { return {kTrayIconPng, kTrayIconPngSize}; }

std::optional<BaseTrayIcon> load_base_tray_icon(std::span<const std::uint8_t> png, IndicatorHost& host) {
  auto decoded = decode_png(png);
  if (decoded) return BaseTrayIcon{.image = std::move(*decoded), .is_template = true};
  logger()->warn("Failed to load macOS tray icon: {}", decoded.error());
  logger()->warn("Falling back to default window icon for tray");
  auto window_icon = host.default_window_icon();
  if (!window_icon) {
    logger()->warn("Failed to get default window icon for tray");
    return std::nullopt;
  }
  return BaseTrayIcon{.image = std::move(*window_icon), .is_template = false};
}

// The host of the first call supplies any fallback; the result, empty or not, then serves every
// later call.
const std::optional<BaseTrayIcon>& base_tray_icon(IndicatorHost& host) {
  static const std::optional<BaseTrayIcon> icon = load_base_tray_icon(compiled_tray_icon_png(), host);
  return icon;
}

void ProblemIndicator::update(IndicatorHost& host, std::size_t count) {
  const bool problems = count != 0;
  TrayIconHandle* icon = host.tray_icon_by_id(kEngineTrayIconId);
  // Returns before `applied_` is touched, so a missing icon does not use up the change.
  if (icon == nullptr) return;
  std::optional<bool> previous;
  {
    std::lock_guard lock(mutex_);
    // Counts of 0, 2, 3, 0 give no image, the dot, nothing new, then the plain image.
    if (applied_ == problems) return;
    previous = applied_;
    applied_ = problems;
  }
  if (!previous && !problems) return;  // a fresh icon shows no dot already
  const std::optional<BaseTrayIcon>& base = base_icon_(host);
  if (!base) return;
  // A copy, because the base is shared and must stay free of the dot.
  TrayImage image = base->image;
  const std::size_t expected = static_cast<std::size_t>(image.width) * image.height * 4;
  if (problems && image.width > 0 && image.height > 0 && image.rgba.size() == expected) {
    draw_problem_dot(image, base->is_template);
  }
  if (auto set = icon->set_image(image); !set) logger()->warn("[Tray] 更新托盘图标失败: {}", set.error());
  if (base->is_template) {
    if (auto marked = icon->set_icon_as_template(true); !marked) {
      logger()->warn("[Tray] 恢复模板图标标记失败: {}", marked.error());
    }
  }
}

void update_problem_indicator(IndicatorHost& host, std::size_t problems) {
  static ProblemIndicator indicator;
  indicator.update(host, problems);
}

}  // namespace vevodaz::tray
