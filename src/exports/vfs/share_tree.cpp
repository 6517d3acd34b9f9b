/*
 * Resolves a request path to a node by stepping through folder listings one name at a time.
 * split_share_path decodes the path into components, and walk follows them from the root, asking a
 * callback for the children of each folder it enters. The callback of try_cached only asks the
 * cache, while the one of resolve also reads the database and stores what it built, so a caller
 * can try the first and fall back on the second. Both use one revision and one time for the whole
 * walk, and both must build their cache keys alike.
 */
#include "exports/vfs/share_tree.h"

#include "base/text/utf8.h"
#include "streaming/http/router.h"

namespace qv::exports::vfs {

namespace {

using storage::index::FsRevision;

std::string exports_key(const TreeSettings& settings)
{
    // The root listing depends on the export list, so a changed alias, folder or order gives a new
    // key. The separators keep alias "ab" with folder "c" apart from "a" with "bc".
    std::string signature = "exports:";
    for (const auto& entry : settings.exports) {
        signature += entry.alias;
        signature += '\x1f';
        signature += entry.folder_id;
        signature += '\x1e';
    }
    return listing_key(settings.profile, signature);
}

/// Walks `components` from the root; `listing_of(node)` gives a collection's children or null when they
/// are not at hand (the walk then gives up: none).
template <class ListingOf>
std::optional<std::optional<Resolved>> walk(const std::vector<std::string>& components,
                                            bool with_children,
                                            const FsRevision& revision,
                                            ListingOf&& listing_of)
{
    // The two empty results differ: nullopt means a listing was not at hand, while an empty inner
    // optional is a final answer, no such path.
    Resolved out;
    out.revision = revision;
    out.node = root_node(revision);
    for (const auto& name : components) {
        if (!out.node.is_collection())
            return std::optional<Resolved>();
        auto listing = listing_of(out.node);
        if (!listing)
            return std::nullopt;
        const auto* entry = (*listing)->find(name);
        if (entry == nullptr)
            return std::optional<Resolved>();
        // Copied, because entry points into a listing that may be freed when this step ends.
        out.node = entry->node;
    }
    // Without with_children the target folder's own listing is not asked for, only those of its
    // ancestors.
    if (with_children && out.node.is_collection()) {
        auto listing = listing_of(out.node);
        if (!listing)
            return std::nullopt;
        out.children = std::move(*listing);
    }
    out.node.components = components;
    return std::optional<Resolved>(std::move(out));
}

} // namespace

SharePath split_share_path(std::string_view encoded)
{
    SharePath out;
    out.trailing_slash = !encoded.empty() && encoded.back() == '/';
    std::size_t start = 0;
    // `<=` allows the empty segment after a final slash; the loop ends by the break below.
    while (start <= encoded.size()) {
        const auto slash = encoded.find('/', start);
        const auto raw = encoded.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!raw.empty()) {
            // Decoding after the split keeps "a%2Fb" one component, and testing after decoding
            // catches "%2e%2e" as "..".
            auto segment = streaming::http::percent_decode(raw);
            if (segment == "." || segment == "..") {
                out.status = SharePath::Status::bad_request;
                return out;
            }
            // The loop goes on, so a later ".." still turns the answer into bad_request.
            if (!text::is_valid_utf8(segment))
                out.status = SharePath::Status::not_found;
            if (!segment.empty())
                out.components.push_back(std::move(segment));
        }
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return out;
}

ShareTree::ShareTree(ListingCache& cache, RevisionWatch& revisions)
    : m_cache(cache)
    , m_revisions(revisions)
{}

std::optional<std::optional<Resolved>> ShareTree::try_cached(const TreeSettings& settings,
                                                             const std::vector<std::string>& components,
                                                             bool with_children) const
{
    const auto revision = m_revisions.fresh(settings.db_path, std::chrono::steady_clock::now());
    if (!revision)
        return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    return walk(components, with_children, *revision, [&](const DavNode& node) {
        const auto key =
            node.kind == NodeKind::root ? exports_key(settings) : listing_key(settings.profile, node.folder_id);
        auto listing = m_cache.get(key, settings.rules, *revision, now);
        return listing ? std::optional<std::shared_ptr<const DirListing>>(std::move(listing)) : std::nullopt;
    });
}

Result<std::optional<Resolved>>
ShareTree::resolve(const TreeSettings& settings, const std::vector<std::string>& components, bool with_children)
{
    auto read = m_revisions.current(settings.db_path, std::chrono::steady_clock::now());
    if (!read.ok() && read.error().code != ErrorCode::not_found)
        return read.error();
    // No index yet: a share of no exports.
    const FsRevision revision = read.ok() ? *read : FsRevision{};
    const auto now = std::chrono::system_clock::now();
    // walk can only report that a listing is missing; the callback leaves the reason here, so a
    // read error is not taken for an unknown path.
    std::optional<Error> failure;
    auto found = walk(components, with_children, revision, [&](const DavNode& node) {
        const bool top = node.kind == NodeKind::root;
        const auto key = top ? exports_key(settings) : listing_key(settings.profile, node.folder_id);
        // No lock spans this lookup and the put below, so two requests may both read the same
        // folder; each still gets its own valid listing.
        if (auto cached = m_cache.get(key, settings.rules, revision, now))
            return std::optional<std::shared_ptr<const DirListing>>(std::move(cached));
        auto built = top ? read_export_listing(settings.db_path, settings.exports, settings.profile, revision, now)
                         : read_folder_listing(settings.db_path, node.folder_id, settings.profile, revision, now);
        if (!built.ok()) {
            failure = built.error();
            return std::optional<std::shared_ptr<const DirListing>>();
        }
        // put comes before the move that empties built. The walk uses the listing even when the
        // rules keep nothing.
        m_cache.put(key, *built, settings.rules);
        return std::optional<std::shared_ptr<const DirListing>>(std::move(built).value());
    });
    if (failure)
        return *failure;
    return found ? std::move(*found) : std::optional<Resolved>();
}

} // namespace qv::exports::vfs
