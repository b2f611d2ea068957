// Sample tools over the library, for its tests and for tarno-mcptestserver: records of every
// shape the schema builder knows (nested records, lists, nullable values, optional keys),
// progress reports, handler errors and a call that waits for its client to leave.
//
//   echo  (EchoIn -> EchoOut): sends the text back, repeated, upper-cased when `loud`.
//   count (CountIn -> CountOut): reports progress "step i of n" for i = 1..n.
//   fail  (FailIn -> FailOut): always fails with "failing as asked: <reason>".
//   wait  (WaitIn -> WaitOut): blocks until its request's context ends.
//
// Thread-safety: the tools hold no state; hooks are called from the handlers' threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/mcp/record.h"
#include "internal/mcp/server.h"

namespace tarno::mcp::testutil {

struct EchoDetail {
  int64_t length = 0;
  bool loud = false;
  static auto McpFields() {
    return std::make_tuple(Field("length", &EchoDetail::length),
                           Field("loud", &EchoDetail::loud));
  }
};

struct EchoIn {
  std::string text;
  int64_t repeat = 0;
  std::vector<std::string> tags;
  std::optional<bool> loud;
  bool invalid_utf8 = false;
  static auto McpFields() {
    return std::make_tuple(
        Field("text", &EchoIn::text, "text to send back"),
        OmitEmpty("repeat", &EchoIn::repeat, "how many times to repeat the text; default 1"),
        OmitEmpty("tags", &EchoIn::tags, "labels to send back unchanged"),
        OmitEmpty("loud", &EchoIn::loud, "upper-case the text; null is the same as absent"),
        OmitEmpty("invalid_utf8", &EchoIn::invalid_utf8,
                  "end the text with a byte that is not UTF-8"));
  }
};

struct EchoOut {
  std::string text;
  std::vector<std::string> tags;
  std::optional<bool> loud;
  EchoDetail detail;
  std::vector<EchoDetail> history;
  std::string note;
  static auto McpFields() {
    return std::make_tuple(Field("text", &EchoOut::text), Field("tags", &EchoOut::tags),
                           Field("loud", &EchoOut::loud), Field("detail", &EchoOut::detail),
                           Field("history", &EchoOut::history),
                           OmitEmpty("note", &EchoOut::note));
  }
};

struct CountIn {
  int64_t steps = 0;
  static auto McpFields() {
    return std::make_tuple(
        Field("steps", &CountIn::steps, "progress notifications to send, 0 to 100"));
  }
};

struct CountOut {
  int64_t counted = 0;
  bool progress = false;
  static auto McpFields() {
    return std::make_tuple(Field("counted", &CountOut::counted),
                           Field("progress", &CountOut::progress));
  }
};

struct FailIn {
  std::string reason;
  static auto McpFields() {
    return std::make_tuple(Field("reason", &FailIn::reason, "the text to fail with"));
  }
};

struct FailOut {
  std::string never;
  static auto McpFields() { return std::make_tuple(Field("never", &FailOut::never)); }
};

struct WaitIn {
  static auto McpFields() { return std::tuple<>(); }
};

struct WaitOut {
  static auto McpFields() { return std::tuple<>(); }
};

struct SampleHooks {
  // Called by count after each reported step, before the next.
  std::function<void(int64_t step)> after_step;
  // Called by wait once it has started waiting.
  std::function<void()> wait_started;
  // Called by wait when its context has ended, with the context's error.
  std::function<void(const base::Error&)> wait_ended;
};

inline constexpr char kEchoDescription[] =
    "Send text back: \"quoted\", ünïcode and <markup> & all survive byte for byte.";
inline constexpr char kCountDescription[] = "Count to steps, reporting progress at each step.";
inline constexpr char kFailDescription[] = "Always fail, with the given reason.";
inline constexpr char kWaitDescription[] = "Wait until the client goes away.";

// Adds echo, count, fail and wait, in that order.
void AddSampleTools(Server& server, SampleHooks hooks = {});

}  // namespace tarno::mcp::testutil
