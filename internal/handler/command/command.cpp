/*
 * Builds usage text from a command's usage line and option listing, and looks commands up by
 * walking a process-wide list of pointers it does not own.
 */
#include "internal/handler/command/command.h"

#include <cstdio>
#include <cstdlib>

#include "lib/base/format.h"

namespace internal::handler::command {

std::string Command::Name() const {
  return UsageLine.substr(0, UsageLine.find(' '));
}

std::string Command::UsageText() const {
  std::string text = lib::base::Sprintf(kExampleFormat, UsageLine);
  text += kDefaultUsageHeading;
  text += Flag.Listing();
  text += kDescriptionHeading;
  return text;
}

void Command::Usage() const {
  const std::string text = UsageText();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

std::vector<Command*>& Commands() {
  // Built on the first call, so a Registrar in another source file can push here during program
  // initialisation, whichever file is initialised first.
  static std::vector<Command*> commands;
  return commands;
}

Command* Lookup(std::string_view name) {
  for (Command* command : Commands()) {
    if (command->Runnable() && command->Name() == name) {
      return command;
    }
  }
  return nullptr;
}

}  // namespace internal::handler::command
