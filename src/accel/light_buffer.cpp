#include "accel/light_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include "accel/build_threads.h"
#include "accel/fast_index.h"
#include "geometry/box.h"

// Why the buffer's lists miss no hit
// ----------------------------------
// A shadow ray O + D t towards the light L is answered from the hits in (0, distance) that the
// plain walk reaches, in position order (see bvh.cpp, 2.). The buffer only decides which items
// get their exact test; each is tested exactly as the box walks test it, so it suffices that the
// items a ray tests include every item with a computed hit t in (0, distance).
//
// 1. Where a hit lies. For a regular item and a ray within the box walks' limits, the exact
//    point X = O + D t of a computed hit t > 0 lies in the item's box grown by
//    2^-22 (|O - M| + r) plus a few ulps of its coordinates, M and r the item's centre and
//    radius (bvh.cpp, 3.). With Q the largest L1 distance of a box corner from L, M lies within
//    Q of L and r is at most the box's diameter, 2 Q, so |O - M| + r <= |O - L| + 3 Q. The
//    buffer answers only rays with |O - L| (L1, bounded above) <= reach_limit, and grows each
//    box by E = 2^-20 (reach_limit + 3 Q) + 2^-40 (B + |L|max), B the box's largest coordinate
//    magnitude: the box [lo - L - E, hi - L + E] computed in doubles holds X - L, with a factor
//    4 to spare on the first term and the second far more than the ulps and the two roundings
//    of each bound.
// 2. Where the ray's points lie. Let h be the distance of L from the ray's line and t* the
//    parameter nearest to L. Along the line |X - L| grows with t past t*, so when the far end
//    X(distance) lies within rho of L, every point of the segment outside the ball |X - L| <= rho
//    comes before t*, and the angle between X - L and -D has a sine below h / rho (its cosine is
//    positive). The buffer answers only rays for which, bounded with every rounding on the safe
//    side, the far end lies within rho = 2^-9 of L (a renderer's shadow ray ends 0.001 past the
//    light) and h <= 2^-27: then the sine is below 2^-18 and the unit vector u of X - L lies
//    within 2^-17 of w = -D / |D|.
// 3. Which face and cell. A ray looks up the face of w's largest component (exact: the
//    components of -D are the ray's own) and the cell of its face coordinates, computed with one
//    division each. w's largest component is at least 1 / sqrt(3) in magnitude, so u's along the
//    same axis is above 1 / 2 with the same sign, and u's coordinates on that face differ from
//    w's by at most 2 * 2^-17 / (1 / 2) = 2^-15. Points outside the ball are then at least
//    rho / 2 in front of the face's plane through L: an item is listed on a face from its grown
//    box clipped to that side of the plane at rho / 2, whose points' face coordinates lie between
//    those of its corners (a / z is monotone in a and in z on the box), widened by W = 2^-14,
//    which covers the 2^-15, the rays' rounding and the corners' (their bounds are computed, then
//    widened, and a computed bound past [-1, 1] lands in the edge cell either way). A bound's
//    cell and a ray's are found by one function that never decreases, so a ray whose computed
//    coordinates lie within an item's widened bounds looks up a cell the item is listed in.
// 4. Near the light. Items whose grown box comes within 2 rho of L (a light inside an item's box
//    too) are tested by every ray, and so are items listed in too many cells of a face, by every
//    ray of that face; neither is listed in cells as well, so a ray's two lists hold each of its
//    candidates once.
// 5. Nearest first. Each list runs by the entries' distances from L (a float at most the
//    distance of every point of the grown box), and every point of a ray's segment lies within
//    the larger of |O - L| and rho of L (the distance is convex along the line), so a ray stops
//    at the first entry beyond that: it and the rest hold no hit. The hits found come in no
//    particular order; the query sorts them by position (bvh_light_buffer.inc).
// Scenes the box walks do not replay, items that are not regular, and coordinates past 2^100
// (light or items) get no buffer; rays that fail the checks go to the box walks.

