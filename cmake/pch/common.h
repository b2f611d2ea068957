// Headers most sources of the tree include, precompiled once per build tree (see
// cmake/Precompile.cmake). Only standard and third-party headers belong here: a change here
// rebuilds everything. A header only some sources include costs the others its share of
// loading the precompiled file (nlohmann/json, in a fifth of the sources, would cost more
// than it saves).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
