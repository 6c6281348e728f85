// Names of the functions that make logging calls, as "ns::Class::method".
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace lib::logs {

// Turns a compiler's pretty function name ("void ns::f(int) [with T = int]") into the qualified
// name alone ("ns::f"): return type, parameter lists, qualifiers and template bindings dropped;
// a lambda shows as "ns::f::<lambda>".
std::string QualifiedFunctionName(std::string_view prettyName);

// QualifiedFunctionName of the function at `where`, computed once per function and kept for the
// life of the process (the returned view never dangles).
std::string_view CallerName(const std::source_location& where);

}  // namespace lib::logs
