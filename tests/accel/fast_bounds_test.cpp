// The fast walks' bound tests on their own: a subtree's bounds never reject a hit the plain walk
// would find, at any scale the pruning is proven for, and they do reject most misses.
#include "accel/fast_bounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace {
using namespace fast_bounds;

// What the walks compute for lane k before the box test: w = O - C and the margin delta.
double box_margin(const ChildBlock &block, int k, const RayFrame &f, Vec3 &w) {
    w = f.o - block.center(k);
    const double w1 = (std::fabs(w.x) + std::fabs(w.y)) + std::fabs(w.z);
    const double scale = ((w1 + block.r[k]) + max_abs(block.center(k))) + f.omax;
    return scale * reach_margin;
}

struct Shape {
    Sphere sphere;
    Cylinder cylinder;
    bool is_sphere = true;
    const Primitive &primitive() const {
        return is_sphere ? static_cast<const Primitive &>(sphere) : static_cast<const Primitive &>(cylinder);
    }
};

Shape random_shape(std::mt19937_64 &random, double scale) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> size(0.01, 2.0);
    Shape shape;
    shape.is_sphere = random() % 3 != 0;
    const Vec3 at{unit(random) * 5.0 * scale, unit(random) * 5.0 * scale, unit(random) * 5.0 * scale};
    if (shape.is_sphere) {
        shape.sphere.center = at;
        shape.sphere.radius = size(random) * scale;
    } else {
        shape.cylinder.base_center = at;
        shape.cylinder.axis = static_cast<int>(random() % 3);
        shape.cylinder.radius = size(random) * scale;
        shape.cylinder.length = size(random) * 2.0 * scale;
        shape.cylinder.caps = static_cast<int>(random() % 2);
    }
    return shape;
}
}  // namespace

TEST(FastBounds, NeverRejectAHitAndRejectMostMisses) {
    for (double scale : {1e-70, 1e-3, 1.0, 1e6, 1e70}) {
        SCOPED_TRACE("scale " + std::to_string(std::log10(scale)));
        std::mt19937_64 random(17);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        int hits = 0, misses = 0, rejected = 0;
        for (int i = 0; i < 20000; ++i) {
            const Shape shape = random_shape(random, scale);
            const Primitive &primitive = shape.primitive();
            const Kind kind = shape.is_sphere ? Kind::sphere : Kind::cylinder;
            ASSERT_TRUE(regular(primitive, kind));
            ChildBlock block = empty_block();
            set_child_bound(block, 0, primitive.bounding_box());
            block.bits[0] = 1u | FastNode::leaf_bit | FastNode::safe_bit;

            Ray ray;
            ray.origin = {unit(random) * 10.0 * scale, unit(random) * 10.0 * scale, unit(random) * 10.0 * scale};
            if (i % 4 == 0) {
                // Aimed at the shape's bound, so that many rays hit, some tangentially.
                const Vec3 target = block.center(0) + Vec3{unit(random), unit(random), unit(random)} * block.r[0];
                ray.direction = (target - ray.origin) * (1.0 / scale);
            } else {
                ray.direction = {unit(random), unit(random), unit(random)};
            }
            if (i % 7 == 0) ray.direction = ray.direction * 1e-3;  // parameters are not lengths
            const RayFrame f(ray, true);
            ASSERT_TRUE(f.prune);

            const double t = primitive.intersect(ray);
            if (shape.is_sphere) {
                // The walks' own sphere test is the sphere's, bit for bit.
                const double same = sphere_hit(shape.sphere.center, shape.sphere.radius, f);
                ASSERT_TRUE(same == t || (std::isnan(same) && std::isnan(t))) << "ray " << i;
            }
            const bool plain_enters = sphere_hit(block.center(0), block.r[0], f) > 0.0;
            double lowers[ChildBlock::lanes];
            Vec3 w;
            const double delta = box_margin(block, 0, f, w);
            double lower = 0.0, entry = 0.0;
            const bool reached = reach(block.center(0), block.r[0], f, lower);
            if (t > 0.0) {
                ++hits;
                ASSERT_TRUE(reached) << "ray " << i;
                ASSERT_LE(lower, t) << "ray " << i;
                ASSERT_FALSE(misses_box(block, 0, w, delta, f, t, entry)) << "ray " << i;
                ASSERT_LE(entry, t) << "ray " << i;
                // Entered exactly when the plain walk enters, with a bound below the hit.
                const unsigned entered = entered_lanes(block, 1, f, t, true, lowers);
                ASSERT_EQ(entered, plain_enters ? 1u : 0u) << "ray " << i;
                if (entered != 0) {
                    ASSERT_LE(lowers[0], t) << "ray " << i;
                }
            } else {
                ++misses;
                rejected += !reached || misses_box(block, 0, w, delta, f, infinity, entry);
            }
        }
        // Both outcomes are exercised, and the bounds are worth having.
        EXPECT_GT(hits, 1000);
        EXPECT_GT(rejected, misses / 2);
    }
}
