#include "storage/index/counter_recount.h"

#include <cstddef>
#include <utility>

namespace qv::storage::index {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct Graph
{
    std::vector<std::size_t> parent;      // index of the parent node, kNone for top-level
    std::vector<std::size_t> child_begin; // CSR adjacency: children of i are
    std::vector<std::size_t> children;    //   children[child_begin[i] .. child_begin[i + 1])
};

Graph build_graph(const std::vector<FolderNode>& nodes)
{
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
    std::vector<std::size_t> fill(graph.child_begin.begin(), graph.child_begin.end() - 1);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (graph.parent[i] != kNone) {
            graph.children[fill[graph.parent[i]]++] = i;
        }
    }
    return graph;
}

// Post-order walk from `start`; every node is entered at most once over all walks.
void walk(std::size_t start,
          const Graph& graph,
          const std::vector<FolderNode>& nodes,
          std::vector<bool>& entered,
          std::vector<FolderCounters>& out)
{
    std::vector<std::pair<std::size_t, std::size_t>> stack; // (node, next child position)
    entered[start] = true;
    stack.emplace_back(start, graph.child_begin[start]);
    while (!stack.empty()) {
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
        counters.subtree_files_active_count += counters.files_active_count;
        counters.subtree_files_active_bytes += counters.files_active_bytes;
        const std::size_t parent = graph.parent[node];
        const std::size_t finished = node;
        stack.pop_back();
        // A node reached as somebody's child hands its totals to that parent (the node below on the stack).
        if (!stack.empty() && parent == stack.back().first) {
            auto& up = out[parent];
            const auto& done = out[finished];
            up.subtree_files_active_count += done.subtree_files_active_count;
            up.subtree_files_active_bytes += done.subtree_files_active_bytes;
            up.subtree_folders_active_count +=
                (nodes[finished].active ? 1 : 0) + done.subtree_folders_active_count;
        }
    }
}

} // namespace

std::vector<FolderCounters>
compute_folder_counters(const std::vector<FolderNode>& nodes,
                        const std::unordered_map<std::string, DirectTotals>& direct,
                        CycleRule rule)
{
    const Graph graph = build_graph(nodes);
    std::vector<FolderCounters> out(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (const auto it = direct.find(nodes[i].id); it != direct.end()) {
            out[i].files_active_count = it->second.files;
            out[i].files_active_bytes = it->second.bytes;
        }
        if (graph.parent[i] != kNone && nodes[i].active) {
            ++out[graph.parent[i]].child_folders_active_count;
        }
    }
    std::vector<bool> entered(nodes.size(), false);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (graph.parent[i] == kNone) {
            walk(i, graph, nodes, entered, out);
        }
    }
    if (rule == CycleRule::walk_from_unreached) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!entered[i]) {
                walk(i, graph, nodes, entered, out);
            }
        }
    }
    // With zero_subtree the unreached nodes keep subtree values of 0.
    return out;
}

} // namespace qv::storage::index
