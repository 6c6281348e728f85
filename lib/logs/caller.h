// Names of the functions that make logging calls, as "ns::Class::method".
#pragma once

#include <string>
#include <string_view>

#include "lib/logs/source_location.h"

namespace lib::logs {

// Turns a compiler's pretty function name ("void ns::f(int) [with T = int]") into the qualified
// name alone ("ns::f"): return type, parameter lists, qualifiers and template bindings dropped;
// a lambda shows as "ns::f::<lambda>".
std::string QualifiedFunctionName(std::string_view prettyName);

// QualifiedFunctionName of the function at `where`, computed once per function and kept for the
// life of the process (the returned view never dangles).
std::string_view CallerName(const SourceLocation& where);

}  // namespace lib::logs
