// Named commands of the command line and the registry the entry picks them from.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handler/command/flag.h"

namespace internal::handler::command {

inline constexpr std::string_view kExampleFormat = "Example:  %s\n";
inline constexpr std::string_view kDefaultUsageHeading = "Default Usage:\n";
inline constexpr std::string_view kDescriptionHeading = "Description:\n";

// A command: what it does, how it is written, and its own options. Its option set has no name.
struct Command {
  std::function<void()> Run{};  // may be empty
  std::string UsageLine{};      // a usage example; its first word is the command's name
  std::string Short{};
  FlagSet Flag{};
  bool* IsDebug = nullptr;  // the value of the command's debug option, once registered

  // UsageLine up to its first space, or all of it.
  std::string Name() const;
  bool Runnable() const { return static_cast<bool>(Run); }
  // The text Usage() writes: example line, "Default Usage:", the option listing, "Description:".
  std::string UsageText() const;
  // Writes UsageText() to standard error and ends the process with status 2.
  [[noreturn]] void Usage() const;
};

// The commands, in registration order. Filled during program initialisation (see Registrar) and
// only read afterwards.
std::vector<Command*>& Commands();

// The first registered command named exactly `name` that can run, or nullptr.
Command* Lookup(std::string_view name);

// Registers a command at program initialisation: define one at namespace scope beside the
// command, after the command itself, so the command is built first.
struct Registrar {
  explicit Registrar(Command* command) { Commands().push_back(command); }
};

}  // namespace internal::handler::command
