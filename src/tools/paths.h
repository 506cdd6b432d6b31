// Path helpers of the laptop tools beyond the public ones in tools.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko::tools::paths {

// HOME when set and not empty, else the account's home folder in the user database.
std::optional<std::string> home_folder();

// The rest of `path` after `home` when it lies inside it, compared component by component.
std::optional<std::string> home_relative(std::string_view path, std::string_view home);

// Whether `path` lies inside `folder` (component-wise prefix; a folder lies inside itself).
bool lies_inside(std::string_view path, std::string_view folder);

// "." dropped, ".." removes the component before it (nothing at the root).
std::string normalize_lexically(std::string_view path);

// realpath(3), refusing paths that hold a NUL byte; the errno on failure.
std::optional<std::string> real_path(const std::string& path, int* err = nullptr);

// "/a" + "b" = "/a/b"; "/" + "b" = "/b".
std::string join(std::string_view folder, std::string_view name);

}  // namespace brisko::tools::paths
