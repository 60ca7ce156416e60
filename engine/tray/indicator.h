// The problem indicator: a dot in the lower right corner of the engine's tray icon while there are
// problems, the plain icon again once they are gone; and the icon's base image, a 72 x 72 RGBA
// template PNG compiled into the program and decoded once.
//
//   update_problem_indicator(host, status.problems.size());   // redraws only when the flag flips
//
// The icon is asked for by the id "vevodaz" through the desktop (`IndicatorHost`); where there is
// no such icon nothing happens and nothing is recorded. Failures are logged (target "tray"), never
// returned, and not retried: the flag already holds the new state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vevodaz::tray {

// An 8-bit RGBA image, rows top to bottom, 4 bytes per pixel.
struct TrayImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const TrayImage&, const TrayImage&) = default;
};

// The image the dot is drawn on, and whether the desktop tints it as a template.
struct BaseTrayIcon {
  TrayImage image;
  bool is_template = false;
};

// One tray icon of the desktop. Errors come back as the desktop's display text.
class TrayIconHandle {
 public:
  virtual ~TrayIconHandle() = default;
  virtual std::expected<void, std::string> set_image(const TrayImage& image) = 0;
  // Setting an image clears the template mark; this sets it again.
  virtual std::expected<void, std::string> set_icon_as_template(bool is_template) = 0;
};

// What the indicator needs of the desktop: a tray icon by id and the default window icon.
class IndicatorHost {
 public:
  virtual ~IndicatorHost() = default;
  // The tray icon with that id, or null; the pointer is used only during the call.
  virtual TrayIconHandle* tray_icon_by_id(std::string_view id) = 0;
  // A copy of the application's default window icon, if it has one.
  virtual std::optional<TrayImage> default_window_icon() = 0;
};

// The id of the engine's tray icon.
inline constexpr std::string_view kEngineTrayIconId = "vevodaz";

// Draws the dot into `image` in place: outer radius 0.21 and dot radius 0.15 of the shorter side,
// centred one outer radius in from the lower right corner; black on a template image, orange
// (247, 99, 12) otherwise; the ring between the radii is cut transparent. Only the square of about
// twice the outer radius in the corner is touched. The caller checks the buffer holds w x h x 4 bytes.
void draw_problem_dot(TrayImage& image, bool template_image);

// The base icon from these PNG bytes: the decoded image marked as a template; when they do not
// decode, the host's default window icon unmarked (two warnings); when it has none either, none
// (a third warning).
std::optional<BaseTrayIcon> load_base_tray_icon(std::span<const std::uint8_t> png, IndicatorHost& host);

// The compiled-in PNG.
std::span<const std::uint8_t> compiled_tray_icon_png();

// The process's base icon: decided on the first call (from the compiled-in PNG) and kept.
const std::optional<BaseTrayIcon>& base_tray_icon(IndicatorHost& host);

// Keeps the problem flag last applied to the icon, and applies a new one. Thread-safe: its mutex
// is held only to compare and store the flag, never while drawing or calling the desktop.
class ProblemIndicator {
 public:
  using BaseIcon = std::function<const std::optional<BaseTrayIcon>&(IndicatorHost&)>;
  explicit ProblemIndicator(BaseIcon base_icon = &base_tray_icon) : base_icon_(std::move(base_icon)) {}

  // Shows the dot when `problems` > 0 and the plain base image when it is 0, only when that differs
  // from the flag last applied. The first call with no problems only records the flag.
  void update(IndicatorHost& host, std::size_t problems);

 private:
  BaseIcon base_icon_;
  std::mutex mutex_;               // guards applied_
  std::optional<bool> applied_;    // none until an icon was first seen
};

// `ProblemIndicator::update` on the process-wide indicator.
void update_problem_indicator(IndicatorHost& host, std::size_t problems);

}  // namespace vevodaz::tray
