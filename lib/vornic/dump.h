// The byte form of the local dump file: a self-describing stream of three messages (the
// definitions of the two map shapes, then the value).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace lib::vornic {

// Namespace name to its entries.
using NamespaceMap = std::map<std::string, std::map<std::string, std::string>>;

std::string EncodeDump(const NamespaceMap& namespaces);

// Reads the stream back. Type numbers come from the stream; any shape other than the two map
// shapes, or a truncated or garbled stream, is an error.
lib::base::Result<NamespaceMap> DecodeDump(std::string_view bytes);

}  // namespace lib::vornic
