#include "scene/parallel_reader.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "scene/line_reader.h"
#include "scene/sphere_block.h"

// How the threads share the section. A block's extent depends only on its own lines, but
// where a block begins depends on all the lines before it, so the section is read in three
// steps:
//  1. Each piece of the file (piece_bytes long) looks, from its first line start on, for the
//     first line that seems to open a block: it contains SPHERE and the next content line
//     begins with CENTER:. That is only a guess (its sync point).
//  2. Each piece walks the blocks from its sync point, counting them without checking them,
//     up to the first block that begins at or after the next piece's sync point. Then, in
//     order, the walks are chained from the section's true start: a walk counts when it
//     begins exactly where the blocks before it ended, so the guesses that prove right give
//     every block its index; where a guess was wrong, the blocks are walked again from where
//     the last good walk ended, on this thread, up to the next sync point that they reach
//     exactly. Each chained run is a segment with the index of its first block.
//  3. Each segment reads and checks its blocks in full, into their places in spheres. The
//     first failing block in file order is the one the single pass would have stopped at.
// Physical lines end at a line feed or after 255 characters, so every line start that follows
// a line feed is a line start for any reader that passes it: the pieces begin there.

namespace {
constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t largest_read = 1 << 16;
constexpr std::size_t sync_read = 1 << 12;  // a guess reads a few lines only
// Fewer bytes than any valid sphere block takes: nine content lines, each a line of its own
// ending in a line feed (or 255 characters long), holding its key, a colon and its numbers.
constexpr std::uint64_t min_block_bytes = 128;
constexpr std::uint64_t room_step = 1 << 16;  // elements built and published at a time

// Runs task(i) for every i below count on up to threads threads (this one included), and
// rethrows the first exception a task threw once all have stopped.
template <typename Task>
void share_out(int threads, std::size_t count, const Task &task) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) {
            try {
                task(i);
            } catch (...) {
                const std::lock_guard<std::mutex> guard(failure_lock);
                if (!failure) failure = std::current_exception();
                next.store(count);
            }
        }
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(threads), count);
    if (wanted > 1) helpers.reserve(wanted - 1);  // before any helper runs: none to join if it fails
    for (std::size_t t = 1; t < wanted; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (...) {
            break;  // no more threads to be had, or no memory for one: the ones running do the rest
        }
    }
    work();
    for (std::thread &helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

bool is_content(const char *line) { return !is_comment_line(line) && !is_blank_line(line); }

bool begins_with_center(const char *line) {
    while (*line == ' ' || (*line >= '\t' && *line <= '\r')) ++line;
    return std::strncmp(line, "CENTER:", 7) == 0;
}

// The sync point of the piece [from, until): the start of the first line at or after the
// first line start at or after from that seems to open a block, if it lies before until.
std::uint64_t find_sync_point(int descriptor, std::uint64_t from, std::uint64_t until, std::size_t read_block) {
    LineReader lines(descriptor, from - 1, read_block);
    char line[line_buffer_size];
    for (;;) {  // up to the line feed at or after from - 1
        const std::uint64_t at = lines.position();
        if (at >= until || !lines.read_physical_line(line, line_buffer_size)) return none;
        if (line[lines.position() - at - 1] == '\n') break;
    }
    std::uint64_t candidate = none;
    for (;;) {
        const std::uint64_t at = lines.position();
        if (candidate == none && at >= until) return none;
        if (!lines.read_physical_line(line, line_buffer_size)) return none;
        if (!is_content(line)) continue;
        if (candidate != none && begins_with_center(line)) return candidate;
        candidate = at < until && std::strstr(line, "SPHERE") != nullptr ? at : none;
    }
}

struct Walk {
    std::uint64_t blocks = 0;  // blocks begun
    std::uint64_t end = none;  // where the first block at or after the limit begins
    bool ended = false;        // the file ended within the walk (end is then unset)
};

// Counts the blocks from offset from (a line start) up to the first block whose opening line
// begins at or after limit. Only lines read in the walk are ever tested, so the buffer a
// reader at from would hold makes no difference.
Walk walk_blocks(int descriptor, std::uint64_t from, std::uint64_t limit, bool fast_scanning, std::size_t read_block) {
    LineReader lines(descriptor, from, read_block);
    char line[line_buffer_size] = {};
    Walk walk;
    for (;;) {
        std::uint64_t at;
        do {
            at = lines.position();
            if (!lines.read_physical_line(line, line_buffer_size)) {
                walk.ended = true;
                return walk;
            }
        } while (!is_content(line));
        if (at >= limit) {
            walk.end = at;
            return walk;
        }
        ++walk.blocks;
        if (!skip_rest_of_sphere_block(lines, line, fast_scanning)) {
            walk.ended = true;
            return walk;
        }
    }
}

// Has the kernel give the pages of [begin, begin + bytes) before they are written, on all
// threads at once and in huge pages where it can: the one thread that constructs the array's
// elements would otherwise take every page fault itself, which costs more than the reading.
// Where the kernel declines, the pages come as they are first written.
void prefault(void *begin, std::size_t bytes, int threads) {
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t huge = std::uintptr_t{1} << 21;
    const std::uintptr_t low = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t high = low + bytes;
    const std::uintptr_t huge_low = (low + huge - 1) & ~(huge - 1);
    const std::uintptr_t huge_high = high & ~(huge - 1);
    if (huge_low < huge_high) madvise(reinterpret_cast<void *>(huge_low), huge_high - huge_low, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t first_page = (low + page - 1) & ~(page - 1);
    const std::uintptr_t last_page = high & ~(page - 1);
    if (first_page >= last_page) return;
    const std::uintptr_t step = std::uintptr_t{1} << 25;  // 32 MiB, a multiple of the huge page
    const std::size_t steps = static_cast<std::size_t>((last_page - first_page + step - 1) / step);
    share_out(threads, steps, [&](std::size_t i) {
        const std::uintptr_t from = first_page + i * step;
        const std::uintptr_t to = std::min(from + step, last_page);
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
    });
#else
    (void)threads;
#endif
}

struct Segment {
    std::uint64_t from = 0;
    std::uint64_t first = 0;  // index of its first block
    std::uint64_t blocks = 0;  // how many to read
    // What reading them found.
    std::uint64_t read = 0;  // valid blocks read
    SphereItem failed = SphereItem::none;
    std::uint64_t end = 0;
    LinePlace place;  // of the line it left in line
    char line[line_buffer_size] = {};
};
}  // namespace

std::uint64_t read_sphere_section(int descriptor, std::uint64_t start, int count, const SphereSectionReading &how,
                                  char *line, LinePlace &place, std::vector<Sphere> &spheres) {
    const std::uint64_t wanted = static_cast<std::uint64_t>(count);
    struct stat status {};
    const std::uint64_t size = fstat(descriptor, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    const std::uint64_t piece = std::max<std::uint64_t>(how.piece_bytes, 1);
    const std::uint64_t pieces = size > start ? (size - start + piece - 1) / piece : 1;
    // Each read takes about a piece, within bounds: small pieces (in tests) need no large buffers.
    const std::size_t read_block = static_cast<std::size_t>(std::clamp<std::uint64_t>(piece, 512, largest_read));

    // The array's elements are built by one thread (no other way builds a vector's elements),
    // which takes about as long as the walks: it builds them meanwhile, and on while the first
    // segments are read, in steps from the front, publishing each step; a reader writes an
    // element once its step is out. It builds as many as the count or as the file could hold,
    // whichever is fewer (a valid block takes more than min_block_bytes, and one more can end
    // on the file's last line); the array is trimmed to the number found at the end.
    const std::uint64_t room_for = std::min(wanted, (size > start ? size - start : 0) / min_block_bytes + 2);
    Sphere *const elements = spheres.data();  // the storage reserved for count: it never moves
    std::atomic<std::uint64_t> built{0};
    std::atomic<bool> room_failed{false};
    std::exception_ptr room_failure;
    const auto make_room = [&] {
        try {
            prefault(elements, static_cast<std::size_t>(room_for) * sizeof(Sphere), how.threads);
            for (std::uint64_t now = 0; now < room_for;) {
                now = std::min(room_for, now + room_step);
                spheres.resize(static_cast<std::size_t>(now));
                built.store(now, std::memory_order_release);
            }
        } catch (...) {
            room_failure = std::current_exception();
            room_failed.store(true, std::memory_order_release);
        }
    };
    std::thread room;
    struct JoinOnExit {
        std::thread &thread;
        ~JoinOnExit() {
            if (thread.joinable()) thread.join();
        }
    } join_room{room};
    if (how.threads > 1) {
        try {
            room = std::thread(make_room);
        } catch (const std::system_error &) {
        }
    }

    // 1. Sync points; the section's start is the first, and true.
    std::vector<std::uint64_t> sync(pieces, none);
    sync[0] = start;
    share_out(how.threads, pieces - 1, [&](std::size_t i) {
        const std::uint64_t from = start + (i + 1) * piece;
        sync[i + 1] = find_sync_point(descriptor, from, i + 2 < pieces ? from + piece : none,
                                      std::min<std::size_t>(read_block, sync_read));
    });
    sync.erase(std::remove(sync.begin(), sync.end(), none), sync.end());

    // 2. The walks, then the chain.
    const auto limit_after = [&](std::size_t i) { return i + 1 < sync.size() ? sync[i + 1] : none; };
    std::vector<Walk> walks(sync.size());
    share_out(how.threads, sync.size(), [&](std::size_t i) {
        walks[i] = walk_blocks(descriptor, sync[i], limit_after(i), how.fast_scanning, read_block);
    });
    std::vector<Segment> segments;
    std::uint64_t at = start;
    std::uint64_t first = 0;
    std::size_t next_sync = 0;
    for (;;) {
        while (next_sync < sync.size() && sync[next_sync] < at) ++next_sync;
        Walk walk;
        if (next_sync < sync.size() && sync[next_sync] == at) {
            walk = walks[next_sync++];
        } else {
            // A guess that did not hold: at begins a block's opening line, before the next
            // sync point, so this walk counts at least that block.
            walk = walk_blocks(descriptor, at, next_sync < sync.size() ? sync[next_sync] : none, how.fast_scanning,
                               read_block);
        }
        Segment segment;
        segment.from = at;
        segment.first = first;
        // Where the file ends within a walk, every line after it is its last line again, and
        // a block made only of that line cannot hold both a CENTER and a RADIUS line: reading
        // one block more than were begun reaches the failure or the count.
        segment.blocks = std::min(wanted - first, walk.blocks + (walk.ended ? 1 : 0));
        segments.push_back(segment);
        first += segment.blocks;
        if (walk.ended || first >= wanted) break;
        at = walk.end;
    }

    // 3. Every segment read in full, into its place.
    if (!room.joinable() || first > room_for) {
        // No thread builds the elements, or more blocks were walked than valid ones could be
        // (a file of short lines that fails early): all are built before any is written.
        if (room.joinable()) room.join();
        else make_room();
        if (room_failure) std::rethrow_exception(room_failure);
        if (first > room_for) spheres.resize(static_cast<std::size_t>(first));
        built.store(first, std::memory_order_release);
    }
    share_out(how.threads, segments.size(), [&](std::size_t i) {
        Segment &segment = segments[i];
        LineReader lines(descriptor, segment.from, read_block);
        if (i == 0) std::memcpy(segment.line, line, line_buffer_size);
        for (; segment.read < segment.blocks; ++segment.read) {
            Sphere sphere;
            segment.failed = read_sphere_block(lines, segment.line, how.fast_scanning, sphere);
            if (segment.failed != SphereItem::none) break;
            const std::uint64_t index = segment.first + segment.read;
            while (built.load(std::memory_order_acquire) <= index) {
                if (room_failed.load(std::memory_order_acquire)) return;  // rethrown below
                std::this_thread::yield();
            }
            elements[index] = sphere;
        }
        segment.end = lines.position();
        // Only the first segment can end on the line it was given (it begins at a line
        // start that it reads).
        segment.place = lines.place().read ? lines.place() : place;
    });
    if (room.joinable()) room.join();
    if (room_failure) std::rethrow_exception(room_failure);
    spheres.resize(static_cast<std::size_t>(first));
    for (const Segment &segment : segments) {
        const std::uint64_t done = segment.first + segment.read;
        if (segment.failed != SphereItem::none) {
            spheres.resize(static_cast<std::size_t>(done));  // the blocks before it, as one pass keeps them
            std::memcpy(line, segment.line, line_buffer_size);
            place = segment.place;
            fail_sphere(segment.failed, static_cast<int>(done));
        }
        if (done == wanted) {
            std::memcpy(line, segment.line, line_buffer_size);
            place = segment.place;
            return segment.end;
        }
    }
    throw std::logic_error("sphere section: the file ended without a failing block");
}
