// Deep recursion: the stack that one level really takes, tracing across fresh stacks, and the
// program at depths of a hundred thousand and beyond what memory holds.
#include "render/deep_stack.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "accel/fast_index.h"
#include "accel/octree.h"
#include "cli/program.h"
#include "geometry/vec3_print.h"
#include "render/trace_fixture.h"

using namespace trace_fixture;

namespace {
// A camera inside a mirror sphere around the origin, with a faint light at the centre: the
// ray runs back and forth along one diameter, and every hit adds about intensity * 2 (diffuse
// and highlight, both with cosines of 1) before its mirror ray is added with weight 1.
SceneText trapped(long long max_bounces, Vec3 intensity) {
    Material m;
    m.specular = {1, 1, 1};
    m.specular_coefficient = 1.0;
    SceneText text;
    text.max_bounces = max_bounces;
    text.add_light(light({0, 0, 0}, {0, 1, 0}, intensity));
    text.add_sphere(sphere({0, 0, 0}, 1.0, m));
    return text;
}

// A row of see-through spheres of index 1 along -z: a ray down the axis goes through all of
// them, two transmitted rays per sphere.
SceneText glass_row(long long max_bounces, int count) {
    Material m;
    m.diffuse_coefficient = 0.0;
    m.transmission = {1, 1, 1};
    m.transmission_coefficient = 1.0;
    SceneText text;
    text.max_bounces = max_bounces;
    for (int i = 1; i <= count; ++i) text.add_sphere(sphere({0, 0, -1.0 * i}, 0.4, m));
    return text;
}

// Each sphere a little larger and a hair further along x than the one before: every split of
// the octree peels off only the largest, so the tree is about as deep as there are spheres.
SceneText nested(int count) {
    SceneText text;
    for (int i = 1; i <= count; ++i) text.add_sphere(sphere({i * 1e-9, 0, -3.0 * count}, i));
    return text;
}

// Runs body on a thread whose stack is painted beforehand, and returns how much of the stack
// it wrote to.
std::size_t stack_used(void (*body)(void *), void *argument) {
    constexpr std::size_t size = std::size_t{48} << 20;
    constexpr unsigned char paint = 0xA5;
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        ADD_FAILURE() << "mmap failed";
        return 0;
    }
    std::memset(memory, paint, size);
    struct Job {
        void (*body)(void *);
        void *argument;
    } job{body, argument};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, memory, size);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attributes,
                                        [](void *raw) -> void * {
                                            const Job &j = *static_cast<Job *>(raw);
                                            j.body(j.argument);
                                            return nullptr;
                                        },
                                        &job) == 0;
    pthread_attr_destroy(&attributes);
    if (started) pthread_join(thread, nullptr);
    EXPECT_TRUE(started);
    const auto *bytes = static_cast<const unsigned char *>(memory);
    std::size_t untouched = 0;
    while (untouched < size && bytes[untouched] == paint) ++untouched;
    munmap(memory, size);
    return size - untouched;
}

struct TraceJob {
    const Scene *scene;
    IndexChoice choice;
    std::uint64_t rays = 0;
    std::unique_ptr<RayIndex> index = index_for(*scene, choice);  // built before the stack is measured
};
void trace_down_z(void *raw) {
    TraceJob &job = *static_cast<TraceJob *>(raw);
    job.rays = trace_ray_with(*job.scene, *job.index, {0, 0, 0}, {0, 0, -1}).rays;
}

// From the middle of the nested spheres: the nearest hit is the innermost sphere, at the
// bottom of the tree, and the shadow ray passes every sphere.
struct WalkJob {
    const Scene *scene;
    const RayIndex *index;
    bool shadow;
    const Primitive *hit = nullptr;
};
void walk_from_the_middle(void *raw) {
    WalkJob &job = *static_cast<WalkJob *>(raw);
    Ray ray;
    ray.origin = {0, 0, -3.0 * static_cast<double>(job.scene->spheres.size())};
    ray.direction = {0, 0, -1};
    const double beyond_everything = 1e300;
    if (job.shadow) job.index->shadow_transmission(ray, beyond_everything);
    else job.index->closest_hit(ray);
    job.hit = ray.hit;
}
}  // namespace

