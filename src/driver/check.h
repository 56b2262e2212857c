// The summary that --check prints for input that reads correctly, in place of a render.
#pragma once
#include <string>

#include "driver/views.h"

struct Scene;

// Resolution, the counts of lights, spheres and cylinders held, whether an unbounded cylinder
// leaves the scene without an index (every ray then tries every primitive) and the box around
// the bounded primitives: one "key: value" line each.
std::string scene_summary(const Scene &scene);

// The number of views, and when a selection narrows them, how many it selects and how many of
// those the run would render.
std::string views_summary(const ViewPlan &plan, const ViewSelection &selection);
