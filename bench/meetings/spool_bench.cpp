// The spool's cost per passage: put (seal + a new 0600 file) and read (read + open + parse),
// then removal, on the file system under $TMPDIR. Sizes: one second of 16 kHz 16-bit speech, ten
// seconds, and a minute-long passage.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "meetings/spool.h"

namespace {

namespace fs = std::filesystem;
using brisko::OfflineSpool;
using brisko::SpeechChunk;

// Builds $TMPDIR (or /tmp when it is unset or empty) / brisko-spool-bench-<pid> / meeting-spool;
// the pid keeps two runs at once apart, and main removes the pid folder at the end.
fs::path bench_root() {
    const char* tmp = std::getenv("TMPDIR");
    return fs::path(tmp && *tmp ? tmp : "/tmp") /
           ("brisko-spool-bench-" + std::to_string(::getpid())) / "meeting-spool";
}

// Fills the audio with the repeating byte pattern i*31+7 (wrapping in char), so it starts at 7
// rather than being all zeros; the other fields are fixed values.
SpeechChunk passage(std::size_t wav_bytes) {
    SpeechChunk c{"them", 7, 123456, std::string(wav_bytes, '\0')};
    for (std::size_t i = 0; i < wav_bytes; ++i) c.wav[i] = static_cast<char>(i * 31 + 7);
    return c;
}

void BM_PutReadRemove(benchmark::State& state) {
    auto spool = OfflineSpool::prepare(bench_root(), 1);
    if (!spool) {
        state.SkipWithError(spool.error().c_str());
        return;
    }
    // The passage is built once, outside the timed loop, so its cost never counts.
    const auto chunk = passage(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto n = spool->put(chunk);
        if (!n) {
            state.SkipWithError(n.error().text.c_str());
            break;
        }
        auto back = spool->read(*n);
        // A read that succeeds but returns a different size also stops the run.
        if (!back || back->wav.size() != chunk.wav.size()) {
            state.SkipWithError("read back failed");
            break;
        }
        benchmark::DoNotOptimize(back->wav.data());
        spool->remove(*n);
    }
    // Bytes per second come from iterations times passage size: 100 iterations of one second
    // (32,000 bytes) report 3.2 MB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Put(benchmark::State& state) {
    auto spool = OfflineSpool::prepare(bench_root(), 2);
    if (!spool) {
        state.SkipWithError(spool.error().c_str());
        return;
    }
    const auto chunk = passage(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto n = spool->put(chunk);
        if (!n) {
            state.SkipWithError(n.error().text.c_str());
            break;
        }
        // Removal is untimed, so only put is measured while the spool never holds more than one
        // passage.
        state.PauseTiming();
        spool->remove(*n);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Read(benchmark::State& state) {
    auto spool = OfflineSpool::prepare(bench_root(), 3);
    if (!spool) {
        state.SkipWithError(spool.error().c_str());
        return;
    }
    const auto chunk = passage(static_cast<std::size_t>(state.range(0)));
    // One passage is put before the loop and read over and over; this benchmark never removes it.
    auto n = spool->put(chunk);
    if (!n) {
        state.SkipWithError(n.error().text.c_str());
        return;
    }
    for (auto _ : state) {
        auto back = spool->read(*n);
        if (!back) {
            state.SkipWithError(back.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(back->wav.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// 16,000 samples a second at 2 bytes each; the minute-long case is 1,920,000 bytes.
constexpr std::int64_t kSecond = 32'000;  // 16 kHz, 16-bit mono
BENCHMARK(BM_PutReadRemove)->Arg(kSecond)->Arg(10 * kSecond)->Arg(60 * kSecond);
BENCHMARK(BM_Put)->Arg(kSecond)->Arg(10 * kSecond)->Arg(60 * kSecond);
BENCHMARK(BM_Read)->Arg(kSecond)->Arg(10 * kSecond)->Arg(60 * kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The spools deleted their session folders; the per-run root goes too.
    std::error_code ec;
    // The parent of bench_root is the per-pid folder; the error_code overload keeps a failed
    // removal from throwing.
    fs::remove_all(bench_root().parent_path(), ec);
    return 0;
}