TEST(StackPerLevel, RealFramesFitTheBytesReservedForThem) {
    // The difference between two depths is what the levels in between took, free of the
    // fixed cost at the bottom and the top.
    constexpr int shallow = 500;
    constexpr int deep = 2500;
    struct Chain {
        const char *name;
        SceneText shallow, deep;
    };
    const Chain chains[] = {{"mirror rays", trapped(shallow, {0, 0, 0}), trapped(deep, {0, 0, 0})},
                            {"transmitted rays", glass_row(shallow, 1300), glass_row(deep, 1300)}};
    for (const Chain &chain : chains) {
        auto low = read(chain.shallow.text());
        auto high = read(chain.deep.text());
        for (IndexChoice choice : {IndexChoice::literal, IndexChoice::fast}) {
            const std::string name =
                std::string(chain.name) + (choice == IndexChoice::literal ? ", plain walks" : ", fast index");
            SCOPED_TRACE(name);
            TraceJob low_job{low.get(), choice}, high_job{high.get(), choice};
            const std::size_t used_low = stack_used(trace_down_z, &low_job);
            const std::size_t used_high = stack_used(trace_down_z, &high_job);
            ASSERT_GE(high_job.rays, std::uint64_t{deep} + 1);  // the recursion went that deep
            const double per_level = double(used_high - used_low) / (deep - shallow);
            RecordProperty(name + " bytes per level", std::to_string(per_level));
            std::printf("%s: %.0f stack bytes per level (reserved %zu)\n", name.c_str(), per_level,
                        trace_bytes_per_level);
            EXPECT_LE(per_level, trace_bytes_per_level);
        }
    }

    auto low = read(nested(500).text());
    auto high = read(nested(2500).text());
    const OctreeIndex low_tree(primitive_list(low->spheres, low->cylinders));
    const OctreeIndex high_tree(primitive_list(high->spheres, high->cylinders));
    const std::unique_ptr<FastIndex> low_fast = build_fast_index(low->spheres, low->cylinders);
    const std::unique_ptr<FastIndex> high_fast = build_fast_index(high->spheres, high->cylinders);
    const int levels = high_tree.depth() - low_tree.depth();
    ASSERT_GT(levels, 1900);
    // The fast index holds the same tree, so it asks for the same stacks.
    EXPECT_EQ(high_fast->depth(), high_tree.depth());
    // What the stacks hold for the deep tree's walks beyond what they hold for a one-node tree.
    DeepStacks deep_tree, one_node;
    configure_deep_stacks(deep_tree, high_tree.depth());
    configure_deep_stacks(one_node, 1);
    const std::size_t reserved_for_walks = deep_tree.stack_bytes - one_node.stack_bytes;
    struct Walk {
        const char *name;
        const RayIndex &low, &high;
        bool shadow;
    };
    const Walk walks[] = {{"plain closest-hit walk", low_tree, high_tree, false},
                          {"plain shadow walk", low_tree, high_tree, true},
                          {"fast closest-hit walk", *low_fast, *high_fast, false},
                          {"fast shadow walk", *low_fast, *high_fast, true}};
    for (const Walk &walk : walks) {
        SCOPED_TRACE(walk.name);
        WalkJob low_job{low.get(), &walk.low, walk.shadow}, high_job{high.get(), &walk.high, walk.shadow};
        const std::size_t used_high = stack_used(walk_from_the_middle, &high_job);
        const double per_level = double(used_high - stack_used(walk_from_the_middle, &low_job)) / levels;
        if (!walk.shadow) {
            EXPECT_EQ(high_job.hit, &high->spheres[0]);  // the innermost, at the bottom
        }
        RecordProperty(std::string(walk.name) + " bytes per level", std::to_string(per_level));
        std::printf("%s: %.0f stack bytes per level (reserved %zu)\n", walk.name, per_level, octree_bytes_per_level);
        EXPECT_LE(per_level, octree_bytes_per_level);
        EXPECT_GE(reserved_for_walks, static_cast<std::size_t>(per_level * (levels + 500)));
    }
}

