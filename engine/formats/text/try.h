// The engine's pair of propagation macros for `std::expected`, whatever its error type. They live
// in the lowest module so that every module, the formats included, uses the same two.
//
//   VZ_TRY(auto text, read_text(path));        // returns the error, or binds the value
//   VZ_TRY_VOID(write_text_file(path, text));  // returns the error of a std::expected<void, E>
//
// The error is returned as it is: a function returning another error type maps it explicitly.
#pragma once

#include <expected>
#include <utility>

#define VZ_CONCAT_INNER(a, b) a##b
#define VZ_CONCAT(a, b) VZ_CONCAT_INNER(a, b)

// VZ_TRY(decl, expr): evaluates expr (a std::expected); returns its error from the enclosing
// function, or binds its value to decl.
#define VZ_TRY(decl, expr) VZ_TRY_IMPL(VZ_CONCAT(vz_try_, __COUNTER__), decl, expr)
#define VZ_TRY_IMPL(tmp, decl, expr)                    \
  auto tmp = (expr);                                    \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// VZ_TRY_VOID(expr): evaluates expr (a std::expected of any value); returns its error if any.
#define VZ_TRY_VOID(expr)                                          \
  do {                                                             \
    auto vz_try_void_ = (expr);                                    \
    if (!vz_try_void_) return std::unexpected(std::move(vz_try_void_).error()); \
  } while (0)
