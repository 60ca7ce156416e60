/*
 * Checks the exact display text of every AppError variant, the treatment of paths that are not
 * valid UTF-8, and the passing of errors through the VZ_TRY macro. The macro returns from the
 * function it stands in, so small helpers returning Result give it a place to do so.
 */
#include "engine/core/error.h"

#include <gtest/gtest.h>

namespace vevodaz {
namespace {

TEST(AppErrorTest, DisplayTexts) {
  using formats::json::JsonError;
  struct Case {
    AppError error;
    std::string display;
  };
  const std::vector<Case> cases = {
      {AppError::config("x"), "配置错误: x"},
      {AppError::invalid_input("x"), "无效输入: x"},
      {AppError::concurrency("x"), "并发冲突: x"},
      {AppError::io("/tmp/a b", IoError::from_errno(ENOENT)), "IO 错误: /tmp/a b: No such file or directory"},
      {AppError::io_context("原子替换失败: a -> b", IoError::from_errno(EACCES)),
       "原子替换失败: a -> b: Permission denied"},
      {AppError::json("/x.json", JsonError{"trailing comma", 1, 8}),
       "JSON 解析错误: /x.json: trailing comma at line 1 column 8"},
      {AppError::json_serialize(JsonError{"number out of range"}), "JSON 序列化失败: number out of range"},
      {AppError::toml("/c.toml", TomlError{"bad key"}), "TOML 解析错误: /c.toml: bad key"},
      {AppError::lock("x"), "锁获取失败: x"},
      {AppError::mcp_validation("x"), "MCP 校验失败: x"},
      {AppError::message("plain"), "plain"},
      {AppError::http(404, "not found"), "HTTP 404: not found"},
      {AppError::localized("a.b", "中文", "English"), "中文 (English)"},
      {AppError::localized("a.b", "中文", ""), "中文 ()"},
      {AppError::database("locked"), "数据库错误: locked"},
      {AppError::OmoConfigNotFound{}, "OMO 配置文件不存在"},
      {AppError::AllProvidersCircuitOpen{}, "所有供应商已熔断，无可用渠道"},
      {AppError::NoProvidersConfigured{}, "未配置供应商"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
}

TEST(AppErrorTest, LocalizedKeepsKeyOutOfDisplay) {
  auto e = AppError::localized("unsupported_app", "不支持", "Unsupported");
  EXPECT_EQ(e.key(), "unsupported_app");
  EXPECT_EQ(AppError::config("x").key(), "");
}

TEST(AppErrorTest, PathDisplayReplacesInvalidUtf8) {
  // The literal is split because "a" is a hexadecimal digit and would otherwise be read as part of
  // the \xff escape.
  auto e = AppError::io(std::filesystem::path("/tmp/\xff" "a"), IoError::from_errno(ENOENT));
  EXPECT_EQ(e.to_string(), "IO 错误: /tmp/\xEF\xBF\xBD" "a: No such file or directory");
  // A cut-off sequence is one replacement, as a lossy conversion shows it.
  EXPECT_EQ(path_display(std::filesystem::path("/x/\xE5\xAF.json")), "/x/\xEF\xBF\xBD.json");
}

// Fails on odd input, negative included, since the remainder is then nonzero.
Result<int> half(int x) {
  if (x % 2) return std::unexpected(AppError::invalid_input("odd"));
  return x / 2;
}

// Can fail at either step: 6 gives 3 first, and the second call refuses it.
Result<int> quarter(int x) {
  VZ_TRY(int h, half(x));
  VZ_TRY(int q, half(h));
  return q;
}

TEST(AppErrorTest, TryMacrosPropagate) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().to_string(), "无效输入: odd");
}

}  // namespace
}  // namespace vevodaz

namespace vevodaz {
namespace {

Result<int> sum_of_halves(int a, int b) {
  // Invocations spanning several lines and several on one line must each get their own temporary.
  VZ_TRY(int x,
         half(a));
  // Sharing a line is the point here: temporaries named by line number alone would clash.
  VZ_TRY(int y, half(b)); VZ_TRY(int z, half(a + b));
  return x + y + z;
}

// Halves of 2, 4 and their sum 6 are 1, 2 and 3, which add up to 6.
TEST(AppErrorTest, TryMacroSpansLines) { EXPECT_EQ(sum_of_halves(2, 4).value(), 6); }

}  // namespace
}  // namespace vevodaz