namespace {
constexpr double coordinate_limit = 0x1p100;
constexpr double rho = 0x1p-9;
constexpr double margin_share = 0x1p-20;
constexpr double ulp_share = 0x1p-40;
constexpr double widening = 0x1p-14;
constexpr int largest_cells = 1024;  // below 2^16, so that a cell's number fits 16 bits
constexpr std::size_t item_piece = 1 << 12;
constexpr std::size_t cell_piece = 1 << 12;
constexpr std::size_t prefetch_ahead = 16;
// Items times lights per thread of a build: smaller scenes take fewer threads, as starting one
// costs more than the work it would take.
constexpr std::size_t items_per_thread = 1 << 12;
// The count and fill passes' per-piece counts of every cell, at most this many in all per light.
constexpr std::size_t piece_counts = std::size_t{1} << 20;
// Cell entries a buffer with the build's own choice of cells holds per item at the most. An item
// may be listed in up to a quarter of a face's cells, so a few items that look large from the
// light, among many small ones that set the cells fine, would otherwise fill gigabytes (and take
// seconds) for rays the walks answer as well.
constexpr std::uint64_t entries_per_item = 256;

double max_abs(Vec3 v) { return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z))); }

// A cell rectangle on one face, [c_lo, c_hi] x [d_lo, d_hi]; empty when c_lo > c_hi.
struct CellRect {
    int c_lo = 1, c_hi = 0, d_lo = 1, d_hi = 0;
    bool empty() const { return c_lo > c_hi; }
    std::uint64_t area() const { return empty() ? 0 : std::uint64_t(c_hi - c_lo + 1) * std::uint64_t(d_hi - d_lo + 1); }
};

struct Setup {
    const FastIndex &index;
    Vec3 light;
    double reach_limit = 0.0;
    double light_max = 0.0;
    int cells = 0;
    double half_cells = 0.0;
    std::uint64_t wide_cells = 0;  // listed in more cells of a face than this: tested by its every ray

    // The item's box as the box hierarchy takes it, relative to the light and grown by E.
    void grown(std::uint32_t position, double lo[3], double hi[3]) const {
        const std::uint32_t primitive = index.item_primitive[position];
        Box box;
        if (primitive < index.sphere_prefix) {
            const FastSphere &s = index.item_sphere[position];
            const Vec3 extent{s.radius, s.radius, s.radius};
            box = {s.center - extent, s.center + extent};
        } else {
            box = index.primitives[primitive]->bounding_box();
        }
        const double b = std::max(max_abs(box.min), max_abs(box.max));
        const double e = margin_share * (reach_limit + 3.0 * farthest(box, light)) + ulp_share * (b + light_max);
        for (int axis = 0; axis < 3; ++axis) {
            lo[axis] = (component(box.min, axis) - component(light, axis)) - e;
            hi[axis] = (component(box.max, axis) - component(light, axis)) + e;
        }
    }

    // The largest L1 distance of a corner of the box from the light, rounded up.
    static double farthest(const Box &box, Vec3 light) {
        const double x = std::max(std::fabs(box.min.x - light.x), std::fabs(box.max.x - light.x));
        const double y = std::max(std::fabs(box.min.y - light.y), std::fabs(box.max.y - light.y));
        const double z = std::max(std::fabs(box.min.z - light.z), std::fabs(box.max.z - light.z));
        return ((x + y) + z) * (1.0 + 0x1p-40);
    }

