#include "internal/server/syncsvc/tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarno::server::syncsvc {
namespace {

// A store stand-in that records each write and answers with a recorded address (the
// store keeps its own address and answers "" for an unusable one).
struct FakeStatusStore {
  std::vector<std::string> writes;
  bool fail = false;
  base::Result<std::string> Write(std::string_view status, std::string_view err,
                                  std::string_view ip) {
    if (fail) return base::Fail("database is locked");
    writes.push_back(std::string(status) + "|" + std::string(err) + "|" + std::string(ip));
    if (ip == "127.0.0.1") return std::string();
    return std::string(ip);
  }
};

TEST(StatusTracker, WritesOnlyChangedOutcomes) {
  struct Step {
    std::string status, err, ip;
    bool writes;
  };
  const std::vector<Step> steps = {
      {"ready", "", "10.0.0.5", true},
      {"ready", "", "10.0.0.5", false},
      {"ready", "", "10.0.0.5", false},
      {"ready", "", "", false},         // no address: nothing new
      {"ready", "", "10.0.0.6", true},  // a new address
      {"failed", "boom", "", true},
      {"failed", "boom", "10.0.0.6", false},  // the remembered address carried over
      {"failed", "again", "", true},
      // An unusable address is recorded as none, so memory never holds it: every repeat
      // writes again.
      {"failed", "again", "127.0.0.1", true},
      {"failed", "again", "127.0.0.1", true},
  };
  StatusTracker t;
  FakeStatusStore st;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    size_t before = st.writes.size();
    auto r = t.WriteThrough("vm1", s.status, s.err, s.ip,
                            [&] { return st.Write(s.status, s.err, s.ip); });
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(st.writes.size() - before, s.writes ? 1u : 0u) << "step " << i;
  }
}

TEST(StatusTracker, FailedWriteIsRetriedAndForgetStartsOver) {
  StatusTracker t;
  FakeStatusStore st;
  auto write = [&] { return st.Write("ready", "", "10.0.0.5"); };
  st.fail = true;
  EXPECT_FALSE(t.WriteThrough("vm1", "ready", "", "10.0.0.5", write));
  st.fail = false;
  ASSERT_TRUE(t.WriteThrough("vm1", "ready", "", "10.0.0.5", write));
  ASSERT_TRUE(t.WriteThrough("vm1", "ready", "", "10.0.0.5", write));
  EXPECT_EQ(st.writes.size(), 1u);
  t.Forget("vm1");
  ASSERT_TRUE(t.WriteThrough("vm1", "ready", "", "10.0.0.5", write));
  EXPECT_EQ(st.writes.size(), 2u);
  // Another VM has its own memory.
  ASSERT_TRUE(t.WriteThrough("vm2", "ready", "", "10.0.0.5", write));
  EXPECT_EQ(st.writes.size(), 3u);
}

TEST(NetTracker, SkipsRepeatsRetriesFailuresForgets) {
  NetTracker t;
  int writes = 0;
  bool fail = false;
  auto write = [&]() -> base::Status {
    if (fail) return base::Fail("no");
    ++writes;
    return {};
  };
  ASSERT_TRUE(t.WriteThrough("h1", "10.1.0.0/24", write));
  ASSERT_TRUE(t.WriteThrough("h1", "10.1.0.0/24", write));
  EXPECT_EQ(writes, 1);
  fail = true;
  EXPECT_FALSE(t.WriteThrough("h1", "10.2.0.0/24", write));
  fail = false;
  ASSERT_TRUE(t.WriteThrough("h1", "10.2.0.0/24", write));  // the failure was not remembered
  EXPECT_EQ(writes, 2);
  t.Forget("h1");
  ASSERT_TRUE(t.WriteThrough("h1", "10.2.0.0/24", write));
  EXPECT_EQ(writes, 3);
}

}  // namespace
}  // namespace tarno::server::syncsvc
