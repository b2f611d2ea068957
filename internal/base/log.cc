/*
 * Builds one text line per record and hands it to the logger's sink, and keeps the process-wide
 * default logger. A record passes the level check, has its message and fields formatted without a
 * lock, and is then stamped and written under the logger's own mutex. The default logger is read
 * through an atomic pointer, while replacing it takes a separate mutex.
 */
#include "internal/base/log.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/base/timefmt.h"

namespace tarno::base {
namespace {

// Merges several lambdas into one callable by inheriting their call operators, so that std::visit
// picks the one for the type held.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// A message needs quoting only where written bare it would break the record's line or its
// encoding; spaces and '=' are expected in messages.
bool MessageNeedsQuoting(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!d.valid || !IsPrintable(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// `capped`: a value from outside, cut to kQuoteMaxBytes.
void AppendMaybeQuoted(std::string& out, std::string_view s, bool capped) {
  if (NeedsQuoting(s)) {
    out += capped ? Quote(s) : QuoteWhole(s);
  } else {
    out += capped ? CapValue(s) : std::string(s);
  }
}

}  // namespace

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string_view t = text;
  // The cast matters: std::isspace has undefined behaviour for a negative char, which bytes above
  // 0x7f can be.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  std::string lower(t);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::Debug;
  // Checked after trimming, so text of only white space also means Info.
  if (lower == "info" || lower.empty()) return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Fail("log_level " + Quote(text) + " is not one of debug, info, warn, error");
}

std::string Field::ValueText() const {
  return std::visit(
      Overloaded{
          [](std::string_view v) { return std::string(v); },
          [](const std::string& v) { return v; },
          [](bool v) { return std::string(v ? "true" : "false"); },
          [](int64_t v) { return std::to_string(v); },
          [](uint64_t v) { return std::to_string(v); },
          [](double v) { return fmt::format("{}", v); },
          [](Duration v) { return FormatDuration(v); },
          [](const base::Error& v) { return v.Text(); },
      },
      value_);
}

Sink StderrSink() {
  return [](std::string_view line) {
    // Joined first, so that another writer to stderr, such as a second Logger, cannot get between
    // the record and its line feed.
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line).push_back('\n');
    std::fwrite(buf.data(), 1, buf.size(), stderr);
  };
}

Logger::Logger(Sink write_line, Level min, const Clock& clock)
    : sink_(std::move(write_line)), min_(min), clock_(clock) {}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Field> fields) {
  // Dropped records cost no formatting, though the caller has already built the fields.
  if (!Enabled(l)) return;
  // All that does not depend on the time is built before locking, which keeps the locked section
  // short.
  std::string rest;
  rest.reserve(64 + msg.size());
  rest.push_back(' ');
  rest += LevelName(l);
  rest.push_back(' ');
  if (MessageNeedsQuoting(msg)) {
    rest += QuoteWhole(msg);
  } else {
    rest += msg;
  }
  for (const Field& f : fields) {
    rest.push_back(' ');
    AppendMaybeQuoted(rest, f.key(), true);
    rest.push_back('=');
    AppendMaybeQuoted(rest, f.ValueText(), f.IsText());
  }
  // The time is read under the lock so that records appear in time order.
  std::lock_guard lk(mu_);
  std::string line = FormatTimeMillis(clock_.Now());
  line += rest;
  // The sink runs with mu_ held and must not log through this same logger, because std::mutex is
  // not recursive.
  sink_(line);
}

namespace {

// The vector owns the loggers and is guarded by mu; current only points at the newest one and is
// read without the lock.
struct DefaultLogger {
  std::mutex mu;
  std::atomic<Logger*> current{nullptr};
  std::vector<std::unique_ptr<Logger>> all;  // every logger ever installed; never freed
};

DefaultLogger& Defaults() {
  // Never destroyed: threads may still log while the process exits.
  static DefaultLogger* d = [] {
    // A function-local static is initialised once even when several threads arrive first together,
    // so no lock is needed here.
    auto* d = new DefaultLogger();
    d->all.push_back(std::make_unique<Logger>(StderrSink(), Level::Info, SystemClock()));
    d->current.store(d->all.back().get());
    return d;
  }();
  return *d;
}

}  // namespace

// Pairs with the release store in SetDefaultLogger: a thread that sees the new pointer also sees a
// fully built Logger.
Logger& Log() { return *Defaults().current.load(std::memory_order_acquire); }

void SetDefaultLogger(std::unique_ptr<Logger> logger) {
  // Ignoring null keeps current non-null, which Log() relies on when it dereferences it.
  if (!logger) return;
  DefaultLogger& d = Defaults();
  std::lock_guard lk(d.mu);
  // Ownership is stored before the pointer is published. When the vector grows it moves the
  // unique_ptrs, not the Loggers, so earlier references stay valid.
  d.all.push_back(std::move(logger));
  d.current.store(d.all.back().get(), std::memory_order_release);
}

void FlushLogs() { std::fflush(stderr); }

}  // namespace tarno::base
