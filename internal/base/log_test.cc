/*
 * Checks the logger from outside: records go in through its level methods, a sink gathers the
 * finished lines, and each line is compared as a whole string, time stamp included. Stamps are
 * predictable because the loggers that record here run on a FakeClock started at kLogTime. The
 * table tests build a new Captured for every case, so no case sees another's lines. The
 * concurrency and default-logger tests build their own Logger instead, since they need a special
 * sink or a process-wide installation. The last test changes global state and therefore installs a
 * fresh logger before it returns.
 */
#include "internal/base/log.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/timefmt.h"

namespace tarno::base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 2026-12-17T08:01:02.123Z
const TimePoint kLogTime =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + 8h + 1min + 2s + 123ms;

// Puts the stamp of kLogTime in front of `rest`, so it fits only records written before the test
// advances its clock.
std::string At(std::string_view rest) { return "2026-12-17T08:01:02.123Z " + std::string(rest); }

// A logger whose records are collected in `lines`.
struct Captured {
  // The clock and `lines` come before the logger because its initialiser uses both, and members
  // are destroyed in reverse order. The sink captures `this`, so a Captured has to stay where it
  // was built.
  FakeClock clock{kLogTime};
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view l) { lines.emplace_back(l); }, Level::Debug, clock};
};

TEST(LogTest, WritesOneRecordPerLine) {
  // The lambdas run only in the loop below, so whatever they capture by reference must live as
  // long as the table.
  const Error not_found = Error::Sentinel("not found");
  const std::string path = "/var/lib/tarno x";
  struct Case {
    std::function<void(Logger&)> log;
    std::string_view want;
  };
  // Each expected line is spelled out in full, so spacing, field order and quoting are all pinned.
  // Hours are the largest unit of a duration: 2160h stays 2160h0m0s and is not turned into days. A
  // backslash alone does not cause quoting, so it is written single in a bare value and would be
  // doubled only inside quotes.
  const Case cases[] = {
      {[](Logger& l) { l.Info("server started"); },
       "2026-12-17T08:01:02.123Z INFO server started"},
      {[](Logger& l) { l.Info("audit pruned", {{"rows", 12}, {"retention", 2160h}}); },
       "2026-12-17T08:01:02.123Z INFO audit pruned rows=12 retention=2160h0m0s"},
      {[&](Logger& l) { l.Warn("audit prune failed", {{"err", Error::Wrap("prune", not_found)}}); },
       R"(2026-12-17T08:01:02.123Z WARN audit prune failed err="prune: not found")"},
      {[&](Logger& l) { l.Error("open failed", {{"path", path}, {"empty", ""}, {"kv", "a=b"}}); },
       R"(2026-12-17T08:01:02.123Z ERROR open failed path="/var/lib/tarno x" empty="" kv="a=b")"},
      {[](Logger& l) {
         // UINT64_MAX next to -3 shows that signedness survives: passed through a signed 64-bit
         // integer, the large value would print as -1.
         l.Debug("values", {{"ok", true}, {"ratio", 0.5}, {"n", -3}, {"big", UINT64_MAX},
                            {"owned", std::string("plain")}, {"wait", std::chrono::seconds(90)}});
       },
       "2026-12-17T08:01:02.123Z DEBUG values ok=true ratio=0.5 n=-3 big=18446744073709551615 "
       "owned=plain wait=1m30s"},
      {[](Logger& l) { l.Info("quoted", {{"q", "say \"hi\""}, {"nl", "a\nb"}, {"bad", "\xff"}}); },
       R"(2026-12-17T08:01:02.123Z INFO quoted q="say \"hi\"" nl="a\nb" bad="\xff")"},
      {[](Logger& l) { l.Info("bare", {{"path", "/a/b\\c"}, {"host", "h-1.example"}}); },
       R"(2026-12-17T08:01:02.123Z INFO bare path=/a/b\c host=h-1.example)"},
      // A message that would break the line is quoted; '=' and quotes in it are not.
      {[](Logger& l) { l.Warn("line one\nline two"); },
       R"(2026-12-17T08:01:02.123Z WARN "line one\nline two")"},
      {[](Logger& l) { l.Warn(R"(x="y" is fine)"); },
       R"(2026-12-17T08:01:02.123Z WARN x="y" is fine)"},
      {[](Logger& l) { l.Info("key", {{"odd key", 1}}); },
       R"(2026-12-17T08:01:02.123Z INFO key "odd key"=1)"},
  };
  for (const auto& c : cases) {
    // With a new capture each time, a one-element ElementsAre also proves that the call wrote
    // exactly one record.
    Captured cap;
    c.log(cap.logger);
    EXPECT_THAT(cap.lines, ElementsAre(std::string(c.want)));
  }
}

