// The structured logger: one text record per line.
//
//   2026-12-17T08:01:02.123Z INFO audit pruned rows=12 retention=2160h0m0s
//
// A record is the time (RFC 3339, UTC, milliseconds), the level, the message and then
// key=value fields. A value (or key) that is empty or holds spaces, '=', '"', characters
// that are not printable or invalid UTF-8 is written quoted as Quote() prints it; a message
// is written as it is unless it holds characters that would break the line, then quoted.
// A text value shows at most its first kQuoteMaxBytes bytes, then "…" (values come from
// files and peers); an error's text is written whole, since it quotes its own values.
//
// Each Logger owns its sink and writes whole lines under one mutex, so records from
// different threads never interleave. The process-wide default logger writes to standard
// error; programs replace it once at start with SetDefaultLogger.
//
// Thread-safety: every function here is safe for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/clock.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::base {

enum class Level { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level l);

// A configured level: trimmed of white space and in any case, "debug"; "info" or the empty
// text; "warn" or "warning"; "error". Anything else fails with
// "log_level <quoted> is not one of debug, info, warn, error", quoting `text` as given.
Result<Level> ParseLevel(std::string_view text);

// One key=value pair of a record. A Field refers to the key and to string values it was
// given without copying them (except an std::string passed by value or moved in): build it
// inside the logging call, not ahead of it.
class Field {
 public:
  Field(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  Field(std::string_view key, const char* value)
      : key_(key), value_(std::string_view(value ? value : "")) {}
  Field(std::string_view key, const std::string& value) : key_(key), value_(std::string_view(value)) {}
  Field(std::string_view key, std::string&& value) : key_(key), value_(std::move(value)) {}
  Field(std::string_view key, bool value) : key_(key), value_(value) {}
  template <std::signed_integral T>
  Field(std::string_view key, T value) : key_(key), value_(static_cast<int64_t>(value)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view key, T value) : key_(key), value_(static_cast<uint64_t>(value)) {}
  template <std::floating_point T>
  Field(std::string_view key, T value) : key_(key), value_(static_cast<double>(value)) {}
  // Any std::chrono duration, printed as FormatDuration prints it ("2160h0m0s").
  template <typename Rep, typename Period>
  Field(std::string_view key, std::chrono::duration<Rep, Period> value)
      : key_(key), value_(std::chrono::duration_cast<Duration>(value)) {}
  // The error's text.
  Field(std::string_view key, const base::Error& value) : key_(key), value_(value) {}

  std::string_view key() const { return key_; }
  // The value's text, before any quoting.
  std::string ValueText() const;
  // True for a text value (not a number, flag, duration or error).
  bool IsText() const {
    return std::holds_alternative<std::string_view>(value_) ||
           std::holds_alternative<std::string>(value_);
  }

 private:
  std::string_view key_;
  std::variant<std::string_view, std::string, bool, int64_t, uint64_t, double, Duration,
               base::Error>
      value_;
};

// Receives one record without its line feed.
using Sink = std::function<void(std::string_view line)>;

// A sink that writes each record and a line feed to standard error in one write.
Sink StderrSink();

class Logger {
 public:
  // Records below `min` are dropped. `clock` stamps the records and must outlive the logger.
  Logger(Sink write_line, Level min, const Clock& clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level l) { min_.store(l, std::memory_order_relaxed); }
  Level level() const { return min_.load(std::memory_order_relaxed); }
  bool Enabled(Level l) const { return l >= level(); }

  void Log(Level l, std::string_view msg, std::initializer_list<Field> fields = {});
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::Debug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::Info, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::Warn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) {
    Log(Level::Error, msg, fields);
  }

 private:
  Sink sink_;
  std::atomic<Level> min_;
  const Clock& clock_;
  std::mutex mu_;  // held across the sink call only
};

// The process-wide logger: at first, level Info to standard error.
Logger& Log();

// Makes `logger` the default from now on. Replaced loggers are kept alive for the rest of
// the process, because other threads may still hold references to them; call this a few
// times at most (start-up, tests).
void SetDefaultLogger(std::unique_ptr<Logger> logger);

inline void LogDebug(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log().Debug(msg, fields);
}
inline void LogInfo(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log().Info(msg, fields);
}
inline void LogWarn(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log().Warn(msg, fields);
}
inline void LogError(std::string_view msg, std::initializer_list<Field> fields = {}) {
  Log().Error(msg, fields);
}

// Flushes what has been written to standard error; called before the process leaves with
// _Exit.
void FlushLogs();

}  // namespace tarno::base
