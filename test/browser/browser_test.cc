// The launcher of the browser tests: each test file (test/browser/*.browser.mjs) runs under
// `node --test`, one after another, inside this program's own network namespace (the
// harness in test/netns), where the real agent may build its bridge and NAT rules and every
// program listens on a loopback of its own.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> TestFiles() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(TARNO_BROWSER_TEST_DIR)) {
    if (e.path().string().ends_with(".browser.mjs")) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class Browser : public ::testing::TestWithParam<std::string> {};

TEST_P(Browser, FileRunsGreen) {
  ::setenv("TARNO_SOURCE_DIR", TARNO_SOURCE_DIR, 1);
  Process node({TARNO_NODE, "--test", "--test-reporter=spec", GetParam()});
  auto code = node.Wait(600s);
  std::printf("%s%s", node.Stdout().c_str(), node.Stderr().c_str());
  ASSERT_TRUE(code.has_value()) << "node --test did not end in time";
  EXPECT_EQ(*code, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Browser, ::testing::ValuesIn(TestFiles()),
                         [](const auto& info) {
                           std::string name = fs::path(info.param).filename().string();
                           name = name.substr(0, name.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tarno::e2e
