// Building the fast index: the plain octree's tree, node for node, as blocks of children side
// by side, split without recursion and, for large scenes, a subtree per thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <utility>

#include "accel/build_threads.h"
#include "accel/fast_bounds.h"
#include "accel/fast_index.h"

using namespace fast_bounds;

namespace {
constexpr int leaf_limit = 5;  // as the plain octree's: a node with this many items is split
constexpr std::uint32_t prefetch_distance = 16;
constexpr std::size_t parallel_from = 50000;  // primitives from which subtrees are built in parallel
// Items per piece of the passes over every primitive or item that threads share: one piece, and
// so one thread, below it.
constexpr std::size_t piece_size = 1 << 16;
// Below this many primitives the tree is so shallow that bounding parameters costs more than
// the subtrees it skips: the walks then reorder nothing and test what the plain walk tests.
constexpr std::size_t prune_from = fast_index_from;

using BlockList = decltype(FastIndex::blocks);
using GeometryList = decltype(FastIndex::item_sphere);

// A node being built: lane `lane` of block `block`.
struct Slot {
    std::uint32_t block;
    std::uint32_t lane;
};

struct Builder {
    const PrimitiveTable &primitives;
    std::vector<Kind> kinds;
    std::uint32_t sphere_prefix = 0;  // primitives below this index are spheres[index]
    GeometryList geometry;  // per primitive below sphere_prefix: its centre and radius
    mutable std::vector<std::uint32_t> order;  // items of the node being built, partitioned in place
    // Written by several threads at once, each in the ranges of its own subtree.
    mutable std::vector<std::uint32_t, FilledLater<std::uint32_t>> scratch;
    mutable std::vector<unsigned char, FilledLater<unsigned char>> octants;  // per position in order, during a split
    BlockList blocks;
    // The blocks of each subtree built on a thread of its own, [begin, end) once placed: every
    // block below such a subtree's root is in its range.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parts;

    // primitives: every sphere, then every cylinder.
    Builder(const PrimitiveTable &list, const std::vector<Sphere> &spheres)
        : primitives(list), sphere_prefix(static_cast<std::uint32_t>(spheres.size())) {
        kinds.assign(list.size(), Kind::cylinder);
        std::fill(kinds.begin(), kinds.begin() + sphere_prefix, Kind::sphere);
        // A compact copy: the build reads every sphere once per level, far apart in memory.
        geometry.resize(sphere_prefix);
        run_in_pieces(sphere_prefix, piece_size, [this, &spheres](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) geometry[i] = {spheres[i].center, spheres[i].radius};
        });
    }

    // The same box the primitive's bounding_box gives, without the virtual call for spheres.
    Box box_of(std::uint32_t i) const {
        if (i < sphere_prefix) {
            const FastSphere &s = geometry[i];
            const Vec3 extent{s.radius, s.radius, s.radius};
            return {s.center - extent, s.center + extent};
        }
        return primitives[i]->bounding_box();
    }

    // Blocks a build of this many items is likely to need (a block per inner node; uniform
    // crowds need about one per nine items): the list grows past it when it must.
    static std::size_t expected_blocks(std::size_t items) { return items / 4 + 16; }