    // Whether the grown box comes within 2 rho of the light (NaN: yes).
    static bool near_light(const double lo[3], const double hi[3]) {
        double sum = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            const double gap = lo[axis] > 0.0 ? lo[axis] : hi[axis] < 0.0 ? -hi[axis] : 0.0;
            sum += gap * gap;
        }
        return !(sum > 4.0 * rho * rho);
    }

    // A float at most the distance of every point of the grown box from the light: the
    // distance of the nearest point, less far more than its roundings, rounded down.
    static float nearest(const double lo[3], const double hi[3]) {
        double sum = 0.0;
        for (int axis = 0; axis < 3; ++axis) {
            const double gap = lo[axis] > 0.0 ? lo[axis] : hi[axis] < 0.0 ? -hi[axis] : 0.0;
            sum += gap * gap;
        }
        const double d = std::sqrt(sum) * (1.0 - 0x1p-30);
        if (!(d > 0.0)) return 0.0f;
        float f = static_cast<float>(d);
        if (static_cast<double>(f) > d) f = std::nextafter(f, 0.0f);
        return f;
    }

    // The face coordinates' bounds of the box's part at least rho / 2 in front of the face's
    // plane, widened; false when no such part exists or it lies off the face.
    static bool face_bounds(const double lo[3], const double hi[3], int f, double &a_lo, double &a_hi, double &b_lo,
                            double &b_hi) {
        const int k = f >> 1;
        const bool negative = (f & 1) != 0;
        const double z1 = negative ? -lo[k] : hi[k];
        double z0 = negative ? -hi[k] : lo[k];
        if (!(z1 >= 0.5 * rho)) return false;
        if (!(z0 >= 0.5 * rho)) z0 = 0.5 * rho;
        const int i = (k + 1) % 3, j = (k + 2) % 3;
        // Quotients as products by the reciprocals: two roundings of 2^-53 each, far below W.
        const double near_inv = 1.0 / z0, far_inv = 1.0 / z1;
        a_lo = std::min(lo[i] * near_inv, lo[i] * far_inv) - widening;
        a_hi = std::max(hi[i] * near_inv, hi[i] * far_inv) + widening;
        b_lo = std::min(lo[j] * near_inv, lo[j] * far_inv) - widening;
        b_hi = std::max(hi[j] * near_inv, hi[j] * far_inv) + widening;
        return a_lo <= 1.0 && a_hi >= -1.0 && b_lo <= 1.0 && b_hi >= -1.0;
    }

    CellRect rect(const double lo[3], const double hi[3], int f) const {
        double a_lo, a_hi, b_lo, b_hi;
        CellRect r;
        if (!face_bounds(lo, hi, f, a_lo, a_hi, b_lo, b_hi)) return r;
        r.c_lo = light_cell(a_lo, half_cells, cells);
        r.c_hi = light_cell(a_hi, half_cells, cells);
        r.d_lo = light_cell(b_lo, half_cells, cells);
        r.d_hi = light_cell(b_hi, half_cells, cells);
        return r;
    }
};

// The cells per side: about four to an item's extent on a face (the median over a sample of the
// items), within [8, largest_cells]: fewer candidates per ray for a few more entries per item
// (at 1,000 spheres 4.4 candidates tested per ray instead of 7.9, and 600 bytes per sphere).
int chosen_cells(const Setup &setup, std::size_t n) {
    std::vector<double> extents;
    const std::size_t step = std::max<std::size_t>(1, n / 4096);
    for (std::size_t p = 0; p < n; p += step) {
        double lo[3], hi[3];
        setup.grown(static_cast<std::uint32_t>(p), lo, hi);
        if (Setup::near_light(lo, hi)) continue;
        double widest = 0.0;
        for (int f = 0; f < LightBuffer::faces; ++f) {
            double a_lo, a_hi, b_lo, b_hi;
            if (!Setup::face_bounds(lo, hi, f, a_lo, a_hi, b_lo, b_hi)) continue;
            widest = std::max(widest, std::max(std::min(a_hi, 1.0) - std::max(a_lo, -1.0),
                                               std::min(b_hi, 1.0) - std::max(b_lo, -1.0)));
        }
        if (widest > 0.0) extents.push_back(widest);
    }
    if (extents.empty()) return 8;
    std::nth_element(extents.begin(), extents.begin() + extents.size() / 2, extents.end());
    const double median = extents[extents.size() / 2];
    const double wanted = 8.0 / median;
    return static_cast<int>(std::max(8.0, std::min(static_cast<double>(largest_cells), std::ceil(wanted))));
}

// A build's steps on a team of threads. Every thread runs the same steps in the same order; a
// step's pieces are taken from a counter the threads share, and a thread goes on to the next
// step only once every piece of this one is done, so a step reads all that the steps before it
// wrote. A thread that could not be started is simply missing: the others take its share, and a
// thread waits only for pieces that a running thread has taken. The threads agree on each step's
// piece count, as each computes it from what the steps before left.
class Team {
    struct Abandoned {};  // another thread failed: this one leaves its steps
    struct Counters {
        std::atomic<std::size_t> next{0}, done{0};
    };

public:
    static constexpr std::size_t most_steps = 64;

    class Member {
    public:
        explicit Member(Team &team) : team_(team) {}
        // body(k) for the pieces k of [0, pieces); returns once every one of them is done.
        template <typename Body>
        void step(std::size_t pieces, const Body &body) {
            if (at_ == most_steps) throw std::length_error("light buffer build: too many steps");
            Counters &c = team_.steps_[at_++];
            for (std::size_t k; (k = c.next.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
                body(k);
                c.done.fetch_add(1, std::memory_order_release);
            }
            while (c.done.load(std::memory_order_acquire) < pieces) {
                if (team_.failed_.load(std::memory_order_relaxed)) throw Abandoned{};
                std::this_thread::yield();
            }
        }

    private:
        Team &team_;
        std::size_t at_ = 0;
    };

