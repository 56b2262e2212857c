// CameraRays: the primary ray directions of a camera as the pixel loop makes them, for the
// probes that trace the same rays outside the renderer.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/ray.h"
#include "geometry/vec3.h"
#include "scene/camera.h"
#include "scene/scene.h"

// Row starts by repeated addition of dy from the centre of the top-left pixel; a probe adds dx
// once per pixel along a row and scales each point to unit length, as the renderer does.
struct CameraRays {
    static constexpr double degrees_to_radians = 0.017453292519943295;  // as the renderer has it
    int width = 0;
    int height = 0;
    Vec3 eye;
    Vec3 dx;
    std::vector<Vec3> row_starts;

    CameraRays(const Scene &scene, const Camera &camera) : width(scene.width), height(scene.height), eye(camera.eye) {
        const double w = scene.width;
        const double h = scene.height;
        const double t = std::tan(scene.field_of_view * degrees_to_radians * 0.5);
        const Vec3 left = camera.right * (-t);
        const Vec3 up = camera.up * ((t * h) / w);
        const Vec3 corner = (left + up) + camera.forward;
        const double step = (t + t) / w;
        const Vec3 dy = camera.up * (-step);
        dx = camera.right * step;
        Vec3 start = corner + (dx + dy) * 0.5;
        for (int y = 0; y < height; ++y) {
            row_starts.push_back(start);
            start = start + dy;
        }
    }
};

// Calls tile_rays(tile) for each tile of side x side pixels (fewer at the image's edges), left to
// right, then top to bottom, with the tile's primary rays row by row, unanswered: origins at the
// eye, directions made as the pixel loop makes them.
template <typename TileRays>
void for_each_tile(const CameraRays &camera, int side, TileRays &&tile_rays) {
    std::vector<Ray> tile;
    std::vector<Vec3> points(static_cast<std::size_t>(camera.height));
    for (int y0 = 0; y0 < camera.height; y0 += side) {
        const int y1 = std::min(camera.height, y0 + side);
        for (int y = y0; y < y1; ++y) points[static_cast<std::size_t>(y)] = camera.row_starts[static_cast<std::size_t>(y)];
        for (int x0 = 0; x0 < camera.width; x0 += side) {
            const int x1 = std::min(camera.width, x0 + side);
            tile.clear();
            for (int y = y0; y < y1; ++y) {
                Vec3 &point = points[static_cast<std::size_t>(y)];
                for (int x = x0; x < x1; ++x) {
                    Vec3 direction = point;
                    scale_to_unit(direction);
                    Ray ray;
                    ray.origin = camera.eye;
                    ray.direction = direction;
                    tile.push_back(ray);
                    point = point + camera.dx;
                }
            }
            tile_rays(tile);
        }
    }
}
