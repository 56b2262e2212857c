/*
 * Measures elapsed time and peak memory, and lays out the figures gathered during a run as a text
 * block. The stats struct is only read here; whoever renders fills it before the block is built.
 * Each figure goes through one formatting helper, which keeps the labels and figures in two
 * columns.
 */
#include "driver/run_stats.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <sys/resource.h>

namespace {
// One line of the block: the label in a column of its own, then the figure.
[[gnu::format(printf, 3, 4)]] void add_line(std::string &text, const char *label, const char *format, ...) {
    char figure[160];
    va_list arguments;
    va_start(arguments, format);
    // Cuts a figure longer than 159 characters instead of overrunning the buffer.
    std::vsnprintf(figure, sizeof figure, format, arguments);
    va_end(arguments);
    char line[200];
    // Two spaces, a label padded to 16, a space and at most 159 characters make 178, so the line
    // fits in 200.
    std::snprintf(line, sizeof line, "  %-16s %s", label, figure);
    text += line;
    text += '\n';
}

// With 3000000 rays in 1.5 seconds the figure reads "3000000 (2.00M/s)".
void add_rays(std::string &text, const char *label, std::uint64_t rays, double seconds) {
    // A render too short for the clock has no meaningful rate.
    if (seconds > 0.0)
        add_line(text, label, "%" PRIu64 " (%.2fM/s)", rays, static_cast<double>(rays) / seconds / 1e6);
    else
        add_line(text, label, "%" PRIu64, rays);
}
}  // namespace

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long peak_memory_kib() {
    struct rusage usage;
    // A failed query gives 0, which the block then prints as 0.0 MiB.
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return usage.ru_maxrss;  // KiB on Linux
}

std::string stats_text(const RunStats &stats, const IndexSize &index_size, int index_depth, long peak_kib) {
    std::string text = "stats:\n";
    add_line(text, "views", "%d", stats.views);
    add_line(text, "read", "%.3f s", stats.read_seconds);
    add_line(text, "build index", "%.3f s", stats.index_seconds);
    add_line(text, "render", "%.3f s", stats.render_seconds);
    add_line(text, "write", "%.3f s", stats.write_seconds);
    const RayCounts &rays = stats.rays;
    // Every kind is divided by the same whole render time, so a rate is that kind's share of the
    // throughput, not its own speed.
    add_rays(text, "primary rays", rays.primary, stats.render_seconds);
    add_rays(text, "reflected rays", rays.reflected, stats.render_seconds);
    add_rays(text, "refracted rays", rays.refracted, stats.render_seconds);
    add_rays(text, "shadow rays", rays.shadow, stats.render_seconds);
    add_rays(text, "all rays", rays.total(), stats.render_seconds);
    add_line(text, "index", "%s, %" PRIu64 " nodes, %" PRIu64 " box nodes, %" PRIu64 " bytes, depth %d",
             index_size.kind, index_size.nodes, index_size.box_nodes, index_size.bytes, index_depth);
    add_line(text, "peak memory", "%.1f MiB", static_cast<double>(peak_kib) / 1024.0);
    return text;
}
