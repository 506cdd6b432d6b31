#include "source/wav_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace meeting_audio {

std::expected<WavData, std::string> parse_wav(std::span<const std::uint8_t> bytes) {
    WavData out;
    if (auto error = decode_wav(bytes, out)) return std::unexpected(std::move(*error));
    return out;
}

std::expected<WavData, std::string> read_wav_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        return std::unexpected(std::string(std::strerror(error)) + " (os error " +
                               std::to_string(error) + ")");
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("couldn't read the file");
    return parse_wav(bytes);
}

}  // namespace meeting_audio
