// The command line of a command, split into arguments at NUL bytes: the option parser, then
// the strict date reading the rank command applies to its time option.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/handler/command/flag.h"
#include "tools/time.h"

namespace {

using internal::handler::command::FlagSet;

std::vector<std::string> split(std::string_view input) {
  std::vector<std::string> args;
  while (true) {
    const std::size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) {
      return args;
    }
    input.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      split(std::string_view(reinterpret_cast<const char*>(data), size));

  FlagSet set;
  std::string* time = set.String("time", "", "date to rank, 2020-01-01");
  bool* debug = set.Bool("debug", false, "debug");
  bool verbose = true;
  set.BoolVar(&verbose, "verbose", true, "talk");
  const lib::base::Error err = set.Parse(args);
  FUZZ_CHECK(set.Parsed());
  if (err.Ok()) {
    FUZZ_CHECK(set.Args().size() <= args.size());
    // What is left over is the tail of the arguments.
    for (std::size_t i = 0; i < set.Args().size(); ++i) {
      FUZZ_CHECK(set.Args()[i] == args[args.size() - set.Args().size() + i]);
    }
  } else {
    FUZZ_CHECK(!err.Message().empty());
  }
  (void)*debug;
  (void)set.Listing();

  auto date = tools::ParseDate(*time);
  if (date.Ok()) {
    FUZZ_CHECK(date->Format(tools::kDateLayout) == *time);
  }
  return 0;
}
