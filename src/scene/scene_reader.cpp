#include "scene/scene_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "geometry/diagnostics.h"
#include "scene/fast_scan.h"
#include "scene/line_detail.h"
#include "scene/line_reader.h"
#include "scene/parallel_reader.h"
#include "scene/scene.h"
#include "scene/sphere_block.h"

namespace {
constexpr double degrees_to_radians = 0.017453292519943295;

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// One forward pass through the file with one line buffer. The buffer starts empty, so a file
// that ends before its first line is judged as if its last line were empty.
class SceneFileReader {
public:
    SceneFileReader(Scene &scene, std::FILE *file, const ReadOptions &options, const char *file_name)
        : scene_(scene), file_(file), options_(options), file_name_(file_name), lines_(file) {}

    void read() {
        scene_.has_unbounded = false;
        try {
            read_header();
            read_lights();
            read_spheres();
            read_cylinders();
        } catch (Failure &failure) {
            // Every failure here is about the line in the buffer: say where it stands.
            failure.detail = line_detail(file_name_, fileno(file_), stopped_at_ ? *stopped_at_ : lines_.place(),
                                         line_, hint_);
            throw;
        }
    }

private:
    // The result is ignored on purpose: after the end of the file the buffer keeps the last line.
    const char *next_line() {
        lines_.read_content_line(line_, line_buffer_size);
        return line_;
    }
    bool contains(const char *word) const { return std::strstr(line_, word) != nullptr; }
    bool scan_vector(const char *format, Vec3 &v) const {
        double x, y, z;
        const int scanned = options_.fast_scanning ? scan_doubles(line_, format, &x, &y, &z)
                                                 : std::sscanf(line_, format, &x, &y, &z);
        if (scanned != 3) return false;
        v = {x, y, z};
        return true;
    }
    bool scan_double(const char *format, double &value) const {
        return (options_.fast_scanning ? scan_doubles(line_, format, &value) : std::sscanf(line_, format, &value)) == 1;
    }
    bool scan_int(const char *format, int &value) const {
        return std::sscanf(line_, format, &value) == 1;
    }
    bool scan_char(const char *format, char &value) const {
        return std::sscanf(line_, format, &value) == 1;
    }

    // Takes the whole array in one allocation at the count, as the file states it, but builds
    // no element before its block is read: a huge count in a short file ends at the block.
    template <typename T>
    static void reserve_or_fail(std::vector<T> &array, int count, const char *message) {
        if (count < 1) return;
        try {
            array.reserve(static_cast<std::size_t>(count));
        } catch (const std::bad_alloc &) {
            fail("%s", message);
        } catch (const std::length_error &) {
            fail("%s", message);
        }
    }

    void read_header() {
        next_line();
        if (std::sscanf(line_, " RESOLUTION: %d %d", &scene_.width, &scene_.height) != 2) {
            int views = 0;
            if (std::sscanf(line_, " NUM_VIEWS: %d", &views) == 1) hint_ = "a view file, not a scene file";
            fail("Error reading RESOLUTION\n");
        }
        if (scene_.width < 0 || scene_.height < 0)
            fail("Invalid RESOLUTION: %d %d\n", scene_.width, scene_.height);
        next_line();
        if (!scan_double(" FIELD_OF_VIEW: %lf", scene_.field_of_view))
            fail("Error reading FIELD_OF_VIEW\n");
        next_line();
        if (!scan_vector(" BACKGROUND: %lf %lf %lf", scene_.background))
            fail("Error reading BACKGROUND\n");
        next_line();
        // Optional: when absent, the line in its place is the NUM_LIGHTS line.
        if (scan_int(" MAX_BOUNCES: %d", scene_.max_bounces)) next_line();
        else scene_.max_bounces = 0;
        if (!scan_int(" NUM_LIGHTS: %d", scene_.light_count)) fail("Error reading NUM_LIGHTS\n");
    }

