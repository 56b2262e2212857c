#include "accel/light_buffer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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
constexpr std::size_t parallel_from = 1 << 17;  // items (or cells) from which the passes use threads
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

    // The item's position, with dark_bit where its shadow factor is zero in every channel.
    std::uint32_t listed(std::uint32_t position) const {
        const bool dark = shadow_factor(*index.primitives[index.item_primitive[position]]) == Vec3{0.0, 0.0, 0.0};
        return position | (dark ? LightEntry::dark_bit : 0u);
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

// body(begin, end) over the pieces of [0, count), as run_in_pieces runs them, but on this thread
// alone for small counts: starting helper threads costs more there than the work.
template <typename Body>
void over_pieces(std::size_t count, std::size_t piece, const Body &body) {
    if (count > parallel_from) {
        run_in_pieces(count, piece, body);
        return;
    }
    for (std::size_t begin = 0; begin < count; begin += piece) body(begin, std::min(count, begin + piece));
}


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

std::unique_ptr<LightBuffer> build_light_buffer(const FastIndex &index, Vec3 light, int cells) {
    const std::size_t n = index.item_primitive.size();
    if (!index.bvh || !index.by_octree || !index.bvh->replay_shadows || !index.bvh->unit_factors || n == 0) return nullptr;
    if (n > LightEntry::position_mask) return nullptr;
    if (!(max_abs(light) <= coordinate_limit)) return nullptr;
    if (!all_regular(index)) return nullptr;
    std::atomic<bool> within{true};
    double largest = 0.0;
    {
        std::vector<double> piece_largest((n + item_piece - 1) / item_piece, 0.0);
        over_pieces(n, item_piece, [&](std::size_t begin, std::size_t end) {
            double m = 0.0;
            for (std::size_t p = begin; p < end; ++p) {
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
                m = std::max(m, b);
            }
            piece_largest[begin / item_piece] = m;
        });
        if (!within.load()) return nullptr;
        for (double m : piece_largest) largest = std::max(largest, m);
    }

    Setup setup{index, light};
    setup.light_max = max_abs(light);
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
            sizes.push_back(Setup::farthest(box, light));
        }
        const std::size_t at = sizes.size() * 99 / 100;
        std::nth_element(sizes.begin(), sizes.begin() + at, sizes.end());
        setup.reach_limit = 8.0 * sizes[at] + 1.0;
    }
    setup.cells = cells > 0 ? std::min(cells, largest_cells) : chosen_cells(setup, n);
    setup.half_cells = 0.5 * setup.cells;
    setup.wide_cells = std::max<std::uint64_t>(64, std::uint64_t(setup.cells) * std::uint64_t(setup.cells) / 4);

    auto buffer = std::make_unique<LightBuffer>();
    buffer->light = light;
    buffer->reach_limit = setup.reach_limit;
    buffer->cells = setup.cells;
    buffer->half_cells = setup.half_cells;

    // One pass over the items: each one's entry and its cell rectangle on each face (the cell
    // counts are below 2^16).
    struct ItemFaces {
        LightEntry entry;
        bool near;
        std::uint16_t rect[LightBuffer::faces][4];  // c_lo, c_hi, d_lo, d_hi; c_lo > c_hi: none

        CellRect on(int f) const { return {rect[f][0], rect[f][1], rect[f][2], rect[f][3]}; }
    };
    std::vector<ItemFaces> items(n);
    over_pieces(n, item_piece, [&](std::size_t begin, std::size_t end) {
        for (std::size_t p = begin; p < end; ++p) {
            ItemFaces &item = items[p];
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
            if (listed) item.entry = LightEntry{setup.listed(static_cast<std::uint32_t>(p)), Setup::nearest(lo, hi)};
        }
    });
    // The listed items nearest first (equal distances by position), kept in that order: lists
    // filled in it need no sorting of their own. A distance is a float of at least +0, whose bits order as
    // the distances do.
    std::vector<std::uint64_t> order;
    for (std::size_t p = 0; p < n; ++p) {
        const ItemFaces &item = items[p];
        bool listed = item.near;
        for (int f = 0; f < LightBuffer::faces && !listed; ++f) listed = !item.on(f).empty();
        if (!listed) continue;
        std::uint32_t bits;
        std::memcpy(&bits, &item.entry.near, sizeof bits);
        order.push_back(std::uint64_t{bits} << 32 | p);
    }
    std::sort(order.begin(), order.end());
    {
        std::vector<ItemFaces> sorted(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) sorted[k] = items[order[k] & 0xFFFFFFFFu];
        items.swap(sorted);
        std::vector<std::uint64_t>().swap(order);
    }
    // Each face's every-ray list and the rectangle of its table.
    std::uint64_t listed = 0;  // cell entries of all the faces
    for (int f = 0; f < LightBuffer::faces; ++f) {
        LightFace &face = buffer->face[f];
        CellRect b;
        for (const ItemFaces &item : items) {
            const CellRect r = item.on(f);
            if (item.near || r.area() > setup.wide_cells) {
                face.every.push_back(item.entry);
                continue;
            }
            if (r.empty()) continue;
            listed += r.area();
            if (b.empty()) {
                b = r;
            } else {
                b.c_lo = std::min(b.c_lo, r.c_lo);
                b.c_hi = std::max(b.c_hi, r.c_hi);
                b.d_lo = std::min(b.d_lo, r.d_lo);
                b.d_hi = std::max(b.d_hi, r.d_hi);
            }
        }
        // Every ray of the face tests these: a buffer whose rays would test a large share of
        // all items gains nothing over the walks.
        if (face.every.size() > std::max<std::size_t>(64, n / 8)) return nullptr;
        if (!b.empty()) {
            face.c0 = b.c_lo;
            face.c1 = b.c_hi + 1;
            face.d0 = b.d_lo;
            face.d1 = b.d_hi + 1;
        }
    }
    if (cells <= 0 && listed > entries_per_item * std::max<std::uint64_t>(n, 64)) return nullptr;

    // Per cell, how many items it lists; then the lists, nearest first.
    std::vector<std::uint32_t> counts[LightBuffer::faces];
    for (int f = 0; f < LightBuffer::faces; ++f) {
        const LightFace &face = buffer->face[f];
        counts[f].assign(std::size_t(face.c1 - face.c0) * std::size_t(face.d1 - face.d0), 0);
    }
    const auto each_cell = [&](const auto &visit) {
        for (int f = 0; f < LightBuffer::faces; ++f) {
            const LightFace &face = buffer->face[f];
            const int width = face.c1 - face.c0;
            for (const ItemFaces &item : items) {
                const CellRect r = item.on(f);
                if (item.near || r.empty() || r.area() > setup.wide_cells) continue;
                for (int d = r.d_lo; d <= r.d_hi; ++d) {
                    for (int c = r.c_lo; c <= r.c_hi; ++c)
                        visit(f, std::size_t(d - face.d0) * std::size_t(width) + std::size_t(c - face.c0), item.entry);
                }
            }
        }
    };
    each_cell([&](int f, std::size_t cell, const LightEntry &) { ++counts[f][cell]; });
    for (int f = 0; f < LightBuffer::faces; ++f) {
        LightFace &face = buffer->face[f];
        face.offsets.resize(counts[f].size() + 1);
        std::uint64_t sum = 0;
        for (std::size_t k = 0; k < counts[f].size(); ++k) {
            face.offsets[k] = static_cast<std::uint32_t>(sum);
            const std::uint32_t c = counts[f][k];
            counts[f][k] = static_cast<std::uint32_t>(sum);  // the fill's cursor
            sum += c;
        }
        if (sum >= (std::uint64_t{1} << 32)) return nullptr;
        face.offsets[counts[f].size()] = static_cast<std::uint32_t>(sum);
        face.entries.resize(sum);
    }
    each_cell([&](int f, std::size_t cell, const LightEntry &entry) { buffer->face[f].entries[counts[f][cell]++] = entry; });
    std::vector<ItemFaces>().swap(items);
    return buffer;
}