TEST(DeepTrace, ContinuingOnFreshStacksChangesNothing) {
    // A fresh stack every 7 levels against one plain recursion: the same colour to the bit,
    // the same rays, the same hit in the caller's record.
    auto scene = read(trapped(1000, {1e-4, 2e-4, 3e-4}).text());
    const Traced plain = trace_ray(*scene, {0, 0, 0}, {0.1, 0.2, -1});

    const auto index = index_for(*scene, IndexChoice::fast);
    DeepStacks stacks;
    configure_deep_stacks(stacks, index->depth());
    stacks.levels_per_stack = 7;
    stacks.stack_bytes = std::size_t{1} << 20;
    TraceContext context{*scene, *index, 0, &stacks};
    Ray ray;
    ray.direction = {0.1, 0.2, -1};
    const Vec3 colour = trace(context, ray);
    EXPECT_EQ(colour, plain.colour);
    EXPECT_EQ(context.rays, plain.rays);
    EXPECT_EQ(ray.hit, plain.hit);
    EXPECT_EQ(ray.distance, plain.distance);
    EXPECT_EQ(stacks.bytes_in_use.load(), 0u);  // every fresh stack given back
    EXPECT_GT(plain.colour.x, 0.1);              // the deep levels did add their light
}

TEST(DeepTrace, AHundredThousandBouncesComplete) {
    // 100001 hits of about 2 * intensity each: 0.300003, 0.602006 and 0.900009, which store
    // 76, 153 and 229. A trace cut off halfway would store about half of each.
    const test_support::TempDir folder;
    test_support::write_file(folder / "deep.rt3", trapped(100000, {1.5e-6, 3.01e-6, 4.5e-6}).text());
    const auto result = test_support::run_program({"deep.rt3", "deep.ppm"}, folder.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(test_support::read_file(folder / "deep.ppm"), std::string("P6\n1 1\n255\n\x4c\x99\xe5"));
}

TEST(DeepTrace, LargestMaxBouncesRendersWhenRaysEscape) {
    // No depth is refused up front: a mirror's rays leave the scene after one bounce.
    Material m;
    m.diffuse_coefficient = 0.0;
    m.specular = {1, 1, 1};
    m.specular_coefficient = 1.0;
    SceneText text;
    text.width = 3;
    text.height = 1;
    text.field_of_view = 90;
    text.background = {0.2, 0.4, 0.6};
    text.max_bounces = 2147483647;
    text.add_sphere(sphere({0, 0, -3}, 1.0, m));
    const test_support::TempDir folder;
    test_support::write_file(folder / "largest.rt3", text.text());
    const auto result = test_support::run_program({"largest.rt3", "largest.ppm"}, folder.path());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    // The middle pixel sees the mirror, which shows black where its rays leave.
    EXPECT_EQ(test_support::read_file(folder / "largest.ppm"),
              std::string("P6\n3 1\n255\n\x33\x66\x99") + std::string(3, '\0') + "\x33\x66\x99");
}

#if !defined(RAYTRACE_STACK_SANITIZED)
TEST(DeepTrace, DepthBeyondWhatMemoryHoldsIsOutOfMemory) {
    // The ray never leaves the sphere and MAX_BOUNCES never stops it: with the address space
    // limited to 1 GiB the stacks run out long before, and the run fails cleanly. (The
    // sanitizers reserve far more address space than that at start-up, so not under them.)
    const test_support::TempDir folder;
    test_support::write_file(folder / "endless.rt3", trapped(2147483647, {0, 0, 0}).text());
    test_support::ProgramSetup setup;
    setup.address_space = rlim_t{1} << 30;
    const auto result = test_support::run_program({"endless.rt3", "endless.ppm"}, folder.path(), setup);
    ASSERT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Out of memory\n");
    EXPECT_FALSE(test_support::exists(folder / "endless.ppm"));
}
#endif
