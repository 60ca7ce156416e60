/*
 * Checks the dot drawing, the choice of base icon and the indicator's flag keeping against a fake
 * desktop that records each lookup, image and template mark. The drawing tests compare pixels as
 * hex strings: a golden text file covers the corner that changes, a direct comparison the rest.
 * The indicator tests build their own `ProblemIndicator` with a base icon function of their
 * choice, so no flag carries over between tests through the process-wide indicator. Failures show
 * only as log records, so those tests open a log capture before the call they check.
 */
#include "engine/tray/indicator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "testing/golden.h"
#include "testing/log_capture.h"

namespace vevodaz::tray {
namespace {

// A desktop with at most one tray icon, recording what is done to it.
class FakeHost final : public IndicatorHost {
 public:
  struct Icon final : TrayIconHandle {
    std::vector<TrayImage> images;
    std::vector<bool> template_marks;
    std::optional<std::string> image_error;
    std::optional<std::string> template_error;
    std::expected<void, std::string> set_image(const TrayImage& image) override {
      // Recorded before the error is returned, so a failed attempt counts too and a retry would
      // show up as a second image.
      images.push_back(image);
      if (image_error) return std::unexpected(*image_error);
      return {};
    }
    std::expected<void, std::string> set_icon_as_template(bool is_template) override {
      template_marks.push_back(is_template);
      if (template_error) return std::unexpected(*template_error);
      return {};
    }
  };

  TrayIconHandle* tray_icon_by_id(std::string_view id) override {
    asked.emplace_back(id);
    return has_icon ? &icon : nullptr;
  }
  std::optional<TrayImage> default_window_icon() override { return window_icon; }

