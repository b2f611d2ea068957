// The one command-line flag parser of our programs, tools and benchmarks.
//
// Flags are written "-name value", "-name=value", "--name value" or "--name=value"; a Bool
// flag takes no separate value ("-name" sets it, "-name=false" clears it). Parsing stops at
// the first argument that is not a flag ("-" alone included) or after "--", and the
// arguments from there on are left over. On a bad flag the set writes its message and then
// the usage text to its output and fails with the same message; "-h" and "-help" (either
// with one or two dashes, unless defined) write only the usage and fail with ErrHelp.
//
// Thread-safety: a FlagSet is used by one thread. It owns nothing but its table; the
// variables it writes belong to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::flags {

// A help request: the usage has been written. Programs print nothing more; whether that
// is a failure is theirs to decide.
inline const base::Error ErrHelp = base::Error::Sentinel("flag: help requested");

class FlagSet {
 public:
  // `name` heads the usage text; `out` receives messages and the usage text.
  FlagSet(std::string name, std::function<void(std::string_view)> out)
      : name_(std::move(name)), out_(std::move(out)) {}

  // Each flag writes into the variable it is given, which must outlive Parse. The variable
  // holds the default when it is registered.
  void String(std::string* v, std::string name, std::string usage);
  // "true"/"false" and their spellings 1, t, T, TRUE, True, 0, f, F, FALSE, False.
  void Bool(bool* v, std::string name, std::string usage);
  void Duration(base::Duration* v, std::string name, std::string usage);
  // Integers with Go-style base prefixes: "0x", "0o" or a leading "0", "0b", and "_"
  // between digits.
  void Int64(int64_t* v, std::string name, std::string usage);
  // A flag whose every occurrence is handed to `set`, which fails with the check's message.
  void Func(std::string name, std::string usage, std::function<base::Status(std::string_view)> set);

  // Parses `args` (without the program name); on success the left-over arguments.
  base::Result<std::vector<std::string>> Parse(const std::vector<std::string>& args);

  // "Usage of <name>:" and every flag with its type, help text and non-empty default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string usage;
    std::string type;      // "string", "duration", "int", "value"; empty for a Bool
    std::string def_text;  // shown as the default; empty: not shown
    std::function<base::Status(std::string_view)> set;
    bool quote_default = false;
    bool is_bool = false;
  };
  base::Error Failure(std::string msg);

  std::string name_;
  std::function<void(std::string_view)> out_;
  std::map<std::string, Flag> flags_;
};

// Go's strconv.ParseInt(s, 0, 64): the error texts "parse error" and "value out of range".
base::Result<int64_t> ParseInt(std::string_view s);

}  // namespace tarno::flags
