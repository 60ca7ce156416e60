#include "desktop/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>

namespace vevodaz::desktop {

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& app_icon_rgba() {
  // A rounded square in the product's teal with a white "V".
  static const auto kPixels = [] {
    std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        auto* p = &px[(y * kIconSize + x) * 4];
        double cx = std::max(0.0, std::max(5.5 - x, x - 25.5));
        double cy = std::max(0.0, std::max(5.5 - y, y - 25.5));
        bool inside = cx * cx + cy * cy <= 36.0;
        if (!inside) continue;
        double t = static_cast<double>(y) / kIconSize;
        p[0] = static_cast<std::uint8_t>(16 + 20 * t);
        p[1] = static_cast<std::uint8_t>(150 - 40 * t);
        p[2] = static_cast<std::uint8_t>(140 + 30 * t);
        p[3] = 255;
        // The two strokes of the "V": from (8,8) and (24,8) down to (16,25).
        double d1 = std::abs((x - 8.0) * 17.0 - (y - 8.0) * 8.0) / std::hypot(17.0, 8.0);
        double d2 = std::abs((x - 24.0) * 17.0 + (y - 8.0) * 8.0) / std::hypot(17.0, 8.0);
        if (y >= 7 && y <= 26 && (d1 < 1.8 || d2 < 1.8)) p[0] = p[1] = p[2] = 255;
      }
    }
    return px;
  }();
  return kPixels;
}

std::string app_icon_png() {
  const auto& px = app_icon_rgba();
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(px.data(), GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize,
                                           kIconSize * 4, nullptr, nullptr);
  if (!pb) return {};
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean ok = gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(pb);
  std::string out = ok && buffer ? std::string(buffer, size) : std::string();
  g_free(buffer);
  return out;
}

}  // namespace vevodaz::desktop
