// Replays a fuzz target's seed corpus through the target's own entry in the normal test run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace brisko::test {

// Calls `entry` with the bytes of every file in `dir`, in name order; the number replayed. An
// entry that throws fails the test naming the file; one that crashes the process names the file
// on stderr first. An empty or missing corpus fails the test: it would test nothing.
std::size_t replay_corpus(const std::filesystem::path& dir,
                          const std::function<void(const std::string& bytes)>& entry);

}  // namespace brisko::test