// Text values come from files and peers: at most 200 bytes of each reach the line. Errors
// quote their own values and are written whole.
TEST(LogTest, TextValuesAreCutErrorsAreNot) {
  const std::string bare(10 << 20, 'a');
  // The only space is at offset 300, past the 200-byte cut, yet the expected value is quoted: the
  // need for quotes is judged on the whole text, not on the part shown.
  const std::string spaced = std::string(300, 'b') + " c";
  const std::string long_error = "wrap: " + std::string(400, 'e');
  struct Case {
    std::function<void(Logger&)> log;
    std::string want;
  };
  // The argument's type selects the rule. The same kind of long text is cut when passed as a
  // string and kept when passed as an Error, here 406 bytes, or as the message itself, here 302
  // bytes. A value of exactly 200 bytes is still whole and gets no mark.
  const Case cases[] = {
      {[&](Logger& l) { l.Warn("bad", {{"addr", bare}}); },
       At("WARN bad addr=" + std::string(200, 'a') + "\u2026")},
      {[&](Logger& l) { l.Warn("bad", {{"addr", std::string(spaced)}}); },
       At("WARN bad addr=\"" + std::string(200, 'b') + "\"\u2026")},
      {[&](Logger& l) { l.Warn("bad", {{"addr", std::string(200, 'd')}}); },
       At("WARN bad addr=" + std::string(200, 'd'))},
      {[&](Logger& l) { l.Warn("failed", {{"err", Error(long_error)}}); },
       At("WARN failed err=\"" + long_error + "\"")},
      {[&](Logger& l) { l.Warn(spaced); }, At("WARN " + spaced)},
  };
  for (const auto& c : cases) {
    Captured cap;
    c.log(cap.logger);
    EXPECT_THAT(cap.lines, ElementsAre(std::string(c.want)));
  }
}

TEST(LogTest, DropsRecordsBelowTheLevel) {
  Captured cap;
  cap.logger.SetLevel(Level::Warn);
  EXPECT_EQ(cap.logger.level(), Level::Warn);
  EXPECT_FALSE(cap.logger.Enabled(Level::Info));
  EXPECT_TRUE(cap.logger.Enabled(Level::Error));
  auto all = [&] {
    cap.logger.Debug("d");
    cap.logger.Info("i");
    cap.logger.Warn("w");
    cap.logger.Error("e");
  };
  // The same four calls run under both levels: two records pass at Warn and four at Debug, giving
  // six lines. This shows that a level change applies to the very next call.
  all();
  cap.logger.SetLevel(Level::Debug);
  all();
  EXPECT_THAT(cap.lines,
              ElementsAre(At("WARN w"), At("ERROR e"), At("DEBUG d"),
                          At("INFO i"), At("WARN w"), At("ERROR e")));
}

TEST(LogTest, StampsWithTheInjectedClock) {
  Captured cap;
  cap.logger.Info("a");
  // 1500 ms on top of 02.123 s gives 03.623 s, so the carry into the seconds is tested as well.
  cap.clock.Advance(1500ms);
  cap.logger.Info("b");
  EXPECT_THAT(cap.lines, ElementsAre("2026-12-17T08:01:02.123Z INFO a",
                                     "2026-12-17T08:01:03.623Z INFO b"));
}

