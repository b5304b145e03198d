// Command-line flags of one command (a flag set): typed flags with defaults
// and help texts, single-command syntax, and the usual listing.
//
// Syntax: a flag is "-name" or "--name"; a value follows as "-name=value" or
// as the next argument; a boolean flag alone means true and also takes
// "=true"/"=false" (and 1, 0, t, f, T, F, TRUE, FALSE, True, False).
// Parsing stops at the first argument that is not a flag ("-" alone is not
// a flag) or just after a lone "--"; what is left are the positional
// arguments. Integers may be written in decimal, 0x hexadecimal, 0o or
// leading-0 octal, or 0b binary, with an optional sign and "_" between digits.
//
// Listing (written on standard error by the exit-on-error parse):
//   Usage of serve:
//     -insecure
//       	disable HMAC auth (dev only)
//     -port int
//       	listen port (default 8910)
// Flags are sorted by name; the second line is four spaces and a tab before
// the help text; a non-zero default is appended, strings in quotes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick::cli {

enum class ParseStatus {
  Parsed,         // all flags read; positional arguments are in args()
  HelpRequested,  // -h, -help or --help: show the listing, status 0
  Failed,         // bad flag or value: show message and listing, status 2
};

struct ParseOutcome {
  ParseStatus Status = ParseStatus::Parsed;
  // What goes to standard error: for a failure the message line and then
  // the listing, for a help request the listing; empty when parsed.
  std::string Diagnostic;
  // The message alone for a failure, without newline
  // (e.g. "flag provided but not defined: -x").
  std::string Message;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Define a flag; the reference stays valid as long as the set and holds
  // the default until a parse sets it.
  std::int64_t& int64Flag(std::string name, std::int64_t defaultValue, std::string help);
  bool& boolFlag(std::string name, bool defaultValue, std::string help);
  std::string& stringFlag(std::string name, std::string defaultValue, std::string help);

  // Parses the arguments after the command word, without printing or
  // exiting.
  ParseOutcome parse(const std::vector<std::string>& arguments);

  // Parses; on a failure writes the message and the listing to standard
  // error and ends the process with status 2, on a help request writes the
  // listing and ends it with status 0.
  void parseOrExit(const std::vector<std::string>& arguments);

  // The positional arguments left after parsing.
  const std::vector<std::string>& args() const { return positional_; }

  // "Usage of NAME:" and one entry per flag.
  std::string listing() const;

  const std::string& name() const { return name_; }

 private:
  using Value = std::variant<std::int64_t, bool, std::string>;
  struct Flag {
    std::string Help;
    Value Default;
    std::unique_ptr<Value> Current;  // stable address for the returned reference
  };

  Flag& define(std::string name, Value defaultValue, std::string help);
  ParseOutcome failure(std::string message) const;

  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, as listed
  std::vector<std::string> positional_;
};

}  // namespace tarnwick::cli
