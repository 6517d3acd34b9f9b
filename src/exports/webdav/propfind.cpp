/*
 * Reads a PROPFIND body into a request and writes the multistatus answer to it piece by piece.
 * parse_propfind yields a PropfindRequest; the MultistatusWriter constructor turns that into a
 * Plan holding the properties to write and a ready 404 block, once for files and once for
 * collections. Each call to next then moves through the stages head, children, tail and finished,
 * and write_response appends one response per node from that plan without looking at the request
 * again.
 */
#include "exports/webdav/propfind.h"

#include <algorithm>
#include <array>

#include <pugixml.hpp>

#include "base/text/ascii.h"
#include "exports/vfs/node_text.h"

namespace qv::exports::webdav {

namespace {

constexpr std::string_view kDav = "DAV:";
// The root element is left open here and closed by kDocumentTail, so the text is well-formed only
// after the tail stage has run.
constexpr std::string_view kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
constexpr std::string_view kDocumentTail = "</D:multistatus>\n";

enum class Live
{
    resourcetype,
    getcontentlength,
    getlastmodified,
    getcontenttype,
    getetag,
    displayname,
};

// This table decides which DAV names are recognised and in which order allprop and propname list
// them. A new property needs a row here and a case in write_response's switch.
constexpr std::array<std::pair<Live, std::string_view>, 6> kLive = {{
    {Live::resourcetype, "resourcetype"},
    {Live::getcontentlength, "getcontentlength"},
    {Live::getlastmodified, "getlastmodified"},
    {Live::getcontenttype, "getcontenttype"},
    {Live::getetag, "getetag"},
    {Live::displayname, "displayname"},
}};

// A collection has no length or content type: asked for by name on a folder, the two land in its
// 404 block; under allprop and propname they are left out.
bool applies(Live prop, bool collection)
{
    return !collection || (prop != Live::getcontentlength && prop != Live::getcontenttype);
}

// Namespace and local name must both match exactly: "getetag" in "DAV:" is found, while "getetag"
// in another namespace gives none and is answered under 404.
std::optional<Live> live_of(const PropName& name)
{
    if (name.ns != kDav)
        return std::nullopt;
    for (const auto& [prop, local] : kLive) {
        if (local == name.local)
            return prop;
    }
    return std::nullopt;
}

/// An empty element of the property's name, in its own namespace.
void append_empty_element(std::string& out, const PropName& name)
{
    if (name.ns == kDav) {
        out += "<D:" + name.local + "/>";
        return;
    }
    // P is declared on the element itself, so the request's own prefix need not be carried over,
    // and neighbouring elements can each bind P to a different URI.
    out += "<P:" + name.local + " xmlns:P=\"";
    vfs::append_xml_text(out, name.ns);
    out += "\"/>";
}

// "D:prop" gives "D"; "prop" gives an empty prefix, which namespace_of resolves through the
// default "xmlns" declaration.
std::string_view prefix_of(std::string_view qualified)
{
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

std::string_view local_of(std::string_view qualified)
{
    const auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

/// The namespace URI an element's prefix is bound to, from the nearest declaration up its ancestors.
std::string namespace_of(const pugi::xml_node& element)
{
    const auto prefix = prefix_of(element.name());
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    // The nearest declaration wins, so an inner one shadows an outer one. The root element's
    // parent is the document node, which is not an element, and the climb ends there.
    for (auto node = element; node; node = node.parent()) {
        if (node.type() != pugi::node_element)
            break;
        if (const auto declared = node.attribute(attribute.c_str()))
            return declared.value();
    }
    // An undeclared prefix is no error: the empty namespace differs from "DAV:", so the element is
    // simply not recognised.
    return {};
}

// Compares the bound URI, not the prefix, so a client may write "D:propfind", "x:propfind" or
// plain "propfind" with a default namespace.
bool is_dav(const pugi::xml_node& element, std::string_view local)
{
    return local_of(element.name()) == local && namespace_of(element) == kDav;
}

Error malformed(std::string_view why)
{
    return Error(ErrorCode::invalid_argument, "Richiesta PROPFIND non valida: " + std::string(why));
}

// Works only because parse_propfind passes parse_doctype: without that flag pugixml leaves the
// declaration out of the tree and nothing would be found here.
bool has_doctype(const pugi::xml_document& document)
{
    for (const auto& node : document.children()) {
        if (node.type() == pugi::node_doctype)
            return true;
    }
    return false;
}

} // namespace

/// What every response of one answer writes, decided once for files and once for collections.
struct MultistatusWriter::Plan
{
    struct Kind
    {
        // In the request's order for a prop request, in kLive's order otherwise.
        std::vector<Live> found;
        std::string names;   // propname: the 200 propstat's content
        std::string missing; // the 404 propstat, or empty
    };
    bool names_only = false;
    Kind file;
    Kind collection;
};

Result<PropfindRequest> parse_propfind(std::string_view body)
{
    PropfindRequest out;
    // Has to come before the parse, since pugixml reports a document without a root element as an
    // error, while a blank body here means allprop.
    if (text::trim_ascii(body).empty())
        return out;
    pugi::xml_document document;
    const auto parsed = document.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype);
    if (!parsed)
        return malformed(parsed.description());
    if (has_doctype(document))
        return malformed("dichiarazione di tipo del documento");
    const auto root = document.document_element();
    if (!root || !is_dav(root, "propfind"))
        return malformed("l'elemento radice non è DAV:propfind");
    // The first recognised child settles the kind and ends the scan, so allprop followed by prop
    // is answered as allprop. Unknown elements are passed over.
    for (const auto& child : root.children()) {
        if (child.type() != pugi::node_element)
            continue;
        if (is_dav(child, "allprop")) {
            out.kind = PropfindRequest::Kind::allprop;
            return out;
        }
        if (is_dav(child, "propname")) {
            out.kind = PropfindRequest::Kind::propname;
            return out;
        }
        if (is_dav(child, "prop")) {
            out.kind = PropfindRequest::Kind::prop;
            for (const auto& prop : child.children()) {
                if (prop.type() != pugi::node_element)
                    continue;
                PropName name{namespace_of(prop), std::string(local_of(prop.name()))};
                // Repeats are judged after prefixes are resolved: "D:getetag" and "x:getetag"
                // bound to the same URI are kept once.
                if (std::find(out.props.begin(), out.props.end(), name) == out.props.end())
                    out.props.push_back(std::move(name));
            }
            return out;
        }
    }
    return out; // an empty propfind element: as allprop
}

// A missing header and an unreadable one differ: no header gives infinity, " Infinity " is trimmed
// and lowered to the same, but "2" gives none, which the caller must handle.
std::optional<Depth> parse_depth(std::optional<std::string_view> header)
{
    if (!header)
        return Depth::infinity;
    const auto value = text::to_lower_ascii(text::trim_ascii(*header));
    if (value == "0")
        return Depth::zero;
    if (value == "1")
        return Depth::one;
    if (value == "infinity")
        return Depth::infinity;
    return std::nullopt;
}

// The name goes into the markup as given, so it must be a valid XML element name.
std::string dav_error_body(std::string_view precondition)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\"><D:" + std::string(precondition) +
           "/></D:error>\n";
}

// Components are encoded one at a time so that the separators stay plain: a collection with
// components "Film" and "Serie" gives "/webdav/Film/Serie/", a file with the same ones ends
// without the slash.
std::string node_href(const vfs::DavNode& node)
{
    std::string out = "/webdav/";
    for (std::size_t i = 0; i < node.components.size(); ++i) {
        if (i > 0)
            out.push_back('/');
        out += vfs::percent_encode_segment(node.components[i]);
    }
    // The root has no components and its href already ends in "/", so a second slash is avoided.
    if (node.is_collection() && !node.components.empty())
        out.push_back('/');
    return out;
}

MultistatusWriter::MultistatusWriter(const PropfindRequest& request,
                                     std::string href,
                                     vfs::DavNode node,
                                     std::shared_ptr<const vfs::DirListing> children)
    : m_href(std::move(href))
    , m_node(std::move(node))
    , m_children(std::move(children))
{
    auto plan = std::make_unique<Plan>();
    plan->names_only = request.kind == PropfindRequest::Kind::propname;
    // Both kinds are planned whatever the node is, because one folder's children can be files and
    // collections alike.
    for (const bool collection : {false, true}) {
        auto& kind = collection ? plan->collection : plan->file;
        std::string missing;
        if (request.kind == PropfindRequest::Kind::prop) {
            for (const auto& name : request.props) {
                // The same name can fall on either side: getcontentlength is found in the file
                // plan and missing in the collection plan.
                const auto live = live_of(name);
                if (live && applies(*live, collection))
                    kind.found.push_back(*live);
                else
                    append_empty_element(missing, name);
            }
        } else {
            for (const auto& [prop, local] : kLive) {
                if (!applies(prop, collection))
                    continue;
                kind.found.push_back(prop);
                kind.names += "<D:" + std::string(local) + "/>";
            }
        }
        if (!missing.empty())
            kind.missing = "<D:propstat><D:prop>" + missing +
                           "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
    }
    m_plan = std::move(plan);
}

MultistatusWriter::~MultistatusWriter() = default;

// For a child, the two href parts are the collection's href and the entry's, joined without a
// separator. They are written as given, like xml_name and http_date, so all four must already be
// fit for XML text.
void MultistatusWriter::write_response(std::string& out,
                                       std::string_view href_head,
                                       std::string_view href_tail,
                                       const vfs::DavNode& node,
                                       std::string_view xml_name,
                                       std::string_view http_date) const
{
    const auto& kind = node.is_collection() ? m_plan->collection : m_plan->file;
    out += "<D:response><D:href>";
    out += href_head;
    out += href_tail;
    out += "</D:href>";
    // A response needs at least one propstat. When every requested name is unknown the 404 block
    // is enough; when nothing was named at all, an empty 200 block is written.
    if (!kind.found.empty() || kind.missing.empty()) {
        out += "<D:propstat><D:prop>";
        if (m_plan->names_only) {
            out += kind.names;
        } else {
            for (const auto prop : kind.found) {
                switch (prop) {
                case Live::resourcetype:
                    out += node.is_collection() ? "<D:resourcetype><D:collection/></D:resourcetype>"
                                                : "<D:resourcetype/>";
                    break;
                case Live::getcontentlength:
                    out += "<D:getcontentlength>";
                    out += std::to_string(node.size);
                    out += "</D:getcontentlength>";
                    break;
                case Live::getlastmodified:
                    out += "<D:getlastmodified>";
                    out += http_date;
                    out += "</D:getlastmodified>";
                    break;
                case Live::getcontenttype:
                    out += "<D:getcontenttype>";
                    vfs::append_xml_text(out, node.content_type);
                    out += "</D:getcontenttype>";
                    break;
                case Live::getetag:
                    out += "<D:getetag>";
                    vfs::append_xml_text(out, node.etag);
                    out += "</D:getetag>";
                    break;
                case Live::displayname:
                    out += "<D:displayname>";
                    out += xml_name;
                    out += "</D:displayname>";
                    break;
                }
            }
        }
        out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
    }
    out += kind.missing;
    out += "</D:response>";
}

// Resumes from m_stage and m_next_child, so the calls must be made in sequence by one caller. The
// last piece arrives together with false, so `out` still has to be sent then; further calls append
// nothing.
bool MultistatusWriter::next(std::string& out, std::size_t chunk)
{
    const auto start = out.size();
    if (m_stage == Stage::head) {
        out += kDocumentHead;
        write_response(out, m_href, {}, m_node, vfs::xml_text(m_node.name), vfs::http_date(m_node.mtime));
        // Without a listing, as for a file, the children are skipped and the whole document is
        // done in this one call.
        m_stage = m_children ? Stage::children : Stage::tail;
    }
    if (m_stage == Stage::children) {
        const auto& entries = m_children->entries();
        // The size is tested before each entry, so a piece can overrun by one response: with a
        // chunk of 100 and responses of 60 bytes, two are written, 120 in all. Text already in
        // `out` before the call is not counted.
        while (m_next_child < entries.size() && out.size() - start < chunk) {
            const auto& entry = entries[m_next_child++];
            write_response(out, m_href, entry.href, entry.node, entry.xml_name, entry.http_date);
        }
        // If the last child fills the chunk, the tail still follows in the same call, so true
        // always means that children remain.
        if (m_next_child < entries.size())
            return true;
        m_stage = Stage::tail;
    }
    if (m_stage == Stage::tail) {
        out += kDocumentTail;
        m_stage = Stage::finished;
    }
    return false;
}

} // namespace qv::exports::webdav
