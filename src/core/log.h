// Structured console logging: one line per record with time, level, target, message and fields.
// Targets are module paths such as "brisko_desktop_lib::config"; the filter comes from BRISKO_LOG.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace brisko::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Directive {
    std::string target;  // empty: every target
    Level level;
};

// A filter is a list of directives; the longest matching target wins.
struct Filter {
    std::vector<Directive> directives;
    bool enabled(Level level, std::string_view target) const;
};

// The default filter: the program's own targets at info and above, nothing else.
Filter default_filter();
// Parses "target=level,level,target" directives; nullopt when any directive fails to parse.
std::optional<Filter> parse_filter(std::string_view text);
// The filter from the BRISKO_LOG value (nullptr when unset); falls back to the default.
Filter filter_from_env(const char* value);
// Colour is on unless NO_COLOR holds a non-empty text (UTF-8).
bool colour_from_env(const char* no_color);

struct Field {
    std::string_view key;
    std::string value;
    bool quoted = false;

    Field(std::string_view k, std::string_view v) : key(k), value(v), quoted(true) {}
    Field(std::string_view k, const char* v) : key(k), value(v), quoted(true) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v), quoted(true) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    template <typename N>
        requires std::is_arithmetic_v<N>
    Field(std::string_view k, N v) : key(k), value(std::to_string(v)) {}
};

// Installs the process-wide logger. A second call keeps the first configuration.
void init(Filter filter, bool colour);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Renders one record as a console line (without the newline); used by write and by tests.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    write(Level::Debug, target, message, fields);
}

}  // namespace brisko::log
