#include "speech_corpus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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

std::vector<float> read_samples(const std::string& raw) {
    std::ifstream in(raw, std::ios::binary);
    std::vector<float> out;
    float x = 0;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x)) out.push_back(x);
    return out;
}

#ifdef BRISKO_SPEECH_CACHE
// The build tree keeps each speech it was asked for, so the many test processes of one build
// run espeak-ng and sox once per text rather than once each. Named by a hash of what was asked
// (FNV-1a, the same in every run); a file appears whole or not at all.
std::filesystem::path cached_path(const std::string& voice, const std::string& text,
                                  std::uint32_t rate) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : voice + '\n' + std::to_string(rate) + '\n' + text) {
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.f32", static_cast<unsigned long long>(h));
    return std::filesystem::path(BRISKO_SPEECH_CACHE) / name;
}

void keep(const std::string& raw, const std::filesystem::path& cached) {
    std::error_code ec;
    std::filesystem::create_directories(cached.parent_path(), ec);
    const std::filesystem::path part =
        cached.string() + ".part" + std::to_string(static_cast<long>(::getpid()));
    std::filesystem::copy_file(raw, part, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::rename(part, cached, ec);
    if (ec) std::filesystem::remove(part, ec);
}
#endif

}  // namespace

std::expected<std::vector<float>, std::string> speak(const std::filesystem::path& stem,
                                                     const std::string& voice,
                                                     const std::string& text, std::uint32_t rate) {
#ifdef BRISKO_SPEECH_CACHE
    const std::filesystem::path cached = cached_path(voice, text, rate);
    if (std::error_code ec; std::filesystem::is_regular_file(cached, ec)) {
        auto samples = read_samples(cached.string());
        if (!samples.empty()) return samples;
    }
#endif
    const std::string wav = stem.string() + ".wav", raw = stem.string() + ".f32";
    if (run_quietly({"espeak-ng", "-v", voice, "-w", wav, text}) != 0)
        return std::unexpected("espeak-ng could not speak with voice " + voice);
    // Float samples straight from sox: no second rounding to 16 bits.
    if (run_quietly({"sox", wav, "-r", std::to_string(rate), "-c", "1", "-b", "32", "-e",
                     "floating-point", "-t", "raw", raw}) != 0)
        return std::unexpected("sox could not convert " + wav);
    if (std::error_code ec; !std::filesystem::is_regular_file(raw, ec))
        return std::unexpected("could not read " + raw);
#ifdef BRISKO_SPEECH_CACHE
    keep(raw, cached);
#endif
    return read_samples(raw);
}

}  // namespace speech_corpus
