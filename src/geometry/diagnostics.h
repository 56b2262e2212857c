// Failure and warn: the only way problems reach the user.
#pragma once
#include <string>

// A fatal problem: the complete message, final newline included. The driver prints it on the
// standard error stream and exits with status 1; nothing below the driver prints or exits.
struct Failure {
    std::string message;
    // Where a file reader stopped, one line ("  at scene.rt3:12: RADIUS 1.0\n") or empty. It is
    // shown only on a terminal: redirected, standard error carries the message alone.
    std::string detail;
};

// Formats like printf (the compiler checks the arguments), then throws a Failure.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char *format, ...);

// A non-fatal message, written to the standard error stream at once.
void warn(const char *message);

constexpr const char *zero_vector_warning = "Warning: Cannot normalize 0 vector!\n";
