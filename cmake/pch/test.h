// The precompiled headers of test code: the common set and GoogleTest.
#pragma once

#include "cmake/pch/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
