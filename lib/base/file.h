// Files that readers may open at any moment: written whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "lib/base/error.h"

namespace lib::base {

// Replaces the file at `path` with `bytes`, readable as `mode` whatever the umask: written to an
// unpredictable temporary name beside it (created exclusively, so a link planted there is never
// followed), synced, then renamed over `path` (which replaces a link there rather than writing
// through it). A reader sees the old file or the new one, never a part; on failure nothing is
// left beside it and the error names what failed.
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace lib::base
