// The application's default window icon: 32 x 32 pixels of raw RGBA (4,096 bytes), kept in the
// executable. The tray icon is a copy of it.
//
//   const auto& px = app_icon_rgba();   // row-major, 4 bytes per pixel
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vevodaz::desktop {

inline constexpr int kIconSize = 32;

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& app_icon_rgba();

// The icon as PNG bytes (for the tray, which takes its image from the icon theme); empty on failure.
std::string app_icon_png();

}  // namespace vevodaz::desktop
