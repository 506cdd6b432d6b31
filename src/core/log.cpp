/*
 * Implements the console logger. A filter of directives decides, per target and level, whether a
 * record is written, and format_line renders it as one line with a UTC stamp, a padded level, the
 * target, the escaped message and the fields. init builds the logger once and publishes it through
 * an atomic pointer; enabled and write do nothing until then.
 */
#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "base/utf8.h"

namespace brisko::log {
namespace {

constexpr std::string_view kOwnTarget = "brisko_desktop_lib";

struct Logger {
    Filter filter;
    bool colour = true;
    std::shared_ptr<spdlog::logger> out;
};

// Set once by init and never freed here, so a pointer loaded by any thread stays valid for the
// rest of the run.
std::atomic<Logger*> g_logger{nullptr};
std::once_flag g_once;

// A prefix matches only whole path segments: "a::b" matches "a::b" and "a::b::c" but not "a::bc".
// An empty prefix matches everything.
bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Only spaces and tabs surround the parts of a filter.
std::string_view trim(std::string_view s) { return text::trim_ascii(s, " \t"); }

const char* level_name(Level l) {
    switch (l) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
        default:
            return "  OFF";
    }
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        default:
            return "\x1b[35m";
    }
}

void append_hex(std::string& out, const char* prefix, unsigned value, const char* suffix) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%02x%s", prefix, value, suffix);
    out += buf;
}

// Messages and field values carry outside text (device names, error texts, paths). Control
// characters are written as escapes so such text cannot move the cursor, recolour the terminal
// or start a line that looks like a record of its own; bytes that are not UTF-8 are written as
// \x.. so the line stays valid text. `quote` also escapes '"' and '\\' for quoted values.
void append_escaped(std::string& out, std::string_view v, bool quote) {
    while (!v.empty()) {
        const auto c = static_cast<unsigned char>(v[0]);
        const std::size_t n = utf8_sequence_length(v);
        // A zero length marks a byte that starts no valid UTF-8 sequence; it is escaped alone and
        // the scan resumes at the next byte.
        if (n == 0) {
            append_hex(out, "\\x", c, "");
            v.remove_prefix(1);
            continue;
        }
        if (n == 1) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == 0x7F) {
                append_hex(out, "\\u{", c, "}");
            } else {
                if (quote && (c == '"' || c == '\\')) out += '\\';
                out += static_cast<char>(c);
            }
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(v[1]) <= 0x9F) {
            // C1 controls (U+0080..U+009F): CSI and friends for terminals that honour them.
            append_hex(out, "\\u{", static_cast<unsigned char>(v[1]), "}");
        } else {
            out.append(v.substr(0, n));
        }
        v.remove_prefix(n);
    }
}

void append_quoted(std::string& out, std::string_view v) {
    out += '"';
    append_escaped(out, v, true);
    out += '"';
}

}  // namespace

// The directive with the longest matching target decides, and on equal lengths the later one wins
// because of >=. For example, "info,brisko_desktop_lib::net=debug" passes debug for
// brisko_desktop_lib::net::tls but only info for brisko_desktop_lib::config. With no match, the
// record is dropped.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        if (target_matches(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    }
    if (!best) return false;
    // A record at Off is never written. A directive at Off lets nothing through, since every real
    // level ranks above it.
    return level != Level::Off && level <= best->level;
}

Filter default_filter() { return Filter{{Directive{std::string(kOwnTarget), Level::Info}}}; }

// Parts are split on commas and trimmed, and empty parts such as those in "a,,b" are skipped. A
// bare level applies to every target, a bare target enables it at trace, and one bad part rejects
// the whole text.
std::optional<Filter> parse_filter(std::string_view text) {
    Filter f;
    while (true) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                if (auto lvl = parse_level(part)) {
                    f.directives.push_back({"", *lvl});
                } else if (valid_target(part)) {
                    f.directives.push_back({std::string(part), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim(part.substr(0, eq));
                auto lvl = parse_level(trim(part.substr(eq + 1)));
                if (!lvl || !valid_target(target)) return std::nullopt;
                f.directives.push_back({std::string(target), *lvl});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return f;
}

Filter filter_from_env(const char* value) {
    // Text that is not UTF-8, or that does not parse, gives the default filter rather than no
    // logging at all.
    if (value == nullptr || !valid_utf8(value)) return default_filter();
    if (auto f = parse_filter(value)) return *f;
    return default_filter();
}

// A value that is not text (not UTF-8) counts as unset, like an empty one.
bool colour_from_env(const char* no_color) {
    return no_color == nullptr || *no_color == '\0' || !valid_utf8(no_color);
}

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
    // gmtime_r renders the stamp in UTC, matching the trailing Z. The microsecond part is the
    // remainder, so 123456 prints as .123456 and 42 as .000042.
    std::time_t secs = static_cast<std::time_t>(unix_micros / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(unix_micros % 1'000'000));
    std::string line;
    line.reserve(64 + target.size() + message.size());
    // With colour on, each part gets its own escape and reset: a dim stamp and target, a colour
    // per level, and italic keys. Plain output contains none of these bytes.
    if (colour) line += "\x1b[2m";
    line += stamp;
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += level_colour(level);
    line += level_name(level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    if (colour) line += "\x1b[2m";
    line += target;
    line += ':';
    if (colour) line += "\x1b[0m";
    line += ' ';
    append_escaped(line, message, false);
    // String fields are quoted, with '"' and '\' escaped, so a value holding spaces or '=' stays
    // one field; numbers and booleans are written bare.
    for (const auto& f : fields) {
        line += ' ';
        if (colour) line += "\x1b[3m";
        line += f.key;
        if (colour) line += "\x1b[0m";
        line += '=';
        if (f.quoted) {
            append_quoted(line, f.value);
        } else {
            append_escaped(line, f.value, false);
        }
    }
    return line;
}

void init(Filter filter, bool colour) {
    std::call_once(g_once, [&] {
        auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        auto out = std::make_shared<spdlog::logger>("brisko", sink);
        // The spdlog logger passes every level and flushes each line, because Filter decides
        // before formatting; "%v" prints the preformatted line as it is.
        out->set_pattern("%v");
        out->set_level(spdlog::level::trace);
        out->flush_on(spdlog::level::trace);
        // The acquire loads in enabled and write pair with this store, so a thread that sees the
        // pointer also sees a fully built Logger.
        g_logger.store(new Logger{std::move(filter), colour, std::move(out)});
    });
}

bool enabled(Level level, std::string_view target) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    return l != nullptr && l->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    Logger* l = g_logger.load(std::memory_order_acquire);
    // The filter is checked before the clock is read or the line is formatted, so a disabled
    // record costs only this check.
    if (l == nullptr || !l->filter.enabled(level, target)) return;
    auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    l->out->info(format_line(now, level, target, message, fields, l->colour));
}

}  // namespace brisko::log
