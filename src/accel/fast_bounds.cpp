#include "accel/fast_bounds.h"

#include <cstring>

const double box_quantum[256] = {
#define RAYTRACE_Q4(n) (n) / 254.0, (n + 1) / 254.0, (n + 2) / 254.0, (n + 3) / 254.0
#define RAYTRACE_Q16(n) RAYTRACE_Q4(n), RAYTRACE_Q4(n + 4), RAYTRACE_Q4(n + 8), RAYTRACE_Q4(n + 12)
    RAYTRACE_Q16(0),   RAYTRACE_Q16(16),  RAYTRACE_Q16(32),  RAYTRACE_Q16(48),  RAYTRACE_Q16(64),  RAYTRACE_Q16(80),
    RAYTRACE_Q16(96),  RAYTRACE_Q16(112), RAYTRACE_Q16(128), RAYTRACE_Q16(144), RAYTRACE_Q16(160), RAYTRACE_Q16(176),
    RAYTRACE_Q16(192), RAYTRACE_Q16(208), RAYTRACE_Q16(224), RAYTRACE_Q4(240),  RAYTRACE_Q4(244),  RAYTRACE_Q4(248),
    252 / 254.0,       253 / 254.0,       254 / 254.0,       std::numeric_limits<double>::infinity(),
#undef RAYTRACE_Q16
#undef RAYTRACE_Q4
};


namespace fast_bounds {
void set_child_bound(ChildBlock &block, std::uint32_t lane, const Box &box) {
    const Vec3 d = box.max - box.min;
    const Vec3 center = (box.min + box.max) * 0.5;
    const double radius = std::sqrt(dot(d, d)) * 0.5;
    block.x[lane] = center.x;
    block.y[lane] = center.y;
    block.z[lane] = center.z;
    block.r[lane] = radius;
    const double lows[3] = {box.min.x, box.min.y, box.min.z};
    const double highs[3] = {box.max.x, box.max.y, box.max.z};
    const double centers[3] = {center.x, center.y, center.z};
    for (int axis = 0; axis < 3; ++axis) {
        const double reach = std::max(highs[axis] - centers[axis], centers[axis] - lows[axis]);
        int q = 255;  // no limit, for NaN too
        if (radius > 0.0 && radius <= coordinate_limit && reach >= 0.0 && reach <= radius) {
            q = static_cast<int>(reach / radius * 254.0);
            while (q < 255 && !(radius * box_quantum[q] >= reach)) ++q;  // as the walk computes it
        }
        block.extent[axis][lane] = static_cast<std::uint8_t>(q);
    }
}

namespace {
// Two lanes of doubles at a time: the width every 64-bit target computes natively. Each lane
// rounds exactly as the scalar operation would.
typedef double Pair __attribute__((vector_size(16)));
typedef std::int64_t PairMask __attribute__((vector_size(16)));  // a comparison: all ones or zero

inline Pair pair(double v) { return Pair{v, v}; }
inline unsigned pair_bits(PairMask m) { return static_cast<unsigned>((m[0] & 1) | (m[1] & 2)); }
}  // namespace

__attribute__((noinline)) unsigned entered_lanes(const ChildBlock &block, std::uint32_t count, const RayFrame &f,
                                                 double limit, bool bounds, double *lowers) {
    const Pair ox = pair(f.o.x), oy = pair(f.o.y), oz = pair(f.o.z);
    const Pair dx = pair(f.d.x), dy = pair(f.d.y), dz = pair(f.d.z);
    const Pair zero = pair(0.0);
    double wxs[ChildBlock::lanes], wys[ChildBlock::lanes], wzs[ChildBlock::lanes];
    double wds[ChildBlock::lanes], discs[ChildBlock::lanes];
    unsigned open = 0;
    for (std::uint32_t base = 0; base < count; base += 2) {
        Pair cx, cy, cz, r;
        std::memcpy(&cx, block.x + base, sizeof cx);
        std::memcpy(&cy, block.y + base, sizeof cy);
        std::memcpy(&cz, block.z + base, sizeof cz);
        std::memcpy(&r, block.r + base, sizeof r);
        const Pair wx = ox - cx;
        const Pair wy = oy - cy;
        const Pair wz = oz - cz;
        const Pair wd = (wx * dx + wy * dy) + wz * dz;
        const Pair ww = (wx * wx + wy * wy) + wz * wz;
        const Pair b = pair(2.0) * wd;
        const Pair c = ww - r * r;
        const Pair disc = b * b - pair(f.four_a) * c;
        open |= pair_bits(disc >= zero) << base;  // never for a NaN lane, as `disc < 0` rejects none
        std::memcpy(wxs + base, &wx, sizeof wx);
        std::memcpy(wys + base, &wy, sizeof wy);
        std::memcpy(wzs + base, &wz, sizeof wz);
        std::memcpy(wds + base, &wd, sizeof wd);
        std::memcpy(discs + base, &disc, sizeof disc);
    }
    open &= (1u << count) - 1u;
    unsigned entered = 0;
    for (; open != 0; open &= open - 1) {
        const int k = __builtin_ctz(open);
        const double radius = block.r[k];
        const double wd = wds[k];
        double lower = -infinity;
        if (f.prune && (block.bits[k] & FastNode::safe_bit) != 0) {
            const Vec3 w{wxs[k], wys[k], wzs[k]};
            const double w1 = (std::fabs(w.x) + std::fabs(w.y)) + std::fabs(w.z);
            const double scale = ((w1 + radius) + max_abs(block.center(k))) + f.omax;
            double entry;
            if (misses_box(block, k, w, scale * reach_margin, f, limit, entry)) continue;
            if (bounds) lower = entry;
        }
        // The bound test's verdict: its smaller root, else its larger one, is > 0. With b < 0
        // the larger root (-b + s) / 2a is > 0 without computing it: -b + s >= -b > 2^-600 and
        // 2a is at most 2^401 for a ray with f.prune, so the quotient cannot round to 0.
        const double b = 2.0 * wd;
        bool passes = f.prune && b < -0x1p-600;
        if (!passes) {
            const double s = std::sqrt(discs[k]);
            passes = (-b - s) / f.two_a > 0.0 || (-b + s) / f.two_a > 0.0;
        }
        if (passes) {
            lowers[k] = lower;
            entered |= 1u << k;
        }
    }
    return entered;
}
}  // namespace fast_bounds
