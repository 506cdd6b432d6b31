#include "speech_corpus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

extern char** environ;

namespace speech_corpus {
namespace {

// Runs a program with its output thrown away; its exit status, or -1 when it could not start.
// No shell between: voices, texts and paths go through as they are.
int run_quietly(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<std::vector<float>, std::string> speak(const std::filesystem::path& stem,
                                                     const std::string& voice,
                                                     const std::string& text, std::uint32_t rate) {
    const std::string wav = stem.string() + ".wav", raw = stem.string() + ".f32";
    if (run_quietly({"espeak-ng", "-v", voice, "-w", wav, text}) != 0)
        return std::unexpected("espeak-ng could not speak with voice " + voice);
    // Float samples straight from sox: no second rounding to 16 bits.
    if (run_quietly({"sox", wav, "-r", std::to_string(rate), "-c", "1", "-b", "32", "-e",
                     "floating-point", "-t", "raw", raw}) != 0)
        return std::unexpected("sox could not convert " + wav);
    std::ifstream in(raw, std::ios::binary);
    if (!in) return std::unexpected("could not read " + raw);
    std::vector<float> out;
    float x = 0;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
    return out;
}

}  // namespace speech_corpus
