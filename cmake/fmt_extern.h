// Force-included into every C++ file of the build (CMakeLists.txt). fmt's formatting core,
// detail::vformat_to<char> and the integer, float and grouping writers it pulls in, is a template
// that every file calling fmt::format_to or an spdlog logger would otherwise compile again: about
// half the object code of an ordinary engine file under the sanitizers. libfmt already holds that
// instance (its format.cc instantiates it), so this declaration makes every file call the library's.
//
// The signature is fmt 9's (Debian 12's libfmt-dev 9.1), and the symbol is g++'s: clang mangles the
// dependent parameter type differently, so the clang (fuzz) build compiles its own copy. Another
// fmt major version or compiler leaves the declaration out and only costs build time.
#pragma once

#include <fmt/core.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY) && \
    defined(__GNUC__) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                      locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
