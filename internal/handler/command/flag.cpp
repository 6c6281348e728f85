/*
 * Keeps options in a map sorted by name, parses arguments against it and writes the messages and
 * usage text. Registration stores the default in the target at once and records where parsing must
 * write. Parse then calls parseOne repeatedly over a stored copy of the arguments, with a position
 * that moves past what has been consumed, and keeps the rest as the leftovers. ParseOrExit turns a
 * failed parse into output and exit status 2.
 */
#include "internal/handler/command/flag.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/base/format.h"
#include "lib/utils/atoi.h"

namespace internal::handler::command {
namespace {

using lib::base::Error;
using lib::base::Sprintf;

// Writes by length, because a string_view need not end in a null byte.
void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool IsHelpRequest(const Error& err) {
  return !err.Ok() && err.Message() == kHelpRequested;
}

FlagSet::FlagSet() = default;
FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}
FlagSet::FlagSet(FlagSet&&) noexcept = default;
FlagSet& FlagSet::operator=(FlagSet&&) noexcept = default;
FlagSet::~FlagSet() = default;

// Replacing an option does not free the value an earlier Bool or String handed out: that pointer
// stays valid, but parsing no longer writes to it.
void FlagSet::define(std::string name, Option option) {
  options_.insert_or_assign(std::move(name), std::move(option));
}

void FlagSet::BoolVar(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  define(std::move(name), Option{.isBool = true,
                                 .boolValue = target,
                                 .defaultText = value ? "true" : "false",
                                 .usage = std::move(usage)});
}

bool* FlagSet::Bool(std::string name, bool value, std::string usage) {
  // Each value has its own heap allocation, so its address stays the same when the vector grows or
  // the set is moved.
  bool* target = ownedBools_.emplace_back(std::make_unique<bool>()).get();
  BoolVar(target, std::move(name), value, std::move(usage));
  return target;
}

void FlagSet::StringVar(std::string* target, std::string name, std::string value,
                        std::string usage) {
  *target = value;
  // The default is moved into the option only after it has been copied to the target; the other
  // order could store an emptied string there.
  define(std::move(name),
         Option{.textValue = target, .defaultText = std::move(value), .usage = std::move(usage)});
}

std::string* FlagSet::String(std::string name, std::string value, std::string usage) {
  std::string* target = ownedStrings_.emplace_back(std::make_unique<std::string>()).get();
  StringVar(target, std::move(name), std::move(value), std::move(usage));
  return target;
}

// On success pos has moved past the option and any argument taken as its value. A false return
// with err still Ok means the options are over.
bool FlagSet::parseOne(std::size_t& pos, Error& err) {
  if (pos >= args_.size()) {
    return false;
  }
  const std::string& arg = args_[pos];
  // A plain word or "-" alone is the first argument left over.
  if (arg.size() < 2 || arg[0] != '-') {
    return false;
  }
  std::size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      ++pos;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // With the dashes cut off, "---x" leaves "-x" and "-=x" leaves "=x". This returns before pos
  // moves, so the malformed word stays among the leftovers.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = Error(Sprintf(kBadSyntaxFormat, arg));
    return false;
  }
  // From here on the option counts as consumed even if it fails: {"--nope=1", "a"} reports nope as
  // not defined and leaves {"a"}.
  ++pos;

  bool hasValue = false;
  std::string_view value;
  // Only the first equals sign splits, so "time=a=b" gives the name "time" and the value "a=b".
  // Position 0 was ruled out above.
  if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }

  const auto it = options_.find(name);
  if (it == options_.end()) {
    // Reached only when the name is not registered, so a set that defines its own "help" or "h"
    // gets an ordinary option.
    if (name == "help" || name == "h") {
      err = Error(std::string(kHelpRequested));
    } else {
      err = Error(Sprintf(kNotDefinedFormat, name));
    }
    return false;
  }
  Option& option = it->second;
  if (option.isBool) {
    if (!hasValue) {
      *option.boolValue = true;
      return true;
    }
    const auto parsed = lib::utils::ParseBool(value);
    // A word that does not parse leaves the target as it was.
    if (!parsed) {
      err = Error(Sprintf(kInvalidBoolFormat, value, name, kBoolParseError));
      return false;
    }
    *option.boolValue = *parsed;
    return true;
  }
  // A text option takes the next argument whatever it looks like.
  if (!hasValue && pos < args_.size()) {
    value = args_[pos];
    ++pos;
    hasValue = true;
  }
  if (!hasValue) {
    err = Error(Sprintf(kNeedsArgumentFormat, name));
    return false;
  }
  *option.textValue = std::string(value);
  return true;
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  std::size_t pos = 0;
  Error err;
  // The body is empty because parseOne does the work; err tells whether the loop ended on a fault.
  while (parseOne(pos, err)) {
  }
  // The consumed arguments are dropped only now, since parseOne holds references and views into
  // args_ while it runs.
  args_.erase(args_.begin(), args_.begin() + static_cast<std::ptrdiff_t>(pos));
  return err;
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  const Error err = Parse(args);
  if (err.Ok()) {
    return;
  }
  if (!IsHelpRequest(err)) {
    writeStderr(err.Message() + "\n");
  }
  // A custom response may end the process itself; if it returns, the exit below still gives status
  // 2.
  CallUsage();
  std::exit(2);
}

void FlagSet::SetUsage(std::function<void()> usage) {
  usage_ = std::move(usage);
}

void FlagSet::CallUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  std::string text = name_.empty() ? std::string(kUsageUnnamed) : Sprintf(kUsageOfFormat, name_);
  text += Listing();
  writeStderr(text);
}

// Shows a default only for a true boolean or a non-empty text, so false and "" add nothing. Text
// defaults are quoted through %q.
std::string FlagSet::Listing() const {
  std::string out;
  for (const auto& [name, option] : options_) {
    out += "  -";
    out += name;
    if (!option.isBool) {
      out += " string";
    }
    out += "\n    \t";
    out += option.usage;
    if (option.isBool) {
      if (option.defaultText == "true") {
        out += Sprintf(" (default %v)", true);
      }
    } else if (!option.defaultText.empty()) {
      out += Sprintf(" (default %q)", option.defaultText);
    }
    out += '\n';
  }
  return out;
}

std::vector<std::string> ParseGlobal(std::string_view program,
                                     const std::vector<std::string>& args) {
  FlagSet global{std::string(program)};
  global.ParseOrExit(args);
  // Args() refers into the local set; returning by value copies the list before the set is
  // destroyed.
  return global.Args();
}

}  // namespace internal::handler::command