    void read_lights() {
        reserve_or_fail(scene_.lights, scene_.light_count, "Can't allocate lights\n");
        for (int i = 0; i < scene_.light_count; ++i) {
            Light light;
            next_line();
            if (!contains("LIGHT")) fail("Light #%d: Can't read LIGHT\n", i);
            next_line();
            if (!scan_vector(" POSITION: %lf %lf %lf", light.position))
                fail("Light #%d: Can't read POSITION\n", i);
            next_line();
            if (!scan_vector(" DIRECTION: %lf %lf %lf", light.direction))
                fail("Light #%d: Can't read DIRECTION\n", i);
            normalize(light.direction);
            next_line();
            if (!scan_vector(" INTENSITY: %lf %lf %lf", light.intensity))
                fail("Light #%d: Can't read INTENSITY\n", i);
            next_line();
            if (!scan_double(" EXPONENT: %lf", light.exponent))
                fail("Light #%d: Can't read EXPONENT\n", i);
            next_line();
            if (!scan_double(" CUTOFF: %lf", light.cutoff)) fail("Light #%d: Can't read CUTOFF\n", i);
            light.cos_half_cutoff = std::cos(light.cutoff * 0.5 * degrees_to_radians);
            next_line();
            if (!contains("ENDLIGHT")) fail("Light #%d: Can't read ENDLIGHT\n", i);
            scene_.lights.push_back(light);
        }
    }

    // The material lines shared by both shapes, from DIFFUSE_COLOR to SPECULAR_EXPONENT.
    void read_material(Primitive &shape, const char *kind, int i) {
        next_line();
        if (!scan_vector(" DIFFUSE_COLOR: %lf %lf %lf", shape.diffuse_color))
            fail("%s #%d: Couldn't read DIFFUSE_COLOR.\n", kind, i);
        next_line();
        if (!scan_double(" DIFFUSE_COEFFICIENT: %lf", shape.diffuse_coefficient))
            fail("%s #%d: Couldn't read DIFFUSE_COEFFICIENT.\n", kind, i);
        next_line();
        if (!scan_vector(" SPECULAR_COLOR: %lf %lf %lf", shape.specular_color))
            fail("%s #%d: Couldn't read SPECULAR_COLOR.\n", kind, i);
        next_line();
        if (!scan_double(" SPECULAR_COEFFICIENT: %lf", shape.specular_coefficient))
            fail("%s #%d: Couldn't read SPECULAR_COEFFICIENT.\n", kind, i);
        next_line();
        if (!scan_double(" SPECULAR_EXPONENT: %lf", shape.specular_exponent))
            fail("%s #%d: Couldn't read SPECULAR_EXPONENT.\n", kind, i);
    }

    void read_spheres() {
        next_line();
        if (!scan_int(" NUM_SPHERES: %d", scene_.sphere_count)) fail("Couldn't read NUM_SPHERES\n");
        reserve_or_fail(scene_.spheres, scene_.sphere_count, "Couldn't allocate spheres.\n");
        if (scene_.sphere_count < 1) return;
        const int threads = reading_threads();
        if (threads > 1) {
            SphereSectionReading how;
            how.threads = threads;
            how.piece_bytes = options_.piece_bytes;
            how.fast_scanning = options_.fast_scanning;
            // The section's reader says where its lines stood, for a failure now or later.
            LinePlace place = lines_.place();
            try {
                const std::uint64_t resume = read_sphere_section(fileno(file_), lines_.position(),
                                                                 scene_.sphere_count, how, line_, place, scene_.spheres);
                lines_.seek(resume, place);
            } catch (const Failure &) {
                stopped_at_ = place;
                throw;
            }
            return;
        }
        for (int i = 0; i < scene_.sphere_count; ++i) {
            Sphere sphere;
            const SphereItem failed = read_sphere_block(lines_, line_, options_.fast_scanning, sphere);
            if (failed != SphereItem::none) fail_sphere(failed, i);
            scene_.spheres.push_back(sphere);
        }
    }

    // How many threads read the sphere blocks: one for anything but a regular file with more
    // than two pieces of it left to read. Two pieces are read faster in one pass: the threads'
    // start and the room for the blocks cost more than they save (a 3.2 MB crowd took 0.009 s
    // in one pass and 0.011 s on threads; 6.4 MB took 0.018 s and 0.015 s).
    int reading_threads() const {
        const int descriptor = fileno(file_);
        struct stat status {};
        if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return 1;
        if (static_cast<std::uint64_t>(status.st_size) <= lines_.position() + 2 * options_.piece_bytes) return 1;
        if (options_.threads > 0) return options_.threads;
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    }

