#include "internal/flags/flags.h"

#include <cctype>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace tarno::flags {
namespace {

const base::Error kParseError("parse error");
const base::Error kRangeError("value out of range");

// "_" only between digits (a base prefix counting as a digit), as integer literals allow.
bool UnderscoresOK(std::string_view s, bool prefixed) {
  char prev = prefixed ? '0' : '^';
  for (char c : s) {
    if (c == '_') {
      if (prev == '_' || prev == '^') return false;
    } else if (prev == '_' && !std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return prev != '_';
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return base::Fail(kParseError);
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      s.remove_prefix(1);
      prefixed = true;  // the leading 0 is a digit
    }
  }
  if (s.find('_') != std::string_view::npos && !UnderscoresOK(s, prefixed)) {
    return base::Fail(kParseError);
  }
  if (s.empty() && base != 8) return base::Fail(kParseError);
  uint64_t v = 0;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return base::Fail(kParseError);
    }
    if (d >= base) return base::Fail(kParseError);
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      v = limit;
      continue;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return base::Fail(kRangeError);
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

void FlagSet::String(std::string* v, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{std::move(usage), "string", *v,
                                 [v](std::string_view s) -> base::Status {
                                   *v = std::string(s);
                                   return {};
                                 },
                                 true};
}

void FlagSet::Bool(bool* v, std::string name, std::string usage) {
  Flag f{std::move(usage), "", *v ? "true" : "",
         [v](std::string_view s) -> base::Status {
           if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
             *v = true;
           } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
                      s == "False") {
             *v = false;
           } else {
             return base::Fail(kParseError);
           }
           return {};
         }};
  f.is_bool = true;
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Duration(base::Duration* v, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{std::move(usage), "duration",
                                 v->count() == 0 ? "" : base::FormatDuration(*v),
                                 [v](std::string_view s) -> base::Status {
                                   auto d = base::ParseDuration(s);
                                   if (!d) return base::Fail(kParseError);
                                   *v = *d;
                                   return {};
                                 }};
}

void FlagSet::Int64(int64_t* v, std::string name, std::string usage) {
  flags_[std::move(name)] = Flag{std::move(usage), "int", *v == 0 ? "" : std::to_string(*v),
                                 [v](std::string_view s) -> base::Status {
                                   auto n = ParseInt(s);
                                   if (!n) return base::Fail(n.error());
                                   *v = *n;
                                   return {};
                                 }};
}

void FlagSet::Func(std::string name, std::string usage,
                   std::function<base::Status(std::string_view)> set) {
  flags_[std::move(name)] = Flag{std::move(usage), "value", "", std::move(set)};
}

base::Error FlagSet::Failure(std::string msg) {
  out_(msg + "\n");
  out_(Usage());
  return base::Error(std::move(msg));
}

base::Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        i++;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Fail(Failure("bad flag syntax: " + a));
    }
    i++;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        out_(Usage());
        return base::Fail(ErrHelp);
      }
      return base::Fail(Failure("flag provided but not defined: -" + name));
    }
    if (!value && it->second.is_bool) value = "true";
    if (!value) {
      if (i >= args.size()) return base::Fail(Failure("flag needs an argument: -" + name));
      value = args[i++];
    }
    if (auto st = it->second.set(*value); !st) {
      return base::Fail(Failure(fmt::format("invalid value {} for flag -{}: {}",
                                            base::Quote(*value), name, st.error().Text())));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += f.type.empty() ? fmt::format("  -{}\n    \t{}", name, f.usage)
                          : fmt::format("  -{} {}\n    \t{}", name, f.type, f.usage);
    if (!f.def_text.empty()) {
      out += fmt::format(" (default {})", f.quote_default ? base::Quote(f.def_text) : f.def_text);
    }
    out += "\n";
  }
  return out;
}

}  // namespace tarno::flags
