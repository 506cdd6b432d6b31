// Path helpers of the laptop tools beyond the public ones in tools.h; the home folder and
// the shared path helpers are in base/paths.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"

namespace brisko::tools::paths {

// "." dropped, ".." removes the component before it (nothing at the root).
std::string normalize_lexically(std::string_view path);

// "/a" + "b" = "/a/b"; "/" + "b" = "/b".
std::string join(std::string_view folder, std::string_view name);

}  // namespace brisko::tools::paths
