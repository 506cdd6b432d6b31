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

#include "testing/temp_dir.h"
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
        ASSERT_FALSE(tmp_.path().empty());
        root_ = real(tmp_.path());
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
    }

    fs::path dir(const std::string& rel) {
        fs::create_directories(root_ / rel);
        return real(root_ / rel);
    }

    ToolResult call(std::string_view tool, const json& args, std::vector<fs::path> folders) {
        return run_file_tool(tool, args, folders);
    }

    // Removed at the end also where a test left folders without permissions.
    brisko::test::TempDir tmp_{"tools"};
    fs::path root_;
    fs::path home_;
    std::optional<std::string> saved_home_;
};

}  // namespace brisko::tools::testing
