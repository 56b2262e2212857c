/*
 * Parses one sphere block as a strict sequence of content lines, each brought into the caller's
 * buffer and then matched against the format expected at that position. The reading function stops
 * at the first mismatch and returns which item failed, leaving the raising of the error to a
 * separate function that turns the item and a sphere number into a message. The skipping function
 * walks the same line sequence without filling a sphere, so both must agree on how many lines a
 * block takes. A change to the block's layout therefore has to be made in both, and in the item
 * list and its messages.
 */
#include "scene/sphere_block.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "geometry/diagnostics.h"
#include "scene/fast_scan.h"

namespace {
// Writes v only when all three numbers were read: " CENTER: 1 2" scans as 2, returns false and
// leaves v as it was.
bool scan_vector(const char *line, const ScanFormat &format, bool fast_scanning, Vec3 &v) {
    double x, y, z;
    const int scanned =
        fast_scanning ? scan_doubles(line, format, &x, &y, &z) : std::sscanf(line, format.text(), &x, &y, &z);
    if (scanned != 3) return false;
    v = {x, y, z};
    return true;
}

// A mismatch counts as 0 and an empty line as EOF in sscanf, so comparing with exactly 1 rejects
// both.
bool scan_double(const char *line, const ScanFormat &format, bool fast_scanning, double &value) {
    return (fast_scanning ? scan_doubles(line, format, &value) : std::sscanf(line, format.text(), &value)) == 1;
}

// Every sphere's lines are read with these, split into their parts once, at compile time.
constexpr ScanFormat center_format{" CENTER: %lf %lf %lf"};
constexpr ScanFormat radius_format{" RADIUS: %lf"};
constexpr ScanFormat diffuse_color_format{" DIFFUSE_COLOR: %lf %lf %lf"};
constexpr ScanFormat diffuse_coefficient_format{" DIFFUSE_COEFFICIENT: %lf"};
constexpr ScanFormat specular_color_format{" SPECULAR_COLOR: %lf %lf %lf"};
constexpr ScanFormat specular_coefficient_format{" SPECULAR_COEFFICIENT: %lf"};
constexpr ScanFormat specular_exponent_format{" SPECULAR_EXPONENT: %lf"};
constexpr ScanFormat transmission_color_format{" TRANSMISSION_COLOR: %lf %lf %lf"};
constexpr ScanFormat transmission_coefficient_format{" TRANSMISSION_COEFFICIENT: %lf"};
constexpr ScanFormat refraction_index_format{" REFRACTION_INDEX: %lf"};
}  // namespace

// On failure the fields before the failing item are already overwritten, so sphere is then only
// partly filled.
SphereItem read_sphere_block(LineReader &lines, char *line, bool fast_scanning, Sphere &sphere) {
    // The result is ignored on purpose: after the end of the file the buffer keeps the last line.
    const auto next = [&] { lines.read_content_line(line, line_buffer_size); };
    next();
    if (std::strstr(line, "SPHERE") == nullptr) return SphereItem::opening;
    next();
    if (!scan_vector(line, center_format, fast_scanning, sphere.center)) return SphereItem::center;
    next();
    if (!scan_double(line, radius_format, fast_scanning, sphere.radius)) return SphereItem::radius;
    // If the file ended after RADIUS, line still holds that RADIUS line here, so the scan below
    // fails and the result is diffuse_color.
    next();
    if (!scan_vector(line, diffuse_color_format, fast_scanning, sphere.diffuse_color))
        return SphereItem::diffuse_color;
    next();
    if (!scan_double(line, diffuse_coefficient_format, fast_scanning, sphere.diffuse_coefficient))
        return SphereItem::diffuse_coefficient;
    next();
    if (!scan_vector(line, specular_color_format, fast_scanning, sphere.specular_color))
        return SphereItem::specular_color;
    next();
    if (!scan_double(line, specular_coefficient_format, fast_scanning, sphere.specular_coefficient))
        return SphereItem::specular_coefficient;
    next();
    if (!scan_double(line, specular_exponent_format, fast_scanning, sphere.specular_exponent))
        return SphereItem::specular_exponent;
    next();
    // The transmission lines are one optional group; without them this line must close.
    if (scan_vector(line, transmission_color_format, fast_scanning, sphere.transmission_color)) {
        next();
        if (!scan_double(line, transmission_coefficient_format, fast_scanning, sphere.transmission_coefficient))
            return SphereItem::transmission_coefficient;
        next();
        if (!scan_double(line, refraction_index_format, fast_scanning, sphere.refraction_index))
            return SphereItem::refraction_index;
        next();
    } else {
        // Set explicitly, so values already in the caller's sphere don't survive a block without
        // the group.
        sphere.transmission_color = {0.0, 0.0, 0.0};
        sphere.transmission_coefficient = 0.0;
        sphere.refraction_index = 1.0;
    }
    if (std::strstr(line, "ENDSPHERE") == nullptr) return SphereItem::closing;
    return SphereItem::none;
}

bool skip_rest_of_sphere_block(LineReader &lines, char *line, bool fast_scanning) {
    bool more = true;
    // The read comes before "&& more", so lines are still requested after a failure, while more,
    // once false, stays false.
    const auto next = [&] { more = lines.read_content_line(line, line_buffer_size) != nullptr && more; };
    for (int item = 0; item < 8; ++item) next();  // CENTER to SPECULAR_EXPONENT, then the 9th
    Vec3 ignored;
    // Must decide as read_sphere_block does, hence the same format and scanning mode; a match adds
    // the coefficient, the index and the closing line, 9 + 3 = 12.
    if (scan_vector(line, transmission_color_format, fast_scanning, ignored)) {
        next();
        next();
        next();
    }
    return more;
}

void fail_sphere(SphereItem item, int index) {
    // No case that calls fail has a break: each relies on fail not returning, or the next item's
    // message would follow.
    switch (item) {
    case SphereItem::opening: fail("Sphere #%d: Couldn't read SPHERE.\n", index);
    case SphereItem::center: fail("Sphere #%d: Couldn't read CENTER.\n", index);
    case SphereItem::radius: fail("Sphere #%d: Couldn't read RADIUS.\n", index);
    case SphereItem::diffuse_color: fail("Sphere #%d: Couldn't read DIFFUSE_COLOR.\n", index);
    case SphereItem::diffuse_coefficient: fail("Sphere #%d: Couldn't read DIFFUSE_COEFFICIENT.\n", index);
    case SphereItem::specular_color: fail("Sphere #%d: Couldn't read SPECULAR_COLOR.\n", index);
    case SphereItem::specular_coefficient: fail("Sphere #%d: Couldn't read SPECULAR_COEFFICIENT.\n", index);
    case SphereItem::specular_exponent: fail("Sphere #%d: Couldn't read SPECULAR_EXPONENT.\n", index);
    case SphereItem::transmission_coefficient:
        fail("Sphere #%d: Couldn't read TRANSMISSION_COEFFICIENT.\n", index);
    case SphereItem::refraction_index: fail("Sphere #%d: Couldn't read REFRACTION_INDEX.\n", index);
    case SphereItem::closing: fail("Sphere #%d: Couldn't read ENDSPHERE.\n", index);
    case SphereItem::none: break;
    }
    // Reached for none; returning instead would break the [[noreturn]] promise, which is undefined
    // behaviour.
    throw std::logic_error("fail_sphere without a failing item");
}
