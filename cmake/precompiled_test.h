// The test programs' header image: the libraries' (cmake/precompiled.h) and GoogleTest.
#pragma once

#include "cmake/precompiled.h"

#include <gtest/gtest.h>
