/*
 * Turns a scene and a view plan into "key: value" lines, collected in one string and returned
 * rather than printed. The scene part folds the boxes of the bounded primitives into one; the view
 * part adds its selection lines only when the options ask for them. Neither changes what it is
 * given.
 */
#include "driver/check.h"

#include <cstdio>

#include "geometry/box.h"
#include "scene/scene.h"

namespace {
std::string printed(const char *format, double a, double b, double c) {
    char text[128];
    std::snprintf(text, sizeof text, format, a, b, c);
    return text;
}

std::string line(const char *key, const std::string &value) { return std::string(key) + ": " + value + "\n"; }
}  // namespace

std::string scene_summary(const Scene &scene) {
    std::string summary;
    // Has to stay the first line: with --size, the caller inserts the file's own size before the
    // summary's first newline.
    summary += line("resolution", std::to_string(scene.width) + "x" + std::to_string(scene.height));
    summary += line("lights", std::to_string(scene.lights.size()));
    summary += line("spheres", std::to_string(scene.spheres.size()));
    summary += line("cylinders", std::to_string(scene.cylinders.size()));
    summary += line("unbounded cylinder", scene.has_unbounded
                                              ? "yes (full scans: every ray tries every primitive)"
                                              : "no");
    bool any = false;
    Box box;
    const auto add = [&](const Primitive &primitive) {
        const Box other = primitive.bounding_box();
        // The first box is copied, not grown into, so whatever a default Box holds never enters
        // the result.
        if (any) {
            grow(box, other);
        } else {
            box = other;
            any = true;
        }
    };
    for (const Sphere &sphere : scene.spheres) add(sphere);
    for (const Cylinder &cylinder : scene.cylinders)
        if (!is_unbounded(cylinder)) add(cylinder);
    summary += line("bounding box", any ? printed("%g %g %g", box.min.x, box.min.y, box.min.z) + " to " +
                                              printed("%g %g %g", box.max.x, box.max.y, box.max.z)
                                        : "none (no bounded primitives)");
    return summary;
}

std::string views_summary(const ViewPlan &plan, const ViewSelection &selection) {
    std::string summary = line("views", std::to_string(plan.view_count > 0 ? plan.view_count : 0));
    // A shard count of 1 keeps every view, so it does not count as narrowing.
    const bool narrowed = !selection.ranges.empty() || selection.shard_count > 1;
    if (narrowed) summary += line("selected views", std::to_string(plan.selected.size()));
    if (selection.skip_existing) summary += line("views to render", std::to_string(plan.to_render.size()));
    return summary;
}
