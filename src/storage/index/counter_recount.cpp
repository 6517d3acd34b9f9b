/*
 * Turns a flat list of folders and their direct file totals into per-folder counters, in memory.
 * compute_folder_counters first has build_graph resolve parent ids to list positions, then fills
 * in the direct values and finally runs walk from the top-level nodes, so that totals flow from
 * the deepest folders upward. The graph, the `entered` marks and the output all share the index
 * order of `nodes`. Direct and outside values must be in place before the walks start, because a
 * finished node passes its sums on at once.
 */
#include "storage/index/counter_recount.h"

#include <cstddef>
#include <utility>

namespace qv::storage::index {

namespace {

// Marks "no parent"; the largest std::size_t can't be a position in the list.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Graph
{
    std::vector<std::size_t> parent;      // index of the parent node, kNone for top-level
    std::vector<std::size_t> child_begin; // CSR adjacency: children of i are
    std::vector<std::size_t> children;    //   children[child_begin[i] .. child_begin[i + 1])
};

// Lays out the children with a counting sort: count per parent, running sum, then placement. With
// child counts 2, 0, 1, child_begin becomes 0, 2, 2, 3, so node 0 owns children[0..2), node 1 owns
// none and node 2 owns children[2..3).
Graph build_graph(const std::vector<FolderNode>& nodes)
{
    // The keys are views into the ids in `nodes`, so that vector must stay untouched while the map
    // is in use. With duplicate ids emplace keeps the first, and children attach to that one.
    std::unordered_map<std::string_view, std::size_t> index_of;
    index_of.reserve(nodes.size() * 2);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        index_of.emplace(nodes[i].id, i);
    }
    Graph graph;
    graph.parent.assign(nodes.size(), kNone);
    std::vector<std::size_t> child_count(nodes.size() + 1, 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i].parent.empty()) {
            continue;
        }
        // A parent id found nowhere in the list leaves kNone, which makes the node top-level. A
        // folder naming itself as parent does get a parent, and so counts as a cycle of one.
        const auto it = index_of.find(nodes[i].parent);
        if (it != index_of.end()) {
            graph.parent[i] = it->second;
            ++child_count[it->second];
        }
    }
    graph.child_begin.assign(nodes.size() + 1, 0);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        graph.child_begin[i + 1] = graph.child_begin[i] + child_count[i];
    }
    graph.children.assign(graph.child_begin[nodes.size()], 0);
    // Next free slot per parent, starting as a copy of child_begin without its closing entry;
    // child_begin itself must keep the starts.
    std::vector<std::size_t> fill(graph.child_begin.begin(), graph.child_begin.end() - 1);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (graph.parent[i] != kNone) {
            graph.children[fill[graph.parent[i]]++] = i;
        }
    }
    return graph;
}

constexpr std::size_t kStepEvery = 512;

struct WalkProgress
{
    const WalkOptions& options;
    std::size_t total;
    std::size_t done = 0;

    // False when the caller asked the walk to stop.
    bool finished_one()
    {
        ++done;
        // Without a callback the walk never stops; with one, it is asked at 512, 1024 and so on.
        return !options.on_step || done % kStepEvery != 0 || options.on_step(done, total);
    }
};