    // work(member) on the calling thread and up to `helpers` threads more; the first exception
    // of any of them is thrown here.
    template <typename Work>
    void run(std::size_t helpers, const Work &work) {
        run_alongside(helpers, [&] {
            Member member(*this);
            try {
                work(member);
            } catch (const Abandoned &) {
            } catch (...) {
                failed_.store(true);
                throw;
            }
        });
    }

private:
    Counters steps_[most_steps];
    std::atomic<bool> failed_{false};
};

// Whether every item is regular: every octree leaf is safe.
bool all_regular(const FastIndex &index) {
    for (const ChildBlock &block : index.blocks) {
        for (int lane = 0; lane < ChildBlock::lanes; ++lane) {
            const FastNode node = block.node(lane);
            if (node.bits != 0 && node.leaf() && !node.safe()) return false;
        }
    }
    return true;
}
}  // namespace

std::uint64_t LightBuffer::bytes() const {
    std::uint64_t total = sizeof(LightBuffer);
    for (const LightFace &f : face)
        total += f.offsets.capacity() * sizeof(std::uint32_t) + (f.entries.capacity() + f.every.capacity()) * sizeof(LightEntry);
    return total;
}

namespace {
// What a build keeps of an item for one light: its entry and its cell rectangle on each face
// (the cell counts are below 2^16).
struct ItemFaces {
    LightEntry entry;
    bool near;
    std::uint16_t rect[LightBuffer::faces][4];  // c_lo, c_hi, d_lo, d_hi; c_lo > c_hi: none

    CellRect on(int f) const { return {rect[f][0], rect[f][1], rect[f][2], rect[f][3]}; }
};

// A piece of the items on one face: the union of the rectangles it lists cell by cell, their
// cells, and its items on the face's every-ray list.
struct FaceTally {
    CellRect bounds;
    std::uint64_t listed = 0;
    std::size_t every = 0;
};

void unite(CellRect &into, const CellRect &r) {
    if (r.empty()) return;
    if (into.empty()) {
        into = r;
        return;
    }
    into.c_lo = std::min(into.c_lo, r.c_lo);
    into.c_hi = std::max(into.c_hi, r.c_hi);
    into.d_lo = std::min(into.d_lo, r.d_lo);
    into.d_hi = std::max(into.d_hi, r.d_hi);
}

// One light's build.
struct Build {
    Build(const FastIndex &index, Vec3 light) : setup{index, light} {}
    Setup setup;
    // Per step that decides whether the light gets its buffer: false where it does not. A step
    // writes only its own, so that the threads still counting its pieces read the earlier ones.
    bool ok[3] = {true, true, true};
    std::unique_ptr<LightBuffer> buffer;
    std::unique_ptr<ItemFaces[]> items;  // by position
    // Per item: its distance's bits and position (all ones: not listed), sorted piece by piece
    // in the item pass, then merged from one array into the other until one run holds them all.
    std::unique_ptr<std::uint64_t[]> keys[2];
    std::vector<FaceTally> tallies;  // per piece of the items and face
    std::vector<std::size_t> piece_listed;  // per piece of the items: its listed items
    std::size_t listed_items = 0;
    // The count and fill passes take the listed items nearest first in pieces of `piece`.
    std::size_t piece = 0, pieces = 0;
    std::size_t cell_start[LightBuffer::faces + 1] = {};  // each face's table among the cells
    // Per piece of the count and fill passes, per cell: its items in the cell; then the slot of
    // its first one among the cell's, counted up as the fill writes them.
    std::unique_ptr<std::uint32_t[]> counts;
    std::vector<std::uint32_t> totals;  // per cell: its items
    // Per piece of the count and fill passes and face: its every-ray items; then the slot of its
    // first one in the face's list, counted up as the fill writes them.
    std::vector<std::size_t> every_at;

