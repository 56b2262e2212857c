// ProgressLine: one self-updating line on a terminal while images are rendered.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "render/render.h"

// Goes back to the start of the line and clears it to its end.
constexpr const char *progress_clear_text = "\r\x1b[K";

// What the line shows, as counted and timed so far.
struct ProgressFigures {
    int view_index = 0;  // counted from 0
    int view_count = 0;  // 0 in the single-image run: no view number is shown
    int rows_done = 0;
    int rows_total = 0;  // 0 while unknown: the line shows 0 %
    std::uint64_t rays = 0;
    double view_seconds = 0.0;  // since this view's render began
    double run_seconds = 0.0;   // since the first view's render began
};

// The text of the line, without the carriage return, for instance
// "view 3/24  45%  1.25M rays/s  0:42 left". The time left is for the whole run, estimated
// from the share of rows done so far over all views; it is left out until a row is done.
std::string progress_text(const ProgressFigures &figures);

// A line that exists only when enabled (the driver enables it when standard error is a
// terminal); a disabled line never writes a byte, so redirected output is left untouched.
// Each redraw starts with a carriage return and ends by clearing the rest of the terminal
// line; clearing leaves the cursor at the start of an empty line, so whatever is printed
// next starts on a clean line.
struct ProgressLine {
    std::FILE *stream = nullptr;
    bool enabled = false;
    bool shown = false;  // something of the line is on the terminal
    int view_index = 0;
    int view_count = 0;
    std::chrono::steady_clock::time_point run_start{};
    std::chrono::steady_clock::time_point view_start{};
    std::chrono::steady_clock::time_point last_draw{};
    bool started = false;  // run_start is set
    bool counted = false;  // this view's line has shown figures from the render

    // A failure that unwinds past the line clears it before the message is printed.
    ~ProgressLine();
};

// Called right before a view is rendered (index 0 and count 0 in the single-image run):
// restarts the view's clock and shows the line at 0 %.
void start_view_progress(ProgressLine &line, int view_index, int view_count);

// The render's report: redraws the line (the first report of a view at once, then at most
// ten times a second, however often rows finish), or clears it once every row is done. The render's last report comes before
// anything else it prints, so the line is gone by then.
void show_progress(ProgressLine &line, const RenderProgress &progress);

// Erases the line if it is shown.
void clear_progress(ProgressLine &line);
