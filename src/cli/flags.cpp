#include "cli/flags.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

#include "support/ascii.hpp"
#include "support/format.hpp"
#include "support/output.hpp"
#include "support/process_exit.hpp"

namespace tarnwick::cli {
namespace {

enum class NumberError { None, Syntax, Range };


// Underscores may only separate digits, or a base prefix from a digit.
bool underscoresWellPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (asciiLower(s[1]) == 'b' || asciiLower(s[1]) == 'o' || asciiLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = asciiLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && asciiLower(c) >= 'a' && asciiLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer with its base taken from the prefix.
NumberError parseInt64(std::string_view text, std::int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return NumberError::Syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumberError::Syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && asciiLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && asciiLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  std::uint64_t value = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (asciiLower(c) >= 'a' && asciiLower(c) <= 'z') {
      digit = static_cast<unsigned>(asciiLower(c) - 'a' + 10);
    } else {
      return NumberError::Syntax;
    }
    if (digit >= base) return NumberError::Syntax;
    // Too large is reported as soon as it is certain, before later digits.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return NumberError::Range;
    value = value * base + digit;
  }
  if (underscores && !underscoresWellPlaced(text)) return NumberError::Syntax;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if ((!negative && value >= kLimit) || (negative && value > kLimit)) return NumberError::Range;
  out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return NumberError::None;
}

std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string errorText(NumberError e) { return e == NumberError::Range ? "value out of range" : "parse error"; }

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::string name, Value defaultValue, std::string help) {
  if (flags_.contains(name)) throw std::logic_error(name_ + " flag redefined: " + name);
  Flag flag{std::move(help), defaultValue, std::make_unique<Value>(defaultValue)};
  return flags_.emplace(std::move(name), std::move(flag)).first->second;
}

std::int64_t& FlagSet::int64Flag(std::string name, std::int64_t defaultValue, std::string help) {
  return std::get<std::int64_t>(*define(std::move(name), defaultValue, std::move(help)).Current);
}

bool& FlagSet::boolFlag(std::string name, bool defaultValue, std::string help) {
  return std::get<bool>(*define(std::move(name), defaultValue, std::move(help)).Current);
}

std::string& FlagSet::stringFlag(std::string name, std::string defaultValue, std::string help) {
  return std::get<std::string>(*define(std::move(name), std::move(defaultValue), std::move(help)).Current);
}

std::string FlagSet::listing() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string entry = "  -" + name;
    std::string typeName;
    if (std::holds_alternative<std::int64_t>(flag.Default)) typeName = "int";
    if (std::holds_alternative<std::string>(flag.Default)) typeName = "string";
    if (!typeName.empty()) entry += " " + typeName;
    // A one-letter boolean keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : flag.Help) entry += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (const auto* n = std::get_if<std::int64_t>(&flag.Default); n && *n != 0) {
      entry += " (default " + std::to_string(*n) + ")";
    } else if (const auto* b = std::get_if<bool>(&flag.Default); b && *b) {
      entry += " (default true)";
    } else if (const auto* s = std::get_if<std::string>(&flag.Default); s && !s->empty()) {
      entry += " (default " + quote(*s) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

ParseOutcome FlagSet::failure(std::string message) const {
  ParseOutcome outcome;
  outcome.Status = ParseStatus::Failed;
  outcome.Diagnostic = message + "\n" + listing();
  outcome.Message = std::move(message);
  return outcome;
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& arguments) {
  std::size_t next = 0;
  positional_.clear();
  while (next < arguments.size()) {
    const std::string& arg = arguments[next];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++next;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }

    auto found = flags_.find(name);
    if (found == flags_.end()) {
      if (name == "help" || name == "h") return {ParseStatus::HelpRequested, listing(), {}};
      return failure("flag provided but not defined: -" + name);
    }
    Value& target = *found->second.Current;

    if (std::holds_alternative<bool>(target)) {
      if (!hasValue) {
        target = true;
      } else if (auto b = parseBool(value)) {
        target = *b;
      } else {
        return failure("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue && next < arguments.size()) {
      value = arguments[next++];
      hasValue = true;
    }
    if (!hasValue) return failure("flag needs an argument: -" + name);
    if (std::holds_alternative<std::string>(target)) {
      target = value;
    } else {
      std::int64_t n = 0;
      if (NumberError e = parseInt64(value, n); e != NumberError::None) {
        return failure("invalid value " + quote(value) + " for flag -" + name + ": " + errorText(e));
      }
      target = n;
    }
  }
  positional_.assign(arguments.begin() + static_cast<std::ptrdiff_t>(next), arguments.end());
  return {};
}

void FlagSet::parseOrExit(const std::vector<std::string>& arguments) {
  ParseOutcome outcome = parse(arguments);
  if (outcome.Status == ParseStatus::Parsed) return;
  std::fflush(stdout);
  writeText(stderr, outcome.Diagnostic);
  exitProcess(outcome.Status == ParseStatus::HelpRequested ? 0 : 2);
}

}  // namespace tarnwick::cli