    // The plain build, depth first by recursion there; here a work list of nodes to split, since
    // the result does not depend on the order in which subtrees are finished. A node's range
    // in `order` is split stably into octant ranges, so the leaves' ranges end up in the plain
    // walk's order.
    void build() {
        scratch.resize(order.size());
        octants.resize(order.size());
        blocks.clear();
        blocks.reserve(expected_blocks(order.size()));
        blocks.push_back(empty_block());
        {
            // As compute_node_bound over every item: (0, 0, 0) to (0, 0, 0) when there are none.
            // The first item's box grown by each piece's box in piece order, as split_level
            // grows a node's octant boxes, gives the same box as growing it item by item.
            Box box;
            if (!order.empty()) {
                const Box none{{infinity, infinity, infinity}, {-infinity, -infinity, -infinity}};
                std::vector<Box> pieces((order.size() + piece_size - 1) / piece_size, none);
                run_in_pieces(order.size(), piece_size, [this, &pieces](std::size_t begin, std::size_t end) {
                    Box &piece = pieces[begin / piece_size];
                    for (std::size_t k = begin; k < end; ++k) grow(piece, box_of(order[k]));
                });
                box = box_of(order[0]);
                for (const Box &piece : pieces) grow(box, piece);
            }
            set_child_bound(blocks[0], 0, box);
            blocks[0].first[0] = 0;
            blocks[0].bits[0] = static_cast<std::uint32_t>(order.size());
        }
        std::vector<Slot> to_split;  // nodes still to split
        if (order.size() < parallel_from) {
            split(blocks, {0, 0}, blocks, to_split);
            finish(blocks, to_split);
        } else {
            // The root and a few levels below it here, breadth first, until there are enough
            // subtrees to share out.
            split_level({Slot{0, 0}}, to_split);
            for (int level = 0; level < 3 && !to_split.empty() && to_split.size() < 64; ++level) {
                std::vector<Slot> next;
                split_level(to_split, next);
                to_split.swap(next);
            }
            // Those subtrees own disjoint ranges of order, scratch and octants and their own
            // lanes of the blocks built so far, so threads build them side by side, each into
            // its own block list; the lists are then appended with their block indices moved.
            std::vector<BlockList> subtrees(to_split.size());
            // The largest first, so that the threads finish close together.
            const auto items = [this, &to_split](std::size_t i) {
                return blocks[to_split[i].block].bits[to_split[i].lane] & FastNode::count_mask;
            };
            std::vector<std::size_t> by_size(to_split.size());
            for (std::size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
            std::stable_sort(by_size.begin(), by_size.end(), [&items](std::size_t a, std::size_t b) { return items(a) > items(b); });
            std::atomic<std::size_t> next_subtree{0};
            auto work = [this, &subtrees, &next_subtree, &to_split, &by_size] {
                for (std::size_t k; (k = next_subtree.fetch_add(1)) < subtrees.size();) {
                    const std::size_t i = by_size[k];
                    const Slot root = to_split[i];
                    subtrees[i].reserve(expected_blocks(blocks[root.block].bits[root.lane] & FastNode::count_mask));
                    std::vector<Slot> pending;
                    split(blocks, root, subtrees[i], pending);
                    finish(subtrees[i], pending);
                }
            };
            const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
            // None at all when the root's children are all leaves (every item in one octant).
            const std::size_t helpers = subtrees.empty() ? 0 : std::min(subtrees.size(), hardware) - 1;
            run_alongside(helpers, work);
            // The split is done: only the lists of blocks are still wanted, and the tree holds
            // twice its blocks while they are moved into one list.
            release_split_data();
            // Each list goes to its place in the one list, its block indices moved by where it
            // starts, on as many threads as there are lists.
            std::vector<std::uint32_t> offsets(subtrees.size());
            std::size_t total = blocks.size();
            for (std::size_t i = 0; i < subtrees.size(); ++i) {
                offsets[i] = static_cast<std::uint32_t>(total);
                total += subtrees[i].size();
                parts.emplace_back(offsets[i], static_cast<std::uint32_t>(total));
                const Slot root = to_split[i];
                if ((blocks[root.block].bits[root.lane] & FastNode::leaf_bit) == 0) blocks[root.block].first[root.lane] += offsets[i];
            }
            blocks.resize(total);
            std::atomic<std::size_t> next_list{0};
            auto place = [this, &subtrees, &next_list, &offsets] {
                for (std::size_t i; (i = next_list.fetch_add(1)) < subtrees.size();) {
                    const std::uint32_t offset = offsets[i];
                    BlockList &subtree = subtrees[i];
                    ChildBlock *to = blocks.data() + offset;
                    for (const ChildBlock &from : subtree) {
                        *to = from;
                        for (int k = 0; k < ChildBlock::lanes; ++k) {
                            if (to->bits[k] != 0 && (to->bits[k] & FastNode::leaf_bit) == 0) to->first[k] += offset;
                        }
                        ++to;
                    }
                }
            };
            run_alongside(subtrees.empty() ? 0 : std::min(subtrees.size(), hardware) - 1, place);
            // The lists go back only now: giving pages back while other threads fault in those of
            // the one list makes each wait for the other. The build's peak of memory comes later,
            // so holding them until here does not raise it.
            std::vector<BlockList>().swap(subtrees);
        }
        release_split_data();
    }

    void release_split_data() {
        decltype(scratch)().swap(scratch);
        decltype(octants)().swap(octants);
        GeometryList().swap(geometry);
    }

    void finish(BlockList &list, std::vector<Slot> &to_split) {
        while (!to_split.empty()) {
            const Slot slot = to_split.back();
            to_split.pop_back();
            split(list, slot, list, to_split);
        }
    }

    // The octant of item order[k] about middle, recorded in octants[k], and its box. The items
    // of a node keep the scene's order, so they are visited in increasing memory order but far
    // apart: the geometry of the item prefetch_distance ahead (before end) is fetched now.
    int octant_of_item(std::uint32_t k, std::uint32_t end, Vec3 middle, Box &box) const {
        if (k + prefetch_distance < end) {
            const std::uint32_t ahead = order[k + prefetch_distance];
            if (ahead < sphere_prefix) __builtin_prefetch(&geometry[ahead]);
        }
        box = box_of(order[k]);
        const Vec3 c = (box.min + box.max) * 0.5;
        const int o = 4 * (c.x >= middle.x) + 2 * (c.y >= middle.y) + (c.z >= middle.z);
        octants[k] = static_cast<unsigned char>(o);
        return o;
    }

    // Finds the octant of each item of order[begin, end) and, per octant, how many items it gets
    // and their box grown in item order from the first one's.
    void classify(std::uint32_t begin, std::uint32_t end, Vec3 middle, std::array<std::uint32_t, 8> &counts,
                  std::array<Box, 8> &boxes) const {
        for (std::uint32_t k = begin; k < end; ++k) {
            Box box;
            const int o = octant_of_item(k, end, middle, box);
            if (counts[o]++ == 0) boxes[o] = box;
            else grow(boxes[o], box);
        }
    }

    // The octants of a node's items: per octant, how many items it gets and their box grown in
    // item order from the first one's.
    struct Partition {
        std::array<std::uint32_t, 8> counts{};
        std::array<Box, 8> boxes{};
    };

    // Splits the nodes of `level` in turn, as split does one after another, their children to
    // split going to the end of `next`; the items of all of them are classified and moved on
    // all threads, piece by piece across the nodes, and the children's blocks then made in
    // node order. Each piece gives the same counts, boxes and stable move as the one-thread
    // pass over its items: grow keeps a side unless the new one is strictly beyond it, and a
    // NaN side never changes nor is ever taken; so growing the first item's box by each
    // piece's box (its items grown from an infinitely empty box, which a NaN cannot enter) in
    // piece order picks, side by side, the same value from the same item as growing it item by
    // item.
    void split_level(const std::vector<Slot> &level, std::vector<Slot> &next) {
        struct Piece {
            std::uint32_t node;         // in level
            std::uint32_t begin, end;   // its items' positions in order
            std::array<std::uint32_t, 8> counts{};
            std::array<Box, 8> firsts{};  // the box of the piece's first item in each octant
            std::array<Box, 8> boxes{};   // its items' boxes grown from the empty box
            std::array<std::uint32_t, 8> starts{};  // where its items of each octant go
        };
        std::vector<Piece> pieces;
        for (std::uint32_t i = 0; i < level.size(); ++i) {
            const Slot slot = level[i];
            const std::uint32_t begin = blocks[slot.block].first[slot.lane];
            const std::uint32_t count = blocks[slot.block].bits[slot.lane] & FastNode::count_mask;
            if (count < static_cast<std::uint32_t>(leaf_limit)) continue;
            for (std::uint32_t from = 0; from < count; from += static_cast<std::uint32_t>(piece_size)) {
                Piece piece;
                piece.node = i;
                piece.begin = begin + from;
                piece.end = begin + std::min(count, from + static_cast<std::uint32_t>(piece_size));
                pieces.push_back(piece);
            }
        }
        run_in_pieces(pieces.size(), 1, [&](std::size_t k, std::size_t) {
            Piece &part = pieces[k];
            const Slot slot = level[part.node];
            const Vec3 middle = blocks[slot.block].center(slot.lane);
            const Box none{{infinity, infinity, infinity}, {-infinity, -infinity, -infinity}};
            part.boxes.fill(none);
            for (std::uint32_t p = part.begin; p < part.end; ++p) {
                Box box;
                const int o = octant_of_item(p, part.end, middle, box);
                if (part.counts[o]++ == 0) part.firsts[o] = box;
                grow(part.boxes[o], box);
            }
        });
        // Each node's octants from its pieces in order, and where each piece's items go.
        std::vector<Partition> partitions(level.size());
        for (const Piece &part : pieces) {
            Partition &whole = partitions[part.node];
            for (int o = 0; o < 8; ++o) {
                if (part.counts[o] == 0) continue;
                if (whole.counts[o] == 0) whole.boxes[o] = part.firsts[o];
                grow(whole.boxes[o], part.boxes[o]);
                whole.counts[o] += part.counts[o];
            }
        }
        std::vector<std::array<std::uint32_t, 8>> octant_begin(level.size());
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            Piece &part = pieces[k];
            std::array<std::uint32_t, 8> &at = octant_begin[part.node];
            if (k == 0 || pieces[k - 1].node != part.node) {
                // The node's first piece: its octants' ranges, one after another.
                std::uint32_t offset = part.begin;
                for (int o = 0; o < 8; ++o) {
                    at[o] = offset;
                    offset += partitions[part.node].counts[o];
                }
            }
            for (int o = 0; o < 8; ++o) {
                part.starts[o] = at[o];
                at[o] += part.counts[o];
            }
        }
        run_in_pieces(pieces.size(), 1, [&](std::size_t k, std::size_t) {
            std::array<std::uint32_t, 8> to = pieces[k].starts;
            for (std::uint32_t p = pieces[k].begin; p < pieces[k].end; ++p) scratch[to[octants[p]]++] = order[p];
        });
        run_in_pieces(pieces.size(), 1, [&](std::size_t k, std::size_t) {
            std::copy(scratch.begin() + pieces[k].begin, scratch.begin() + pieces[k].end, order.begin() + pieces[k].begin);
        });
        for (std::size_t i = 0; i < level.size(); ++i) attach(blocks, level[i], partitions[i], blocks, next);
    }

