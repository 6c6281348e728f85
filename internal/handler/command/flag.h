// Command-line options: a named set of boolean and text options and the parser over them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace internal::handler::command {

// What Parse returns when -h, -help, --h or --help was given and no option of that name exists.
inline constexpr std::string_view kHelpRequested = "flag: help requested";
bool IsHelpRequest(const lib::base::Error& err);

// Message texts of the parser, each printed on a line of its own to standard error.
inline constexpr std::string_view kNotDefinedFormat = "flag provided but not defined: -%s";
inline constexpr std::string_view kNeedsArgumentFormat = "flag needs an argument: -%s";
inline constexpr std::string_view kInvalidBoolFormat = "invalid boolean value %q for -%s: %v";
inline constexpr std::string_view kBadSyntaxFormat = "bad flag syntax: %s";
inline constexpr std::string_view kBoolParseError = "parse error";
inline constexpr std::string_view kUsageOfFormat = "Usage of %s:\n";
inline constexpr std::string_view kUsageUnnamed = "Usage:\n";

// A set of options. Values live in the set (or in the caller's variables for the *Var forms), so
// the pointers handed out stay valid for the set's lifetime, moves included. Not copyable.
class FlagSet {
 public:
  FlagSet();  // no name: the set of a command
  explicit FlagSet(std::string name);
  FlagSet(FlagSet&&) noexcept;
  FlagSet& operator=(FlagSet&&) noexcept;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Registration, done before parsing. `target` must outlive the set. A name registered twice
  // keeps the later definition.
  void BoolVar(bool* target, std::string name, bool value, std::string usage);
  bool* Bool(std::string name, bool value, std::string usage);
  void StringVar(std::string* target, std::string name, std::string value, std::string usage);
  std::string* String(std::string name, std::string value, std::string usage);

  // Reads options from `args` (the arguments after the program or command name), setting values
  // as it goes. Prints nothing and never ends the process. Returns success, a help request
  // (IsHelpRequest), or an error whose Message() is the text meant for the user. Stops at the
  // first error; values set before it stay set.
  lib::base::Error Parse(const std::vector<std::string>& args);

  // Parse for the entry: on an error prints its message and a line end to standard error, then,
  // on an error or a help request, calls the usage response and ends the process with status 2.
  // Returns only when the options were read without fault.
  void ParseOrExit(const std::vector<std::string>& args);

  // What the set does to explain itself after an error or a help request. The default writes
  // "Usage of <name>:\n" ("Usage:\n" when the set has no name) and the listing to standard error.
  void SetUsage(std::function<void()> usage);
  void CallUsage() const;

  // One entry per option in name order: "  -name[ string]\n    \t<help>[ (default ...)]\n".
  std::string Listing() const;

  const std::string& Name() const { return name_; }
  // Arguments left over after the options.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

 private:
  struct Option {
    bool isBool = false;
    bool* boolValue = nullptr;
    std::string* textValue = nullptr;
    std::string defaultText;  // the default as the listing shows it
    std::string usage;
  };

  // Parses one option from the front of args_; false when option parsing is over (err stays Ok)
  // or on an error.
  bool parseOne(std::size_t& pos, lib::base::Error& err);
  void define(std::string name, Option option);

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::vector<std::unique_ptr<bool>> ownedBools_;
  std::vector<std::unique_ptr<std::string>> ownedStrings_;
  std::function<void()> usage_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// The global parse over the arguments after the program name: no options are defined, so any
// option before the command name is an error. On an error or a help request prints the message
// (if any), then "Usage of <program>:\n", to standard error and ends the process with status 2.
// Returns the arguments left over: the command name and its arguments.
std::vector<std::string> ParseGlobal(std::string_view program,
                                     const std::vector<std::string>& args);

}  // namespace internal::handler::command