  bool has_icon = true;
  Icon icon;
  std::vector<std::string> asked;
  std::optional<TrayImage> window_icon;
};

// The fake host has no window icon, so a PNG that fails to decode gives no value here instead of
// passing off the fallback as the decoded image. `EXPECT` is used because the `ASSERT` macros need
// a function returning void.
TrayImage decoded_base() {
  FakeHost host;
  auto base = load_base_tray_icon(compiled_tray_icon_png(), host);
  EXPECT_TRUE(base.has_value());
  EXPECT_TRUE(base->is_template);
  return base->image;
}

TrayImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  // Widening `w` first makes the whole product a `size_t`. All four channels get `value`, so 0xff
  // means opaque white.
  return TrayImage{.rgba = std::vector<std::uint8_t>(std::size_t{w} * h * 4, value), .width = w, .height = h};
}

// Points at the red byte: in a 72 wide image (56, 56) starts at (56 * 72 + 56) * 4 = 16352. There
// is no bounds check, and the pointer is good only as long as the image's buffer.
const std::uint8_t* pixel(const TrayImage& image, std::uint32_t x, std::uint32_t y) {
  return &image.rgba[(std::size_t{y} * image.width + x) * 4];
}

std::string rgba(const std::uint8_t* p) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", p[0], p[1], p[2], p[3]); }

// The compiled-in icon is a 72 x 72 RGBA template image.
TEST(TrayIconTest, CompiledIconDecodes) {
  const TrayImage base = decoded_base();
  EXPECT_EQ(base.width, 72u);
  EXPECT_EQ(base.height, 72u);
  EXPECT_EQ(base.rgba.size(), 72u * 72u * 4u);
}

// The dot on the base icon, pixel by pixel: the rows and columns from 40 change, nothing else does.
TEST(TrayIconTest, DotOnTheBaseIconMatchesTheGolden) {
  const TrayImage base = decoded_base();
  TrayImage dotted = base;
  draw_problem_dot(dotted, /*template_image=*/true);
  std::string corner;
  for (std::uint32_t y = 40; y < 72; ++y) {
    for (std::uint32_t x = 40; x < 72; ++x) corner += rgba(pixel(dotted, x, y)) + (x + 1 < 72 ? " " : "\n");
  }
  EXPECT_GOLDEN_TEXT(corner, "testdata/dot_72_template.txt");
  for (std::uint32_t y = 0; y < 72; ++y) {
    for (std::uint32_t x = 0; x < 72; ++x) {
      if (x >= 40 && y >= 40) continue;
      ASSERT_EQ(rgba(pixel(dotted, x, y)), rgba(pixel(base, x, y))) << x << "," << y;
    }
  }
  // The centre (56.88, 56.88) is solid black; the far corner lies outside the outer radius.
  EXPECT_EQ(rgba(pixel(dotted, 56, 56)), "000000ff");
  EXPECT_EQ(rgba(pixel(dotted, 71, 71)), rgba(pixel(base, 71, 71)));
}

TEST(TrayIconTest, DotColourAndRingOnANormalImage) {
  TrayImage image = filled(72, 72, 0xff);
  draw_problem_dot(image, /*template_image=*/false);
  EXPECT_EQ(rgba(pixel(image, 56, 56)), "f7630cff");
  // (71, 56) lies in the ring between the dot (10.8) and the outer radius (15.12): white, nearly clear.
  const std::uint8_t* ring = pixel(image, 71, 56);
  // Cutting the ring lowers alpha only; the colour bytes stay as they were.
  EXPECT_EQ(rgba(ring).substr(0, 6), "ffffff");
  EXPECT_LT(ring[3], 8);
  EXPECT_EQ(rgba(pixel(image, 39, 39)), "ffffffff");
  EXPECT_EQ(rgba(pixel(image, 71, 71)), "ffffffff");
  // A wide image takes its radii from the shorter side and keeps to its own corner.
  TrayImage wide = filled(100, 20, 0xff);
  // The shorter side of 20 gives radii 4.2 and 3.0 around (95.8, 15.8), so the outer circle starts
  // near column 91.6 and the columns below 90 must stay white.
  draw_problem_dot(wide, false);
  for (std::uint32_t y = 0; y < 20; ++y) {
    for (std::uint32_t x = 0; x < 90; ++x) ASSERT_EQ(rgba(pixel(wide, x, y)), "ffffffff") << x << "," << y;
  }
  EXPECT_EQ(rgba(pixel(wide, 95, 15)), "f7630cff");
}

// The base icon the indicator draws on, as the process would load it.
const std::optional<BaseTrayIcon>& test_base(IndicatorHost& host) {
  // Decoded on the first call and shared by the tests; being static, it outlives every indicator
  // that gets the reference. The host matters only if decoding fails.
  static const std::optional<BaseTrayIcon> icon = load_base_tray_icon(compiled_tray_icon_png(), host);
  return icon;
}

TEST(ProblemIndicatorTest, RedrawsOnlyWhenTheFlagChanges) {
  FakeHost host;
  ProblemIndicator indicator(test_base);
  const TrayImage base = decoded_base();
  TrayImage dotted = base;
  draw_problem_dot(dotted, true);

  indicator.update(host, 0);  // first call, no problems: only recorded
  EXPECT_TRUE(host.icon.images.empty());
  indicator.update(host, 3);
  ASSERT_EQ(host.icon.images.size(), 1u);
  EXPECT_TRUE(host.icon.images[0] == dotted);
  EXPECT_EQ(host.icon.template_marks, std::vector<bool>{true});
  indicator.update(host, 2);  // still problems: no redraw
  EXPECT_EQ(host.icon.images.size(), 1u);
  indicator.update(host, 0);
  ASSERT_EQ(host.icon.images.size(), 2u);
  EXPECT_TRUE(host.icon.images[1] == base);
  EXPECT_EQ(host.icon.template_marks, (std::vector<bool>{true, true}));
  // Each update asks for the icon, even the first and third, which draw nothing: the lookup
  // doesn't depend on the flag having changed.
  EXPECT_EQ(host.asked, (std::vector<std::string>{"vevodaz", "vevodaz", "vevodaz", "vevodaz"}));
}

TEST(ProblemIndicatorTest, WithoutTheIconNothingIsRecorded) {
  FakeHost host;
  host.has_icon = false;
  ProblemIndicator indicator(test_base);
  indicator.update(host, 1);
  host.has_icon = true;
  indicator.update(host, 1);  // the flag was never stored, so the dot is drawn now
  EXPECT_EQ(host.icon.images.size(), 1u);
}

TEST(ProblemIndicatorTest, FirstCallWithProblemsDrawsAndMismatchedBuffersAreSetUnchanged) {
  FakeHost host;
  // 10 bytes instead of 72 * 72 * 4 = 20736, so the dot is left out and the image goes to the
  // desktop as it is. Static, so that the lambda below can name it without a capture and return a
  // reference to it.
  static const std::optional<BaseTrayIcon> odd = BaseTrayIcon{.image = {.rgba = std::vector<std::uint8_t>(10, 7),
                                                                        .width = 72, .height = 72},
                                                              .is_template = false};
  // The explicit return type keeps the reference; a deduced one would make the lambda return a
  // copy.
  ProblemIndicator indicator([](IndicatorHost&) -> const std::optional<BaseTrayIcon>& { return odd; });
  indicator.update(host, 1);
  ASSERT_EQ(host.icon.images.size(), 1u);
  EXPECT_TRUE(host.icon.images[0] == odd->image);
  EXPECT_TRUE(host.icon.template_marks.empty());  // not a template image
}

TEST(ProblemIndicatorTest, FailuresAreLoggedAndNotRetried) {
  FakeHost host;
  host.icon.image_error = "no pixbuf";
  host.icon.template_error = "no theme";
  ProblemIndicator indicator(test_base);
  ::vevodaz::testing::LogCapture logs;
  indicator.update(host, 1);
  // The same flag again: it was stored although drawing failed, so nothing is tried or logged a
  // second time.
  indicator.update(host, 1);
  EXPECT_EQ(host.icon.images.size(), 1u);
  EXPECT_EQ(logs.count("tray", spdlog::level::warn, "[Tray] 更新托盘图标失败: no pixbuf"), 1);
  // The mark is still attempted after the image failed, so both warnings appear.
  EXPECT_EQ(logs.count("tray", spdlog::level::warn, "[Tray] 恢复模板图标标记失败: no theme"), 1);
}

TEST(ProblemIndicatorTest, NoBaseIconEndsQuietly) {
  FakeHost host;
  static const std::optional<BaseTrayIcon> none;
  ProblemIndicator indicator([](IndicatorHost&) -> const std::optional<BaseTrayIcon>& { return none; });
  indicator.update(host, 1);
  EXPECT_TRUE(host.icon.images.empty());
}

TEST(TrayIconTest, UndecodableIconFallsBackToTheWindowIcon) {
  // Starts like a PNG file but goes wrong at the fifth byte, so decoding fails.
  const std::vector<std::uint8_t> garbage = {0x89, 'P', 'N', 'G', 0, 1, 2};
  FakeHost host;
  host.window_icon = filled(32, 32, 9);
  ::vevodaz::testing::LogCapture logs;
  auto base = load_base_tray_icon(garbage, host);
  ASSERT_TRUE(base.has_value());
  EXPECT_FALSE(base->is_template);
  EXPECT_TRUE(base->image == *host.window_icon);
  EXPECT_EQ(logs.count("tray", spdlog::level::warn, "Falling back to default window icon for tray"), 1);
  std::size_t load_warnings = 0;
  // Only the prefix is matched, which leaves the error text after it open; each match adds 1.
  for (const auto& r : logs.records()) load_warnings += r.message.starts_with("Failed to load macOS tray icon: ");
  EXPECT_EQ(load_warnings, 1u);

  host.window_icon.reset();
  EXPECT_FALSE(load_base_tray_icon(garbage, host).has_value());
  EXPECT_EQ(logs.count("tray", spdlog::level::warn, "Failed to get default window icon for tray"), 1);
}

}  // namespace
}  // namespace vevodaz::tray