    // Splits the node in `slot` of `holders` (a leaf when it has too few items); its children's
    // block goes to the end of `out`, which may be the same list.
    void split(BlockList &holders, Slot slot, BlockList &out, std::vector<Slot> &to_split) const {
        const std::uint32_t begin = holders[slot.block].first[slot.lane];
        const std::uint32_t count = holders[slot.block].bits[slot.lane] & FastNode::count_mask;
        Partition partition;
        if (count >= static_cast<std::uint32_t>(leaf_limit)) {
            // One pass finds each item's octant and grows each octant's box in item order, which
            // is what compute_node_bound does over the child's items; a second moves the items.
            const Vec3 middle = holders[slot.block].center(slot.lane);
            classify(begin, begin + count, middle, partition.counts, partition.boxes);
            std::array<std::uint32_t, 8> next{};
            std::uint32_t offset = begin;
            for (int o = 0; o < 8; ++o) {
                next[o] = offset;
                offset += partition.counts[o];
            }
            for (std::uint32_t k = 0; k < count; ++k) scratch[next[octants[begin + k]]++] = order[begin + k];
            std::copy(scratch.begin() + begin, scratch.begin() + begin + count, order.begin() + begin);
        }
        attach(holders, slot, partition, out, to_split);
    }

    // The node in `slot` of `holders` made a leaf when it has too few items, else given the
    // children of its partition (its items already moved into octant order): their block goes
    // to the end of `out`, which may be the same list, and the ones to split further to the end
    // of to_split.
    void attach(BlockList &holders, Slot slot, const Partition &partition, BlockList &out,
                std::vector<Slot> &to_split) const {
        const std::uint32_t begin = holders[slot.block].first[slot.lane];
        const std::uint32_t count = holders[slot.block].bits[slot.lane] & FastNode::count_mask;
        if (count < static_cast<std::uint32_t>(leaf_limit)) {
            holders[slot.block].bits[slot.lane] = count | FastNode::leaf_bit;
            return;
        }
        const double parent_radius = holders[slot.block].r[slot.lane];
        const std::uint32_t block_index = static_cast<std::uint32_t>(out.size());
        ChildBlock block = empty_block();
        std::uint32_t child_begin = begin;
        std::uint32_t lane = 0;
        for (int o = 0; o < 8; ++o) {
            if (partition.counts[o] == 0) continue;
            set_child_bound(block, lane, partition.boxes[o]);
            block.first[lane] = child_begin;
            block.bits[lane] = partition.counts[o];
            const bool smaller = block.r[lane] < parent_radius;
            if (!smaller) block.bits[lane] |= FastNode::leaf_bit;  // however many items it holds
            if (smaller) to_split.push_back({block_index, lane});
            child_begin += partition.counts[o];
            ++lane;
        }
        out.push_back(block);  // may move holders, when they are the same list
        holders[slot.block].first[slot.lane] = block_index;
        holders[slot.block].bits[slot.lane] = lane;
    }
};
}  // namespace