// Post-order walk from `start`; every node is entered at most once over all walks. False when stopped.
bool walk(std::size_t start,
          const Graph& graph,
          const std::vector<FolderNode>& nodes,
          std::vector<bool>& entered,
          std::vector<FolderCounters>& out,
          WalkProgress& progress)
{
    std::vector<std::pair<std::size_t, std::size_t>> stack; // (node, next child position)
    entered[start] = true;
    stack.emplace_back(start, graph.child_begin[start]);
    while (!stack.empty()) {
        // These are references into the stack: `next` must be advanced before emplace_back, which
        // may move the storage, and the node index copied before pop_back.
        auto& [node, next] = stack.back();
        if (next < graph.child_begin[node + 1]) {
            const std::size_t child = graph.children[next++];
            if (!entered[child]) {
                entered[child] = true;
                stack.emplace_back(child, graph.child_begin[child]);
            }
            continue;
        }
        auto& counters = out[node];
        // Added rather than assigned, since the subtree fields may already hold outside values and
        // the sums of finished children.
        counters.subtree_files_active_count += counters.files_active_count;
        counters.subtree_files_active_bytes += counters.files_active_bytes;
        const std::size_t parent = graph.parent[node];
        const std::size_t finished = node;
        stack.pop_back();
        // A node reached as somebody's child hands its totals to that parent (the node below on the stack),
        // only when it is active: what lies below a trashed folder is not in its parent's subtree.
        if (!stack.empty() && parent == stack.back().first && nodes[finished].active) {
            auto& up = out[parent];
            const auto& done = out[finished];
            up.subtree_files_active_count += done.subtree_files_active_count;
            up.subtree_files_active_bytes += done.subtree_files_active_bytes;
            up.subtree_folders_active_count += 1 + done.subtree_folders_active_count;
        }
        if (!progress.finished_one())
            return false;
    }
    return true;
}

} // namespace

std::optional<std::vector<FolderCounters>>
compute_folder_counters(const std::vector<FolderNode>& nodes,
                        const std::unordered_map<std::string, DirectTotals>& direct,
                        const WalkOptions& options)
{
    const Graph graph = build_graph(nodes);
    std::vector<FolderCounters> out(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (const auto it = direct.find(nodes[i].id); it != direct.end()) {
            out[i].files_active_count = it->second.files;
            out[i].files_active_bytes = it->second.bytes;
        }
        // Counted by the child's state alone: a trashed parent still gets its active children
        // counted.
        if (graph.parent[i] != kNone && nodes[i].active) {
            ++out[graph.parent[i]].child_folders_active_count;
        }
        // Seeded before any walk, so that these values also travel up to the ancestors in the
        // list.
        if (options.outside != nullptr) {
            if (const auto it = options.outside->find(nodes[i].id); it != options.outside->end()) {
                out[i].child_folders_active_count += it->second.active_children;
                out[i].subtree_files_active_count += it->second.subtree_files;
                out[i].subtree_files_active_bytes += it->second.subtree_bytes;
                out[i].subtree_folders_active_count += it->second.subtree_folders;
            }
        }
    }
    WalkProgress progress{options, nodes.size()};
    std::vector<bool> entered(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (graph.parent[i] == kNone && !walk(i, graph, nodes, entered, out, progress)) {
            return std::nullopt;
        }
    }
    // If A and B are each other's parent and A comes first, the walk enters A, then B, and skips A
    // as already entered. B keeps its own totals, A gets its own plus those of B if B is active.
    if (options.rule == CycleRule::walk_from_unreached) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!entered[i] && !walk(i, graph, nodes, entered, out, progress)) {
                return std::nullopt;
            }
        }
    } else {
        // Unreached nodes (a parent cycle) keep subtree values of 0.
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            // Outside values may have been seeded here, hence the explicit reset; the direct
            // counts and the child folder count stay.
            if (!entered[i]) {
                out[i].subtree_files_active_count = 0;
                out[i].subtree_files_active_bytes = 0;
                out[i].subtree_folders_active_count = 0;
            }
        }
    }
    // Reports completion even when the total is no multiple of 512 or some nodes were never
    // walked. A stop here still discards the result.
    if (options.on_step && !options.on_step(nodes.size(), nodes.size())) {
        return std::nullopt;
    }
    return out;
}

std::vector<FolderCounters>
compute_folder_counters(const std::vector<FolderNode>& nodes,
                        const std::unordered_map<std::string, DirectTotals>& direct,
                        CycleRule rule)
{
    WalkOptions options;
    options.rule = rule;
    // With no on_step set there is nothing to stop the walk, so the optional always holds a value.
    return std::move(*compute_folder_counters(nodes, direct, options));
}

} // namespace qv::storage::index
