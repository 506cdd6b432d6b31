// The home folder and the forms in which paths are shown to the person.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko {

// HOME when set and not empty, else this account's home folder in the user database.
std::optional<std::string> home_dir();
// This account's home folder in the user database alone, for callers that refuse what HOME says.
std::optional<std::string> user_db_home();

// Whether the path starts at the root ("/").
bool has_root(std::string_view path);
// The components of a path: empty and "." components dropped, except the leading "." of a
// relative path. The root is not a component, so "/a" and "a" give the same list: ask
// has_root where that matters.
std::vector<std::string_view> path_components(std::string_view path);

// The rest of `path` after `home` when it lies inside it, compared component by component, so
// /home/ada2 is not inside /home/ada and a trailing separator makes no difference. "" for home
// itself.
std::optional<std::string> home_relative(std::string_view path, std::string_view home);

// Whether `path` lies inside `folder` (a folder lies inside itself).
bool lies_inside(std::string_view path, std::string_view folder);

// realpath(3), refusing paths that hold a NUL byte; the errno on failure.
std::optional<std::string> real_path(const std::string& path, int* err = nullptr);

// How the home folder itself is written: "~" in tool output and grant labels, "~/" in the list
// of granted folders.
enum class HomeItself { tilde, tilde_slash };

// "~/" and the rest for a path inside `home`, `itself` for home itself, else the path unchanged.
std::string home_display(std::string_view path, std::string_view home, HomeItself itself);

}  // namespace brisko
