/*
 * Builds a printf-style message of any length and throws it as a Failure; warnings go straight
 * out.
 */
#include "geometry/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void fail(const char *format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    // The measuring pass uses up its argument list, so it gets a copy and the second pass the
    // original.
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string message;
    if (length > 0) {
        std::vector<char> text(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, arguments);
        message.assign(text.data(), static_cast<std::size_t>(length));
    }
    va_end(arguments);
    throw Failure{message, {}};
}

void warn(const char *message) { std::fputs(message, stderr); }