    void read_cylinders() {
        next_line();
        // Optional: anything else here, or the end of the file, means no cylinders.
        if (!scan_int(" NUM_CYLINDERS: %d", scene_.cylinder_count)) {
            scene_.cylinder_count = 0;
            return;
        }
        reserve_or_fail(scene_.cylinders, scene_.cylinder_count, "Couldn't allocate cylinders.\n");
        for (int i = 0; i < scene_.cylinder_count; ++i) {
            Cylinder cylinder;
            char letter = 0;
            next_line();
            if (!contains("CYLINDER")) fail("Cylinder #%d: Couldn't read CYLINDER.\n", i);
            next_line();
            if (!scan_char(" AXIS: %c", letter)) fail("Cylinder #%d: Couldn't read AXIS.\n", i);
            if (letter == 'X') cylinder.axis = 0;
            else if (letter == 'Y') cylinder.axis = 1;
            else if (letter == 'Z') cylinder.axis = 2;
            else fail("Cylinder #%d: Invalid axis [%c].\n", i, letter);
            next_line();
            if (!scan_char(" CAPS: %c", letter)) fail("Cylinder #%d: Couldn't read CAPS.\n", i);
            if (letter == 'Y') cylinder.caps = 1;
            else if (letter == 'N') cylinder.caps = 0;
            else fail("Cylinder #%d: Invalid caps [%c].\n", i, letter);
            next_line();
            if (!scan_vector(" BASE_CENTER: %lf %lf %lf", cylinder.base_center))
                fail("Cylinder #%d: Couldn't read BASE_CENTER.\n", i);
            next_line();
            if (!scan_double(" RADIUS: %lf", cylinder.radius))
                fail("Cylinder #%d: Couldn't read RADIUS.\n", i);
            next_line();
            if (!scan_double(" LENGTH: %lf", cylinder.length))
                fail("Cylinder #%d: Couldn't read LENGTH.\n", i);
            // Unbounded: no caps whatever CAPS said. NaN and -0 are not below 0.
            if (is_unbounded(cylinder)) {
                cylinder.caps = 0;
                scene_.has_unbounded = true;
            }
            read_material(cylinder, "Cylinder", i);
            next_line();
            if (!scan_vector(" TRANSMISSION_COLOR: %lf %lf %lf", cylinder.transmission_color))
                fail("Cylinder #%d: Couldn't read TRANSMISSION_COLOR.\n", i);
            next_line();
            if (!scan_double(" TRANSMISSION_COEFFICIENT: %lf", cylinder.transmission_coefficient))
                fail("Cylinder #%d: Couldn't read TRANSMISSION_COEFFICIENT.\n", i);
            next_line();
            if (!scan_double(" REFRACTION_INDEX: %lf", cylinder.refraction_index))
                fail("Cylinder #%d: Couldn't read REFRACTION_INDEX.\n", i);
            next_line();
            if (!contains("ENDCYLINDER")) fail("Cylinder #%d: Couldn't read ENDCYLINDER.\n", i);
            scene_.cylinders.push_back(cylinder);
        }
    }

    Scene &scene_;
    std::FILE *file_;
    const ReadOptions &options_;
    const char *file_name_;
    LineReader lines_;
    char line_[line_buffer_size] = {};
    std::optional<LinePlace> stopped_at_;  // set when the threads that read the spheres failed
    const char *hint_ = nullptr;             // what the failing line looks like instead

};
}  // namespace

void read_scene(Scene &scene, std::FILE *file, const ReadOptions &options, const char *file_name) {
    SceneFileReader(scene, file, options, file_name).read();
}

void read_scene(Scene &scene, const char *file_name, const ReadOptions &options) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(file_name, "r"));
    if (!file) {
        const int error_number = errno;
        try {
            fail("Cannot open input file: %s\n", file_name);
        } catch (Failure &failure) {
            failure.detail = open_failure_detail(file_name, error_number);
            throw;
        }
    }
    read_scene(scene, file.get(), options, file_name);
}