    std::size_t cells() const { return cell_start[LightBuffer::faces]; }
    // The cell's index among all of this build's, from its face and cell numbers.
    std::size_t cell(int f, int c, int d) const {
        const LightFace &face = buffer->face[f];
        return cell_start[f] + std::size_t(d - face.d0) * std::size_t(face.c1 - face.c0) + std::size_t(c - face.c0);
    }
    bool in_every(const ItemFaces &item, const CellRect &r) const { return item.near || r.area() > setup.wide_cells; }
};

// The light's setup, as the build's passes take it; false where the light gets no buffer.
bool set_up(Build &b, int cells) {
    const FastIndex &index = b.setup.index;
    const std::size_t n = index.item_primitive.size();
    Setup &setup = b.setup;
    if (!(max_abs(setup.light) <= coordinate_limit)) return false;
    setup.light_max = max_abs(setup.light);
    // Shadow rays start on the items' surfaces, each within Q of the light (and 0.001 more);
    // those farther from the light than this go to the walks. The grown boxes widen with it,
    // so it is kept near the distances of most items rather than the farthest item's.
    {
        std::vector<double> sizes;
        const std::size_t step = std::max<std::size_t>(1, n / 4096);
        for (std::size_t p = 0; p < n; p += step) {
            const std::uint32_t primitive = index.item_primitive[p];
            Box box;
            if (primitive < index.sphere_prefix) {
                const FastSphere &s = index.item_sphere[p];
                const Vec3 extent{s.radius, s.radius, s.radius};
                box = {s.center - extent, s.center + extent};
            } else {
                box = index.primitives[primitive]->bounding_box();
            }
            sizes.push_back(Setup::farthest(box, setup.light));
        }
        const std::size_t at = sizes.size() * 99 / 100;
        std::nth_element(sizes.begin(), sizes.begin() + at, sizes.end());
        setup.reach_limit = 8.0 * sizes[at] + 1.0;
    }
    setup.cells = cells > 0 ? std::min(cells, largest_cells) : chosen_cells(setup, n);
    setup.half_cells = 0.5 * setup.cells;
    setup.wide_cells = std::max<std::uint64_t>(64, std::uint64_t(setup.cells) * std::uint64_t(setup.cells) / 4);

    b.buffer = std::make_unique<LightBuffer>();
    b.buffer->light = setup.light;
    b.buffer->reach_limit = setup.reach_limit;
    b.buffer->cells = setup.cells;
    b.buffer->half_cells = setup.half_cells;
    const std::size_t item_pieces = (n + item_piece - 1) / item_piece;
    b.items.reset(new ItemFaces[n]);
    b.keys[0].reset(new std::uint64_t[n]);
    b.keys[1].reset(new std::uint64_t[n]);
    b.tallies.assign(item_pieces * LightBuffer::faces, FaceTally{});
    b.piece_listed.assign(item_pieces, 0);
    return true;
}

// The item pass over [begin, end): each item's entry (its position with its dark bit from
// `positions`, the same for every light), cell rectangles and key, the piece's tally per face,
// and its keys sorted.
void item_pass(Build &b, const std::uint32_t *positions, std::size_t piece, std::size_t begin, std::size_t end) {
    const Setup &setup = b.setup;
    FaceTally *tally = &b.tallies[piece * LightBuffer::faces];
    std::uint64_t *keys = b.keys[0].get();
    std::size_t listed_here = 0;
    for (std::size_t p = begin; p < end; ++p) {
        ItemFaces &item = b.items[p];
        double lo[3], hi[3];
        setup.grown(static_cast<std::uint32_t>(p), lo, hi);
        item.near = Setup::near_light(lo, hi);
        bool listed = item.near;
        for (int f = 0; f < LightBuffer::faces; ++f) {
            const CellRect r = item.near ? CellRect{} : setup.rect(lo, hi, f);
            const int bounds[4] = {r.c_lo, r.c_hi, r.d_lo, r.d_hi};
            for (int k = 0; k < 4; ++k) item.rect[f][k] = static_cast<std::uint16_t>(bounds[k]);
            listed = listed || !r.empty();
        }
        if (!listed) {
            keys[p] = ~std::uint64_t{0};
            continue;
        }
        ++listed_here;
        item.entry = LightEntry{positions[p], Setup::nearest(lo, hi)};
        // A distance is a float of at least +0, whose bits order as the distances do.
        std::uint32_t bits;
        std::memcpy(&bits, &item.entry.near, sizeof bits);
        keys[p] = std::uint64_t{bits} << 32 | p;
        for (int f = 0; f < LightBuffer::faces; ++f) {
            const CellRect r = item.on(f);
            if (b.in_every(item, r)) {
                ++tally[f].every;
            } else if (!r.empty()) {
                tally[f].listed += r.area();
                unite(tally[f].bounds, r);
            }
        }
    }
    b.piece_listed[piece] = listed_here;
    std::sort(keys + begin, keys + end);
}

// From the item pass's tallies: each face's table, whether the light gets its buffer, and the
// pieces of the count and fill passes.
bool plan_lists(Build &b, const LightBufferBuild &how, std::size_t threads) {
    const std::size_t n = b.setup.index.item_primitive.size();
    std::uint64_t listed = 0;  // cell entries of all the faces
    for (int f = 0; f < LightBuffer::faces; ++f) {
        LightFace &face = b.buffer->face[f];
        CellRect bounds;
        std::size_t every = 0;
        for (std::size_t k = 0; k < b.piece_listed.size(); ++k) {
            const FaceTally &t = b.tallies[k * LightBuffer::faces + std::size_t(f)];
            unite(bounds, t.bounds);
            listed += t.listed;
            every += t.every;
        }
        // Every ray of the face tests these: a buffer whose rays would test a large share of
        // all items gains nothing over the walks.
        if (every > std::max<std::size_t>(64, n / 8)) return false;
        if (!bounds.empty()) {
            face.c0 = bounds.c_lo;
            face.c1 = bounds.c_hi + 1;
            face.d0 = bounds.d_lo;
            face.d1 = bounds.d_hi + 1;
        }
        b.cell_start[f + 1] = b.cell_start[f] + std::size_t(face.c1 - face.c0) * std::size_t(face.d1 - face.d0);
    }
    if (how.cells <= 0 && listed > entries_per_item * std::max<std::uint64_t>(n, 64)) return false;
    std::vector<FaceTally>().swap(b.tallies);
    for (std::size_t c : b.piece_listed) b.listed_items += c;
    const std::size_t m = b.listed_items;
    std::size_t piece = how.piece > 0 ? how.piece : std::max<std::size_t>(1024, (m + 2 * threads - 1) / (2 * threads));
    // Each piece counts every cell: keep those counts within piece_counts.
    const std::size_t most_pieces = std::max<std::size_t>(1, piece_counts / std::max<std::size_t>(1, b.cells()));
    if (m > 0) piece = std::max(piece, 1 + (m - 1) / most_pieces);
    b.piece = std::max<std::size_t>(1, piece);
    b.pieces = m == 0 ? 0 : 1 + (m - 1) / b.piece;
    b.counts.reset(new std::uint32_t[b.pieces * b.cells()]);
    b.totals.assign(b.cells(), 0);
    b.every_at.assign(b.pieces * LightBuffer::faces, 0);
    return true;
}

// The count pass's piece q: its items per cell and every-ray items per face.
void count_pass(Build &b, const std::uint64_t *sorted, std::size_t q) {
    std::uint32_t *counts = &b.counts[q * b.cells()];
    std::fill(counts, counts + b.cells(), 0u);
    std::size_t *every = &b.every_at[q * LightBuffer::faces];
    const std::size_t end = q * b.piece + std::min(b.piece, b.listed_items - q * b.piece);
    for (std::size_t k = q * b.piece; k < end; ++k) {
        // The items come in distance order, scattered in memory: fetch ahead.
        if (k + prefetch_ahead < end) __builtin_prefetch(&b.items[sorted[k + prefetch_ahead] & 0xFFFFFFFFu]);
        const ItemFaces &item = b.items[sorted[k] & 0xFFFFFFFFu];
        for (int f = 0; f < LightBuffer::faces; ++f) {
            const CellRect r = item.on(f);
            if (b.in_every(item, r)) {
                ++every[f];
                continue;
            }
            if (r.empty()) continue;
            for (int d = r.d_lo; d <= r.d_hi; ++d) {
                std::uint32_t *row = counts + b.cell(f, r.c_lo, d);
                for (int c = 0; c <= r.c_hi - r.c_lo; ++c) ++row[c];
            }
        }
    }
}

// Cells [begin, end): each piece's count becomes the slot of its first item among the cell's,
// and the cell's total is kept.
void cell_pass(Build &b, std::size_t begin, std::size_t end) {
    const std::size_t cells = b.cells();
    for (std::size_t cell = begin; cell < end; ++cell) {
        std::uint32_t running = 0;
        for (std::size_t q = 0; q < b.pieces; ++q) {
            std::uint32_t &count = b.counts[q * cells + cell];
            const std::uint32_t c = count;
            count = running;
            running += c;
        }
        b.totals[cell] = running;
    }
}

// Each face's offsets and lists sized, and each piece's first slot on its every-ray lists;
// false where a face's lists hold 2^32 entries or more.
bool size_lists(Build &b) {
    for (int f = 0; f < LightBuffer::faces; ++f) {
        LightFace &face = b.buffer->face[f];
        const std::size_t cells = b.cell_start[f + 1] - b.cell_start[f];
        face.offsets.resize(cells + 1);
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < cells; ++k) {
            face.offsets[k] = static_cast<std::uint32_t>(sum);
            sum += b.totals[b.cell_start[f] + k];
        }
        if (sum >= (std::uint64_t{1} << 32)) return false;
        face.offsets[cells] = static_cast<std::uint32_t>(sum);
        face.entries.resize(sum);
        std::size_t every = 0;
        for (std::size_t q = 0; q < b.pieces; ++q) {
            std::size_t &at = b.every_at[q * LightBuffer::faces + std::size_t(f)];
            const std::size_t c = at;
            at = every;
            every += c;
        }
        face.every.resize(every);
    }
    std::vector<std::uint32_t>().swap(b.totals);
    return true;
}

