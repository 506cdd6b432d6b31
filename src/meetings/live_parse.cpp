// Reading the service's answers and building segments from their final words.
#include "meetings/live_parse.h"

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "base/text.h"

namespace brisko {

using nlohmann::json;

namespace {

std::optional<std::uint64_t> non_negative(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return std::nullopt;
}

std::optional<std::string> speaker_of(const json* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (auto n = non_negative(v)) return std::to_string(*n);
    return std::nullopt;
}

std::optional<SttWord> read_word(const json& token) {
    if (bool_member(token, "is_final") != true) return std::nullopt;
    auto text = string_member(token, "text");
    if (!text || text->empty()) return std::nullopt;
    SttWord w;
    w.text = std::move(*text);
    w.speaker = speaker_of(json_member(token, "speaker"));
    w.language = string_member(token, "language");
    w.start_ms = non_negative(json_member(token, "start_ms")).value_or(0);
    w.end_ms = non_negative(json_member(token, "end_ms")).value_or(0);
    return w;
}

// The longest start of the text that fits in `bytes` without cutting a character in two.
std::string_view utf8_head(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

}  // namespace

std::uint64_t stream_to_meeting_ms(const AnchorTable& anchors, std::uint64_t t) {
    if (anchors.empty()) return t;
    if (t < anchors.front().first) return anchors.front().second;
    // The last anchor at or before t.
    auto it = std::upper_bound(anchors.begin(), anchors.end(), t,
                               [](std::uint64_t v, const auto& a) { return v < a.first; });
    --it;
    // The service's times are outside input: a huge one saturates instead of wrapping round.
    return saturating_add(t - it->first, it->second);
}

std::string stt_config_message(const SttSession& session, const std::vector<std::string>& hints) {
    json config = session.config.is_object() ? session.config : json::object();
    config["model"] = json_str_value(session.model);
    // The service may have chosen these for the session; its values win.
    if (!config.contains("audio_format")) config["audio_format"] = "pcm_s16le";
    if (!config.contains("sample_rate")) config["sample_rate"] = kSttSampleRate;
    if (!config.contains("num_channels")) config["num_channels"] = 1;
    if (!hints.empty()) config["language_hints"] = json_string_array(hints);
    return dump_compact(config);
}

SttAnswer parse_stt_answer(std::string_view text) {
    SttAnswer answer;
    // Not JSON holds nothing, nor does an answer too large or too deep to be one. A key given
    // twice keeps its last value, as the service's answers have always been read.
    const json message =
        read_json(text, {.max_bytes = kMaxSttAnswerBytes, .refuse_duplicate_keys = false})
            .value_or(nullptr);
    if (!message.is_object()) return answer;
    if (auto code = non_negative(json_member(message, "error_code"))) {
        answer.error = "Soniox error " + std::to_string(*code) + ": " +
                       string_member(message, "error_message").value_or("");
        answer.error_code = *code;
        return answer;
    }
    if (const json* tokens = json_member(message, "tokens"); tokens && tokens->is_array()) {
        std::size_t text_bytes = 0;
        for (const json& token : *tokens) {
            auto w = read_word(token);
            if (!w) continue;
            text_bytes += w->text.size();
            if (answer.words.size() == kMaxWordsPerAnswer || text_bytes > kMaxTextPerAnswer) break;
            answer.words.push_back(std::move(*w));
        }
    }
    answer.finished = bool_member(message, "finished") == true;
    return answer;
}

bool stt_status_mendable(std::uint64_t status) {
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

bool stt_close_mendable(std::optional<std::uint16_t> code) {
    if (!code) return true;
    switch (*code) {
        case 1000:  // normal: the service ended this connection
        case 1001:  // going away
        case 1006:  // ended without a close frame
        case 1011:  // a fault of its own
        case 1012:  // restarting
        case 1013:  // try again later
        case 1014:  // bad gateway
        case 3008:  // timeout
            return true;
        default:
            return false;
    }
}

std::chrono::seconds stt_retry_base(unsigned tries) {
    constexpr std::chrono::seconds kFirst{1};
    constexpr std::chrono::seconds kLongest{60};
    return std::min<std::chrono::seconds>(kFirst * (1u << std::min(tries, 6u)), kLongest);
}

std::chrono::nanoseconds stt_retry_wait(std::chrono::nanoseconds base, double draw) {
    const double factor = 0.8 + 0.4 * std::clamp(draw, 0.0, 1.0);
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
}

void note_frame(AnchorTable& anchors, std::uint64_t samples_before, std::uint64_t ms) {
    const std::uint64_t stream_ms = samples_before * 1000 / kSttSampleRate;
    if (!anchors.empty()) {
        const auto& [last_stream, last_meeting] = anchors.back();
        // Only speech is sent, so any jump in the pipeline's time starts a new stretch.
        if (stream_ms - last_stream + last_meeting == ms) return;
    }
    anchors.emplace_back(stream_ms, ms);
}

void SegmentBuilder::add(const SttWord& word, const AnchorTable& anchors,
                         std::uint64_t audio_sent_ms, SegmentBatch& batch) {
    if (word.text == "<end>" || word.text == "<fin>") {
        complete(batch);
        return;
    }
    const std::uint64_t allowance =
        saturating_add(kTextAllowanceBytes, audio_sent_ms / 1000 * kTextBytesPerAudioSecond);
    if (kept_bytes_ > allowance || word.text.size() > allowance - kept_bytes_) return;
    kept_bytes_ += word.text.size();
    const std::uint64_t start = stream_to_meeting_ms(anchors, word.start_ms);
    const std::uint64_t end = std::max(start, stream_to_meeting_ms(anchors, word.end_ms));
    if (pending_) {
        const bool same_speaker =
            !word.speaker || (pending_->speaker && *pending_->speaker == *word.speaker);
        const std::uint64_t length = end > pending_->start_ms ? end - pending_->start_ms : 0;
        const std::uint64_t audio =
            audio_sent_ms > pending_audio_start_ ? audio_sent_ms - pending_audio_start_ : 0;
        const bool fits = pending_->text.size() + word.text.size() <= kMaxSegmentBytes;
        if (same_speaker && length <= kLongestSegmentMs && audio <= kLongestSegmentMs && fits) {
            // The service splits words into pieces that carry their own spaces.
            pending_->text += word.text;
            pending_->end_ms = end;
            if (!pending_->language) pending_->language = word.language;
            return;
        }
    }
    complete(batch);
    pending_audio_start_ = audio_sent_ms;
    pending_ = TranscriptSegment{.text = std::string(utf8_head(word.text, kMaxSegmentBytes)),
                                 .speaker = word.speaker,
                                 .language = word.language,
                                 .start_ms = start,
                                 .end_ms = end};
}

void SegmentBuilder::complete(SegmentBatch& batch) {
    if (!pending_) return;
    TranscriptSegment s = std::move(*pending_);
    pending_.reset();
    const auto trimmed = text::trim(s.text);
    if (trimmed.empty()) return;
    s.text = std::string(trimmed);
    batch.push_back(std::move(s));
}

}  // namespace brisko
