// The headers nearly every file of the build parses, compiled once into a header image (see
// cmake/pch.cmake). Only library headers that never change under us belong here: a project header
// in this list would rebuild every file whenever it changed.
#pragma once

#include "cmake/fmt_extern.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>