// The fill pass's piece q: its items written to its own slots of each list, in its order
// (nearest first), after those of the pieces before it.
void fill_pass(Build &b, const std::uint64_t *sorted, std::size_t q) {
    std::uint32_t *slots = &b.counts[q * b.cells()];
    std::size_t *every = &b.every_at[q * LightBuffer::faces];
    const std::size_t end = q * b.piece + std::min(b.piece, b.listed_items - q * b.piece);
    for (std::size_t k = q * b.piece; k < end; ++k) {
        // The items come in distance order, scattered in memory: fetch ahead.
        if (k + prefetch_ahead < end) __builtin_prefetch(&b.items[sorted[k + prefetch_ahead] & 0xFFFFFFFFu]);
        const ItemFaces &item = b.items[sorted[k] & 0xFFFFFFFFu];
        for (int f = 0; f < LightBuffer::faces; ++f) {
            LightFace &face = b.buffer->face[f];
            const CellRect r = item.on(f);
            if (b.in_every(item, r)) {
                face.every[every[f]++] = item.entry;
                continue;
            }
            if (r.empty()) continue;
            for (int d = r.d_lo; d <= r.d_hi; ++d) {
                const std::size_t first = b.cell(f, r.c_lo, d);
                for (int c = 0; c <= r.c_hi - r.c_lo; ++c) {
                    const std::size_t cell = first + std::size_t(c);
                    face.entries[face.offsets[cell - b.cell_start[f]] + slots[cell]++] = item.entry;
                }
            }
        }
    }
}
}  // namespace

