// Helpers for the laptop tool tests: a temporary folder tree, a home folder and tool calls.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/tools.h"

namespace brisko::tools::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string real(const fs::path& p) { return fs::canonical(p).native(); }

inline void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh temporary folder (its real path) with HOME pointed at <root>/home.
class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/brisko-tools-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = real(tmpl);
        home_ = root_ / "home";
        fs::create_directories(home_);
        if (const char* h = std::getenv("HOME")) saved_home_ = h;
        ::setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home_) {
            ::setenv("HOME", saved_home_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        std::error_code ec;
        // Unreadable folders made by a test must not stop the clean-up.
        for (auto it = fs::recursive_directory_iterator(
                 root_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
            }
        }
        fs::remove_all(root_, ec);
    }

    fs::path dir(const std::string& rel) {
        fs::create_directories(root_ / rel);
        return real(root_ / rel);
    }

    ToolResult call(std::string_view tool, const json& args, std::vector<fs::path> folders) {
        return run_file_tool(tool, args, folders);
    }

    fs::path root_;
    fs::path home_;
    std::optional<std::string> saved_home_;
};

}  // namespace brisko::tools::testing
