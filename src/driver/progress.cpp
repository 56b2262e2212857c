#include "driver/progress.h"

#include <cmath>

#include <sys/ioctl.h>

namespace {
// Clears from the cursor to the end of the terminal line.
constexpr const char *clear_to_end_of_line = "\x1b[K";
// Redraws closer together than this would only flicker.
constexpr std::chrono::milliseconds redraw_interval{100};

std::string rate_text(double rays_per_second) {
    char text[32];
    if (rays_per_second < 1e3) {
        std::snprintf(text, sizeof text, "%.0f rays/s", rays_per_second);
    } else if (rays_per_second < 1e6) {
        std::snprintf(text, sizeof text, "%.1fk rays/s", rays_per_second / 1e3);
    } else if (rays_per_second < 1e9) {
        std::snprintf(text, sizeof text, "%.2fM rays/s", rays_per_second / 1e6);
    } else {
        std::snprintf(text, sizeof text, "%.2fG rays/s", rays_per_second / 1e9);
    }
    return text;
}

// Whole seconds, rounded up so that the line never claims to be done early.
std::string duration_text(double seconds) {
    const long long total = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (total < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    }
    return text;
}

double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The terminal's width, or 0 when it does not say.
std::size_t terminal_columns(std::FILE *stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

void draw(ProgressLine &line, std::string text) {
    line.last_draw = std::chrono::steady_clock::now();
    // A line that wrapped could not be redrawn in place: cut it to fit, and keep the last
    // column free so the cursor never moves on to the next line.
    const std::size_t columns = terminal_columns(line.stream);
    if (columns > 0 && text.size() >= columns) text.resize(columns - 1);
    const std::string output = "\r" + text + clear_to_end_of_line;
    std::fputs(output.c_str(), line.stream);
    std::fflush(line.stream);
    line.shown = true;
}
}  // namespace

std::string progress_text(const ProgressFigures &figures) {
    std::string text;
    if (figures.view_count > 0) {
        text += "view " + std::to_string(figures.view_index + 1) + "/" +
                std::to_string(figures.view_count) + "  ";
    }
    const double view_share =
        figures.rows_total > 0 ? static_cast<double>(figures.rows_done) / figures.rows_total : 0.0;
    char percent[8];
    // Rounded down: 100 % only once the last row is in.
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(view_share * 100.0));
    text += percent;
    if (figures.rays > 0 && figures.view_seconds > 0.0)
        text += "  " + rate_text(static_cast<double>(figures.rays) / figures.view_seconds);
    const int views = figures.view_count > 0 ? figures.view_count : 1;
    const double run_share = (figures.view_index + view_share) / views;
    if (figures.rows_done > 0 && run_share > 0.0 && figures.run_seconds > 0.0) {
        const double left = figures.run_seconds * (1.0 - run_share) / run_share;
        // Anything beyond a thousand hours says no more than "long".
        if (left >= 0.0 && left < 3.6e6) text += "  " + duration_text(left) + " left";
    }
    return text;
}

ProgressLine::~ProgressLine() { clear_progress(*this); }

void start_view_progress(ProgressLine &line, int view_index, int view_count) {
    if (!line.enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!line.started) {
        line.run_start = now;
        line.started = true;
    }
    line.view_start = now;
    line.view_index = view_index;
    line.view_count = view_count;
    line.counted = false;
    ProgressFigures figures;
    figures.view_index = view_index;
    figures.view_count = view_count;
    figures.run_seconds = seconds_between(line.run_start, now);
    draw(line, progress_text(figures));
}

void show_progress(ProgressLine &line, const RenderProgress &progress) {
    if (!line.enabled) return;
    if (progress.rows_done >= progress.rows_total) {
        clear_progress(line);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first figures of a view are shown at once, so even a quick image shows its rate.
    if (line.counted && now - line.last_draw < redraw_interval) return;
    line.counted = true;
    ProgressFigures figures;
    figures.view_index = line.view_index;
    figures.view_count = line.view_count;
    figures.rows_done = progress.rows_done;
    figures.rows_total = progress.rows_total;
    figures.rays = progress.rays;
    figures.view_seconds = seconds_between(line.view_start, now);
    figures.run_seconds = seconds_between(line.run_start, now);
    draw(line, progress_text(figures));
}

void clear_progress(ProgressLine &line) {
    if (!line.enabled || !line.shown) return;
    std::fputs(progress_clear_text, line.stream);
    std::fflush(line.stream);
    line.shown = false;
}