std::vector<std::unique_ptr<LightBuffer>> build_light_buffers(const FastIndex &index, const std::vector<Vec3> &lights,
                                                              const LightBufferBuild &how) {
    std::vector<std::unique_ptr<LightBuffer>> result(lights.size());
    const std::size_t n = index.item_primitive.size();
    if (!index.bvh || !index.by_octree || !index.bvh->replay_shadows || !index.bvh->unit_factors || n == 0) return result;
    if (n > LightEntry::position_mask || lights.empty()) return result;
    if (!all_regular(index)) return result;

    std::vector<Build> builds;
    builds.reserve(lights.size());
    for (const Vec3 &light : lights) builds.emplace_back(index, light);
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads =
        how.threads > 0 ? how.threads
                        : std::min(hardware, std::max<std::size_t>(1, n * lights.size() / items_per_thread));
    const std::size_t item_pieces = (n + item_piece - 1) / item_piece;
    std::size_t merges = 0;  // rounds of merging the item pieces' sorted keys
    while ((item_piece << merges) < n) ++merges;
    std::atomic<bool> within{true};
    // Per item: its position, with dark_bit where its shadow factor is zero in every channel.
    std::unique_ptr<std::uint32_t[]> positions(new std::uint32_t[n]);

    Team team;
    team.run(threads - 1, [&](Team::Member &member) {
        // The step's pieces over the lights still being built: count(b) of light b's, and
        // body(b, k) for its piece k.
        std::vector<std::size_t> starts(builds.size() + 1);
        int decided = 0;  // the deciding steps done
        const auto alive = [&](const Build &b) {
            for (int d = 0; d < decided; ++d) {
                if (!b.ok[d]) return false;
            }
            return true;
        };
        const auto over_lights = [&](const auto &count, const auto &body) {
            for (std::size_t l = 0; l < builds.size(); ++l) starts[l + 1] = starts[l] + (alive(builds[l]) ? count(builds[l]) : 0);
            member.step(starts.back(), [&](std::size_t k) {
                const std::size_t l = std::size_t(std::upper_bound(starts.begin(), starts.end(), k) - starts.begin()) - 1;
                body(builds[l], k - starts[l]);
            });
        };
        // Every item's coordinates within the limits, and its dark bit (the same for every light).
        member.step(item_pieces, [&](std::size_t k) {
            const std::size_t end = std::min(n, (k + 1) * item_piece);
            for (std::size_t p = k * item_piece; p < end; ++p) {
                if (p + prefetch_ahead < end) __builtin_prefetch(index.primitives[index.item_primitive[p + prefetch_ahead]]);
                const std::uint32_t primitive = index.item_primitive[p];
                double b;
                if (primitive < index.sphere_prefix) {
                    const FastSphere &s = index.item_sphere[p];
                    b = max_abs(s.center) + s.radius;
                } else {
                    const Box box = index.primitives[primitive]->bounding_box();
                    b = std::max(max_abs(box.min), max_abs(box.max));
                }
                if (!(b <= coordinate_limit)) within.store(false, std::memory_order_relaxed);
                const bool dark = shadow_factor(*index.primitives[primitive]) == Vec3{0.0, 0.0, 0.0};
                positions[p] = static_cast<std::uint32_t>(p) | (dark ? LightEntry::dark_bit : 0u);
            }
        });
        if (!within.load()) return;
        const auto one = [](const Build &) { return std::size_t{1}; };
        over_lights(one, [&](Build &b, std::size_t) { b.ok[0] = set_up(b, how.cells); });
        ++decided;
        over_lights([&](const Build &) { return item_pieces; },
                    [&](Build &b, std::size_t k) {
                        item_pass(b, positions.get(), k, k * item_piece, std::min(n, (k + 1) * item_piece));
                    });
        over_lights(one, [&](Build &b, std::size_t) { b.ok[1] = plan_lists(b, how, threads); });
        ++decided;
        // The items nearest first (equal distances by position), the order the lists are filled
        // in: they need no sorting of their own.
        for (std::size_t round = 0; round < merges; ++round) {
            const std::size_t width = item_piece << round;
            over_lights([&](const Build &) { return (n + 2 * width - 1) / (2 * width); },
                        [&](Build &b, std::size_t k) {
                            const std::uint64_t *from = b.keys[round % 2].get();
                            std::uint64_t *to = b.keys[(round + 1) % 2].get();
                            const std::size_t lo = 2 * width * k, mid = std::min(n, lo + width),
                                              hi = std::min(n, lo + 2 * width);
                            std::merge(from + lo, from + mid, from + mid, from + hi, to + lo);
                        });
        }
        const auto sorted = [&](const Build &b) { return b.keys[merges % 2].get(); };
        over_lights([](const Build &b) { return b.pieces; }, [&](Build &b, std::size_t q) { count_pass(b, sorted(b), q); });
        over_lights([](const Build &b) { return (b.cells() + cell_piece - 1) / cell_piece; },
                    [&](Build &b, std::size_t k) { cell_pass(b, k * cell_piece, std::min(b.cells(), (k + 1) * cell_piece)); });
        over_lights(one, [&](Build &b, std::size_t) { b.ok[2] = size_lists(b); });
        ++decided;
        over_lights([](const Build &b) { return b.pieces; }, [&](Build &b, std::size_t q) { fill_pass(b, sorted(b), q); });
    });
    if (!within.load()) return result;
    for (std::size_t l = 0; l < builds.size(); ++l) {
        const Build &b = builds[l];
        if (b.ok[0] && b.ok[1] && b.ok[2]) result[l] = std::move(builds[l].buffer);
    }
    return result;
}

std::unique_ptr<LightBuffer> build_light_buffer(const FastIndex &index, Vec3 light, int cells) {
    LightBufferBuild how;
    how.cells = cells;
    return std::move(build_light_buffers(index, {light}, how).front());
}