std::unique_ptr<FastIndex> build_fast_index(const std::vector<Sphere> &spheres,
                                            const std::vector<Cylinder> &cylinders) {
    auto index = std::make_unique<FastIndex>();
    index->by_octree = std::none_of(cylinders.begin(), cylinders.end(), is_unbounded);
    if (index->by_octree) {
        // The walks never scan the whole list here: spheres come from their array.
        index->primitives.spheres = spheres.data();
        index->primitives.pointers_from = spheres.size();
        index->primitives.pointers.reserve(cylinders.size());
        for (const Cylinder &cylinder : cylinders) index->primitives.pointers.push_back(&cylinder);
    } else {
        index->primitives.pointers = primitive_list(spheres, cylinders);
    }
    const std::size_t count = index->primitives.size();
    index->prune = count >= prune_from;

    std::vector<std::uint32_t> members;
    Builder probe(index->primitives, spheres);
    const std::uint32_t prefix = probe.sphere_prefix;
    index->sphere_prefix = prefix;
    std::vector<unsigned char> is_regular(count);  // bytes, so that threads write side by side
    run_in_pieces(count, piece_size, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            // The compact copy for spheres: a sixth of the memory to stream through.
            is_regular[i] = i < prefix ? regular_sphere(probe.geometry[i].center, probe.geometry[i].radius)
                                       : regular(*index->primitives[i], probe.kinds[i]);
        }
    });
    if (index->by_octree) {
        members.resize(count);
        run_in_pieces(count, piece_size, [&members](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) members[i] = static_cast<std::uint32_t>(i);
        });
    } else {
        // Only regular primitives go into the tree (an unbounded cylinder has no box at all);
        // the rest are tested on every ray.
        for (std::size_t i = 0; i < count; ++i) {
            if (is_regular[i]) members.push_back(static_cast<std::uint32_t>(i));
            else index->always.push_back(static_cast<std::uint32_t>(i));
        }
    }
    probe.order = std::move(members);
    probe.build();
    index->blocks = std::move(probe.blocks);
    index->item_primitive = std::move(probe.order);
    std::vector<Kind>().swap(probe.kinds);

    // The geometry in walk order, from the scene's spheres (the build's own copy is gone by now,
    // so the two are never held at once).
    index->item_sphere.resize(index->item_primitive.size());
    run_in_pieces(index->item_sphere.size(), piece_size, [&](std::size_t begin, std::size_t end) {
        for (std::size_t position = begin; position < end; ++position) {
            const std::uint32_t p = index->item_primitive[position];
            index->item_sphere[position] = p < prefix ? FastSphere{spheres[p].center, spheres[p].radius} : FastSphere{};
        }
    });

    // A block comes after the block holding its node, so a backward pass over a range that
    // holds whole subtrees settles them: which nodes are safe, and how many levels each block's
    // nodes have below and including them. The subtrees built on threads of their own are
    // settled side by side, each in its range, and the blocks above them last.
    std::vector<std::uint32_t> heights(index->blocks.size());
    const auto settle = [&index, &is_regular, &heights](std::size_t begin, std::size_t end) {
        for (std::size_t b = end; b-- > begin;) {
            ChildBlock &block = index->blocks[b];
            std::uint32_t height = 0;
            for (int lane = 0; lane < ChildBlock::lanes; ++lane) {
                const FastNode node = block.node(lane);
                if (node.bits == 0) continue;  // no node here: every node holds something or is a leaf
                bool safe = finite_within_limit(block.center(lane)) && finite_within_limit(block.r[lane]);
                for (std::uint32_t k = 0; safe && k < node.count(); ++k) {
                    safe = node.leaf() ? is_regular[index->item_primitive[node.first + k]]
                                       : index->blocks[node.first].node(static_cast<int>(k)).safe();
                }
                if (safe) block.bits[lane] |= FastNode::safe_bit;
                height = std::max(height, node.leaf() ? 1 : 1 + heights[node.first]);
            }
            heights[b] = height;
        }
    };
    const auto &parts = probe.parts;
    std::atomic<std::size_t> next_part{0};
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    run_alongside(parts.empty() ? 0 : std::min(parts.size(), hardware) - 1, [&] {
        for (std::size_t i; (i = next_part.fetch_add(1)) < parts.size();) settle(parts[i].first, parts[i].second);
    });
    settle(0, parts.empty() ? index->blocks.size() : parts.front().first);
    index->height = heights.empty() ? 0 : static_cast<int>(heights[0]);  // block 0 holds the root alone
    std::vector<std::uint32_t>().swap(heights);
    std::vector<unsigned char>().swap(is_regular);  // before the box hierarchy adds its lists
    if (index->prune) index->bvh = build_bvh(*index);
    return index;
}

int FastIndex::depth() const { return height; }

namespace {
template <typename List>
std::uint64_t list_bytes(const List &list) {
    return list.capacity() * sizeof(typename List::value_type);
}
}  // namespace

IndexSize FastIndex::size() const {
    IndexSize size;
    size.kind = "fast index";
    for (const ChildBlock &block : blocks)
        for (int lane = 0; lane < ChildBlock::lanes; ++lane)
            if (block.bits[lane] != 0) ++size.nodes;  // an empty lane holds no node
    size.bytes = sizeof *this + list_bytes(blocks) + list_bytes(item_primitive) + list_bytes(item_sphere) +
                 list_bytes(always) + list_bytes(primitives.pointers);
    if (bvh) {
        size.box_nodes = bvh->nodes.size();
        size.bytes += sizeof *bvh + list_bytes(bvh->nodes) + list_bytes(bvh->item_leaf) + list_bytes(bvh->block_parent);
    }
    return size;
}