TEST(LogTest, ParseLevel) {
  struct Case {
    std::string_view in;
    Level want;
  };
  // Letter case and surrounding white space do not matter, and blank input means Info rather than
  // an error.
  const Case ok[] = {
      {"debug", Level::Debug}, {"DEBUG", Level::Debug},  {"info", Level::Info},
      {"", Level::Info},       {" \t ", Level::Info},    {" Info ", Level::Info},
      {"warn", Level::Warn},   {"WARNING", Level::Warn}, {"error", Level::Error},
      {"\terror\n", Level::Error},
  };
  for (const auto& c : ok) {
    auto got = ParseLevel(c.in);
    // ASSERT leaves the test here on failure, so the dereference below never touches a result
    // without a value.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  struct Bad {
    std::string_view in, err;
  };
  // The error shows the input as given, with its spaces and capitals. "warnings" rules out prefix
  // matching, and "in fo" shows that inner spaces are not removed.
  const Bad bad[] = {
      {"verbose", R"(log_level "verbose" is not one of debug, info, warn, error)"},
      {" Trace ", R"(log_level " Trace " is not one of debug, info, warn, error)"},
      {"warnings", R"(log_level "warnings" is not one of debug, info, warn, error)"},
      {"in fo", R"(log_level "in fo" is not one of debug, info, warn, error)"},
  };
  for (const auto& c : bad) {
    auto got = ParseLevel(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(LogTest, ConcurrentRecordsStayWhole) {
  // The sink itself is not synchronised and notices overlapping calls; the logger's lock
  // must keep every record whole.
  std::string out;
  // Counts the threads currently in the sink. It is atomic so that the detector works even when
  // the lock it checks does not.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  FakeClock clock(kLogTime);
  Logger logger(
      [&](std::string_view line) {
        // fetch_add returns the value before the addition, so anything but 0 means another call
        // has entered and not yet left.
        if (inside.fetch_add(1) != 0) overlapped = true;
        out.append(line).push_back('\n');
        inside.fetch_sub(1);
      },
      Level::Info, clock);
  constexpr int kThreads = 8, kEach = 200;
  {
    // The vector's scope ends before the checks: each jthread joins on destruction, so `out` can
    // then be read without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while earlier threads are still
      // running.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) logger.Info("work item", {{"worker", t}, {"i", i}});
      });
    }
  }
  EXPECT_FALSE(overlapped);
  // next[t] is the `i` expected in thread t's next record. Threads may interleave freely, but a
  // lost, repeated or reordered record breaks that thread's sequence.
  std::vector<int> next(kThreads, 0);
  size_t start = 0, count = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
    std::string_view line(out.data() + start, nl - start);
    int t = -1, i = -1;
    // The view is copied into a string because sscanf needs a terminating NUL. A result of 2 means
    // that the fixed text up to the second number matched and both numbers were read.
    ASSERT_EQ(std::sscanf(std::string(line).c_str(),
                          "2026-12-17T08:01:02.123Z INFO work item worker=%d i=%d", &t, &i),
              2)
        << line;
    // Has to stop the test before `t` is used as an index into `next`.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << line;  // each thread's records in its own order
  }
  // 8 threads with 200 records each must give 1600 lines.
  EXPECT_EQ(count, size_t{kThreads * kEach});
}

TEST(LogTest, DefaultLoggerCanBeReplaced) {
  Logger& before = Log();
  std::vector<std::string> lines;
  FakeClock clock(kLogTime);
  SetDefaultLogger(std::make_unique<Logger>(
      [&](std::string_view l) { lines.emplace_back(l); }, Level::Warn, clock));
  LogInfo("dropped");
  LogWarn("kept", {{"k", "v"}});
  LogError("also kept");
  // A reference taken before the replacement still works.
  before.SetLevel(Level::Error);
  EXPECT_THAT(lines, ElementsAre("2026-12-17T08:01:02.123Z WARN kept k=v",
                                 "2026-12-17T08:01:02.123Z ERROR also kept"));
  // Leave a logger that does not point at this test's locals.
  SetDefaultLogger(std::make_unique<Logger>(StderrSink(), Level::Info, SystemClock()));
  FlushLogs();
}

}  // namespace
}  // namespace tarno::base
