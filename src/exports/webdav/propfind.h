#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "exports/vfs/dir_listing.h"

namespace qv::exports::webdav {

inline constexpr std::size_t kPropfindBodyLimit = 1 << 20;
inline constexpr std::size_t kMultistatusChunk = 64 << 10;

/// A property by its namespace URI and local name.
struct PropName
{
    std::string ns;
    std::string local;

    bool operator==(const PropName&) const = default;
};

struct PropfindRequest
{
    enum class Kind
    {
        allprop,  // the live properties with their values (also an empty body)
        prop,     // the named ones; unknown names come back under 404
        propname, // the names of the live properties, without values
    };
    Kind kind = Kind::allprop;
    std::vector<PropName> props; // for `prop`, in the request's order, without repeats
};

/// The request body read with pugixml: an empty body is allprop; anything but a well-formed DAV:propfind
/// (a document type declaration included: no DTD is read, no entity expanded) is invalid_argument.
[[nodiscard]] Result<PropfindRequest> parse_propfind(std::string_view body);

enum class Depth
{
    zero,
    one,
    infinity,
};

/// The Depth header: "0", "1" or "infinity" (any case); a missing one reads as infinity; none for any
/// other value.
[[nodiscard]] std::optional<Depth> parse_depth(std::optional<std::string_view> header);

/// The DAV error body naming a precondition (`propfind-finite-depth`).
[[nodiscard]] std::string dav_error_body(std::string_view precondition);

/// The multistatus answer of one node and, for a collection at Depth 1, its children, written piece by
/// piece: each call to `next` formats about `chunk` bytes more, so a large folder never needs the whole
/// document at once. Keeps the listing alive while it writes.
class MultistatusWriter final
{
public:
    /// `href` is the node's absolute path form ("/webdav/Film/", a collection's ending in "/").
    MultistatusWriter(const PropfindRequest& request,
                      std::string href,
                      vfs::DavNode node,
                      std::shared_ptr<const vfs::DirListing> children);
    ~MultistatusWriter();
    MultistatusWriter(const MultistatusWriter&) = delete;
    MultistatusWriter& operator=(const MultistatusWriter&) = delete;

    /// Appends the next piece to `out` (at least `chunk` bytes unless the document ends); false once the
    /// document has been written whole.
    bool next(std::string& out, std::size_t chunk = kMultistatusChunk);

    struct Plan;

private:
    void write_response(std::string& out, std::string_view href_head, std::string_view href_tail,
                        const vfs::DavNode& node, std::string_view xml_name, std::string_view http_date) const;

    std::unique_ptr<const Plan> m_plan;
    std::string m_href;
    vfs::DavNode m_node;
    std::shared_ptr<const vfs::DirListing> m_children;
    enum class Stage
    {
        head,
        children,
        tail,
        finished,
    } m_stage = Stage::head;
    std::size_t m_next_child = 0;
};

/// The node's href: "/webdav/" and its components percent-encoded, "/" after a collection.
[[nodiscard]] std::string node_href(const vfs::DavNode& node);

} // namespace qv::exports::webdav
