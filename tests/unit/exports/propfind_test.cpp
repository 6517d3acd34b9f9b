/*
 * Sends WebDAV requests to a test share and checks the statuses, headers and multistatus bodies
 * that come back. The fixture builds and exports a small folder tree before each test, and helpers
 * read the XML answers into plain structs so that tests can compare names, properties and hrefs.
 * One test calls the request-body parser directly, while the others go over HTTP. Where a test
 * changes the share, by setting a password or switching it off, the steps that need the earlier
 * state come first.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "exports/webdav/propfind.h"
#include "streaming/http/router.h"
#include "unit/exports/share_world.h"

namespace qv::exports::test {
namespace {

using webdav::PropfindRequest;

constexpr const char* kDavNs = R"(xmlns:D="DAV:")";

/// One <response> of a multistatus, read back.
struct Response
{
    std::string href;
    // The namespace is dropped here, so two found properties with the same local name would share
    // one entry.
    std::map<std::string, std::string> ok;      // 200 propstat: local name -> text
    // Filled from the child elements of every property found, which is enough to see "collection"
    // for a folder.
    std::set<std::string> collection;           // resourcetype children
    // The namespace is kept because it is what tells a foreign property from a DAV one of the same
    // name.
    std::vector<std::string> missing;           // 404 propstat: "ns|local"
};

// Resolves a prefix by hand, because pugixml keeps "D:href" as a plain name and knows nothing of
// namespaces. For "D:href" it looks for the attribute "xmlns:D", for a name without a prefix it
// looks for "xmlns", and it gives an empty string when no element declares one.
std::string ns_of(const pugi::xml_node& node)
{
    const std::string name = node.name();
    const auto colon = name.find(':');
    const std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon);
    const std::string attribute = prefix.empty() ? "xmlns" : "xmlns:" + prefix;
    // The search goes outward from the node itself, so the nearest declaration wins as XML
    // requires. It ends at the document node, which is not an element.
    for (auto n = node; n && n.type() == pugi::node_element; n = n.parent())
        if (const auto a = n.attribute(attribute.c_str()))
            return a.value();
    return {};
}

std::string local_of(const pugi::xml_node& node)
{
    const std::string name = node.name();
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

/// The responses of a multistatus body; fails the test when it is not one.
std::vector<Response> read_multistatus(const std::string& body)
{
    pugi::xml_document document;
    // A gtest ASSERT needs a function that returns void, so a failed parse is recorded here and
    // reading goes on with whatever tree there is. Null pugixml nodes have empty names and no
    // children, so the loops below cope with them.
    EXPECT_TRUE(document.load_buffer(body.data(), body.size())) << body.substr(0, 300);
    const auto root = document.document_element();
    EXPECT_EQ(local_of(root), "multistatus");
    EXPECT_EQ(ns_of(root), "DAV:");
    std::vector<Response> out;
    for (const auto& response : root.children()) {
        if (local_of(response) != "response")
            continue;
        Response r;
        for (const auto& part : response.children()) {
            if (local_of(part) == "href")
                r.href = part.child_value();
            if (local_of(part) != "propstat")
                continue;
            // The status is looked up in a pass of its own because it may stand after the
            // properties it applies to.
            std::string status;
            for (const auto& field : part.children())
                if (local_of(field) == "status")
                    status = field.child_value();
            for (const auto& field : part.children()) {
                if (local_of(field) != "prop")
                    continue;
                for (const auto& prop : field.children()) {
                    // The spaces around the number match it as the code of a status line and not
                    // as digits within something else.
                    if (status.find(" 404 ") != std::string::npos) {
                        r.missing.push_back(ns_of(prop) + "|" + local_of(prop));
                        continue;
                    }
                    EXPECT_NE(status.find(" 200 "), std::string::npos);
                    // child_value gives the direct text only, so a property that holds just an
                    // element, as a folder's resourcetype does, is stored as an empty string.
                    r.ok[local_of(prop)] = prop.child_value();
                    for (const auto& inner : prop.children())
                        if (inner.type() == pugi::node_element)
                            r.collection.insert(local_of(inner));
                }
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string body_of(const std::string& inner)
{
    return std::string(R"(<?xml version="1.0" encoding="utf-8"?><D:propfind )") + kDavNs + ">" + inner +
           "</D:propfind>";
}

class Propfind : public ShareWorld
{
public:
    void SetUp() override
    {
        ShareWorld::SetUp();
        folder("F000000001", "0000000000", "Film");
        folder("F000000002", "F000000001", "Sub Folder");
        // These names need escaping in different places: "%", "#", "?" and spaces in the href, "&"
        // and "<" in the XML, and the accented letters as percent-encoded UTF-8 bytes.
        for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
                 {"1", "My Film.mkv"},
                 {"2", "50% off #1?.mkv"},
                 {"3", "Perché è così.mkv"},
                 {"4", "a&b<c>.txt"}})
            file(id, "F000000001", name, 100);
        // The three parts are expected to appear as one child, "Big.mkv", of 1000 + 1000 + 1 =
        // 2001 bytes. Film therefore has six children: one folder, four files and this joined one.
        file("5", "F000000001", "Big.mkv.001", 1000);
        file("6", "F000000001", "Big.mkv.002", 1000);
        file("7", "F000000001", "Big.mkv.003", 1);
        export_film();
        // Plain names keep "?", "#" and "%", so the hrefs must carry them.
        configure([](webdav::WebDavConfig& c) { c.safe_names = false; });
    }

    // An empty depth sends no Depth header at all, which the share must treat differently from
    // "0". The target goes out as given, so callers percent-encode it themselves.
    qv::test::HttpReply propfind(const std::string& target, const std::string& depth, const std::string& body = {})
    {
        return request("PROPFIND", target, depth.empty() ? std::string() : "Depth: " + depth + "\r\n", body);
    }
};

TEST_F(Propfind, RequestBodiesAreReadWithoutDtdsOrGuesses)
{
    struct Case
    {
        const char* what;
        std::string body;
        std::optional<PropfindRequest::Kind> kind; // none: refused
        std::vector<webdav::PropName> props;
    };
    // The "prop" row asks for getetag twice and expects it once, in the order of first mention.
    // The "include" row expects no props, so what an include names is not passed on. The "default
    // namespace" row has no prefixes, so names must be resolved through their namespace and not by
    // a literal "D:".
    const std::vector<Case> cases = {
        {"empty", "", PropfindRequest::Kind::allprop, {}},
        {"blank", " \r\n", PropfindRequest::Kind::allprop, {}},
        {"allprop", body_of("<D:allprop/>"), PropfindRequest::Kind::allprop, {}},
        {"allprop include", body_of("<D:allprop/><D:include><D:quota-used-bytes/></D:include>"),
         PropfindRequest::Kind::allprop, {}},
        {"propname", body_of("<D:propname/>"), PropfindRequest::Kind::propname, {}},
        {"prop", body_of(R"(<D:prop><D:getetag/><x:color xmlns:x="urn:x"/><D:getetag/></D:prop>)"),
         PropfindRequest::Kind::prop, {{"DAV:", "getetag"}, {"urn:x", "color"}}},
        {"default namespace", R"(<propfind xmlns="DAV:"><prop><displayname/></prop></propfind>)",
         PropfindRequest::Kind::prop, {{"DAV:", "displayname"}}},
        {"malformed", "<D:propfind xmlns:D=\"DAV:\"><D:prop>", std::nullopt, {}},
        {"not xml", "hello", std::nullopt, {}},
        {"other root", R"(<D:lockinfo xmlns:D="DAV:"/>)", std::nullopt, {}},
        {"wrong namespace", R"(<D:propfind xmlns:D="urn:not-dav"><D:allprop/></D:propfind>)", std::nullopt, {}},
        {"entity", "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY a \"aaaa\">]>" + body_of("<D:prop>&a;</D:prop>"),
         std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto parsed = webdav::parse_propfind(c.body);
        // This has to stop the test on a mismatch, because the lines below read both the parsed
        // value and the expected kind.
        ASSERT_EQ(parsed.ok(), c.kind.has_value());
        if (!parsed.ok())
            continue;
        EXPECT_EQ(parsed->kind, *c.kind);
        EXPECT_EQ(parsed->props, c.props);
    }
}

TEST_F(Propfind, DepthIsZeroOrOneAndInfinityIsRefused)
{
    struct Case
    {
        std::string depth; // empty: no header
        int status;
        std::size_t responses;
    };
    // At depth 1 the folder answers for itself and for its six children. A missing header counts
    // as infinity, as WebDAV defines it, and so gets the same 403, while "2" is not a valid depth
    // and gets 400.
    const Case cases[] = {
        {"0", 207, 1},
        {"1", 207, 1 + 6},
        {"Infinity", 403, 0},
        {"", 403, 0},
        {"2", 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const auto reply = propfind("/webdav/Film/", c.depth);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 207) {
            EXPECT_EQ(read_multistatus(reply.body).size(), c.responses);
        }
        if (c.status == 403) {
            // The body names the precondition that failed, so a client can tell this 403 from a
            // denied access and retry with a finite depth.
            EXPECT_NE(reply.body.find("<D:propfind-finite-depth/>"), std::string::npos) << reply.body;
            EXPECT_EQ(reply.header("content-type"), "application/xml; charset=\"utf-8\"");
        }
    }
}

TEST_F(Propfind, TheMultistatusNamesEveryChildByAnHrefThatDecodesToItsName)
{
    // The target has no trailing slash, yet the first href checked below is "/webdav/Film/": the
    // answer uses the folder form whichever way it was asked.
    const auto reply = propfind("/webdav/Film", "1");
    ASSERT_EQ(reply.status, 207);
    EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
    const auto responses = read_multistatus(reply.body);
    std::map<std::string, Response> by_name;
    for (const auto& r : responses) {
        ASSERT_TRUE(r.href.starts_with("/webdav/")) << r.href;
        auto path = r.href.substr(std::string("/webdav/").size());
        // The trailing slash and the resourcetype must agree, since clients take either one as the
        // sign of a folder. An empty path is the share's root.
        const bool collection = path.empty() || path.ends_with('/');
        EXPECT_EQ(collection, r.collection.contains("collection")) << r.href;
        if (collection && !path.empty())
            path.pop_back();
        std::vector<std::string> segments;
        // Splitting comes before decoding, so an encoded slash could not create an extra segment.
        // The "<=" lets an empty path yield one empty segment, which keeps segments.back() valid.
        // For the last segment, slash - start is a huge count and substr simply takes the rest.
        for (std::size_t start = 0; start <= path.size();) {
            const auto slash = path.find('/', start);
            segments.push_back(streaming::http::percent_decode(path.substr(start, slash - start)));
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        EXPECT_EQ(segments.back(), r.ok.at("displayname")) << r.href;
        by_name[segments.back()] = r;
    }
    EXPECT_EQ(responses.front().href, "/webdav/Film/");
    const std::set<std::string> children = {"Sub Folder", "My Film.mkv", "50% off #1?.mkv", "Perché è così.mkv",
                                            "a&b<c>.txt", "Big.mkv"};
    for (const auto& name : children)
        EXPECT_TRUE(by_name.contains(name)) << name;
    // The literal "%" must become "%25"; left alone, a client would read it as the start of an
    // escape. The "#" and "?" would otherwise begin a fragment and a query.
    EXPECT_EQ(by_name.at("50% off #1?.mkv").href, "/webdav/Film/50%25%20off%20%231%3F.mkv");
    EXPECT_EQ(by_name.at("Sub Folder").href, "/webdav/Film/Sub%20Folder/");
    EXPECT_EQ(by_name.at("Big.mkv").ok.at("getcontentlength"), "2001");
    EXPECT_EQ(by_name.at("My Film.mkv").ok.at("getcontenttype"), "video/x-matroska");
    EXPECT_EQ(by_name.at("My Film.mkv").ok.at("getlastmodified"), "Wed, 01 May 2024 10:20:30 GMT");
    EXPECT_TRUE(by_name.at("My Film.mkv").ok.at("getetag").starts_with("\""));
    EXPECT_FALSE(by_name.at("Sub Folder").ok.contains("getcontentlength"));

    // A file at Depth 1 answers for itself alone; the href a client got leads back to the node.
    const auto file = propfind("/webdav/Film/50%25%20off%20%231%3F.mkv", "1");
    ASSERT_EQ(file.status, 207);
    ASSERT_EQ(read_multistatus(file.body).size(), 1u);
    EXPECT_EQ(propfind("/webdav/Film/Perch%C3%A9%20%C3%A8%20cos%C3%AC.mkv", "0").status, 207);
    EXPECT_EQ(propfind("/webdav/Film/none.mkv", "0").status, 404);
    // The byte FF is never valid in UTF-8, so it can match no node and must give an ordinary 404.
    EXPECT_EQ(propfind("/webdav/Film/%FF", "0").status, 404);
}

TEST_F(Propfind, NamedPropertiesUnknownOnesAndNamesOnly)
{
    const auto named = propfind(
        "/webdav/Film/", "1", body_of(R"(<D:prop><D:getcontentlength/><D:displayname/><x:color xmlns:x="urn:x"/></D:prop>)"));
    ASSERT_EQ(named.status, 207);
    for (const auto& r : read_multistatus(named.body)) {
        SCOPED_TRACE(r.href);
        EXPECT_TRUE(r.ok.contains("displayname"));
        const bool collection = r.href.ends_with('/');
        // A folder has no length, so the same requested property is found for files and reported
        // under 404 for folders.
        EXPECT_EQ(r.ok.contains("getcontentlength"), !collection);
        EXPECT_FALSE(r.ok.contains("getetag"));
        // The missing properties are expected in the order of the request, which is why
        // getcontentlength goes in front of color for a folder.
        std::vector<std::string> expected_missing = {"urn:x|color"};
        if (collection)
            expected_missing.insert(expected_missing.begin(), "DAV:|getcontentlength");
        EXPECT_EQ(r.missing, expected_missing);
    }

    // A propname request lists which properties exist without their values, so a file gives six
    // names, each with empty text.
    const auto names = propfind("/webdav/Film/My%20Film.mkv", "0", body_of("<D:propname/>"));
    ASSERT_EQ(names.status, 207);
    const auto only = read_multistatus(names.body);
    ASSERT_EQ(only.size(), 1u);
    EXPECT_EQ(only[0].ok.size(), 6u);
    for (const auto& [name, value] : only[0].ok)
        EXPECT_EQ(value, "") << name;

    // A body that breaks off in the middle of a tag is refused and not taken for an empty one,
    // which would mean allprop.
    EXPECT_EQ(propfind("/webdav/Film/", "0", "<D:propfind").status, 400);
}

TEST_F(Propfind, OneConnectionCarriesSeveralChunkedAnswers)
{
    // Enough children for several 64 KiB chunks.
    for (int i = 0; i < 2000; ++i)
        file("m" + std::to_string(i), "F000000002", "episode " + std::to_string(i) + ".mkv", 1 << 20);
    // Both rounds use the same connection. If the first answer were not ended exactly by its last
    // chunk, the leftover bytes would spoil the reading of the second.
    qv::test::HttpTestConnection connection(port());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(connection.send(raw("PROPFIND", "/webdav/Film/Sub%20Folder/", "Depth: 1\r\n")));
        const auto reply = connection.read_reply();
        ASSERT_EQ(reply.status, 207);
        EXPECT_GT(reply.body.size(), 3 * webdav::kMultistatusChunk);
        // The 2000 files and the folder itself.
        EXPECT_EQ(read_multistatus(reply.body).size(), 2001u);
    }
}

TEST_F(Propfind, OtherMethodsOptionsRefusalsAndTheSwitch)
{
    // The path names no node, and OPTIONS still answers 200, so it describes the share and not one
    // resource.
    const auto options = request("OPTIONS", "/webdav/Film/anything");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.header("dav"), "1");
    EXPECT_EQ(options.header("allow"), "OPTIONS, PROPFIND, GET, HEAD");
    EXPECT_EQ(options.body, "");

    const auto folder_get = request("GET", "/webdav/Film/");
    EXPECT_EQ(folder_get.status, 405);
    // The list is shorter for a folder because only a file has content to GET.
    EXPECT_EQ(folder_get.header("allow"), "OPTIONS, PROPFIND");
    const auto file_get = request("GET", "/webdav/Film/My%20Film.mkv");
    // The file exists but its bytes cannot be served now, hence 503 with a time to retry. HEAD
    // needs no bytes and succeeds, and a name that does not exist gives 404 before the stream side
    // matters.
    EXPECT_EQ(file_get.status, 503);
    EXPECT_EQ(file_get.header("retry-after"), "5");
    EXPECT_EQ(file_get.body, "Streamer Telegram non pronto"); // this share has no stream side
    EXPECT_EQ(request("HEAD", "/webdav/Film/My%20Film.mkv").status, 200);
    EXPECT_EQ(request("GET", "/webdav/Film/none.mkv").status, 404);
    // REPORT gets 501 as a method the server does not implement, whereas the writing methods below
    // are recognised and refused with 405.
    EXPECT_EQ(request("REPORT", "/webdav/Film/").status, 501);

    // From here on requests need credentials, so the checks above, which send none, have to come
    // first.
    set_password();
    for (const char* method : {"PUT", "DELETE", "MKCOL", "MOVE", "COPY", "PROPPATCH", "LOCK", "UNLOCK", "POST"}) {
        SCOPED_TRACE(method);
        // Without credentials the answer is 401 even for a method that is refused anyway, so the
        // login is checked before the method.
        EXPECT_EQ(request(method, "/webdav/Film/x").status, 401);
        const auto refused = request(method, "/webdav/Film/x", basic("quiverly", kPassword), "body");
        EXPECT_EQ(refused.status, 405);
        EXPECT_EQ(refused.header("allow"), "OPTIONS, PROPFIND, GET, HEAD");
    }

    // A body past the limit is not read: the answer still comes after the credentials, and closes.
    for (const auto& [method, size, status] :
         std::vector<std::tuple<std::string, std::size_t, int>>{{"PUT", 65537, 405}, {"PROPFIND", (1 << 20) + 1, 413}}) {
        // Both sizes are one byte past a round number: 65537 is 64 KiB + 1, and (1 << 20) + 1 is 1
        // MiB + 1. PUT is refused for its method and PROPFIND for its size.
        SCOPED_TRACE(method);
        qv::test::HttpTestConnection connection(port());
        // Only the length is announced and no body is ever sent, so a server that waited for the
        // body would not answer.
        const auto head = "Content-Length: " + std::to_string(size) + "\r\nDepth: 0\r\n";
        ASSERT_TRUE(connection.send(raw(method, "/webdav/Film/", head)));
        EXPECT_EQ(connection.read_reply().status, 401);
        // A fresh connection is needed, since the first one still has an announced body that never
        // arrives.
        qv::test::HttpTestConnection authorized(port());
        ASSERT_TRUE(authorized.send(raw(method, "/webdav/Film/", head + basic("quiverly", kPassword))));
        const auto reply = authorized.read_reply();
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.header("connection"), "close");
    }

    // Switching the share off comes last because nothing answers afterwards. The request carries
    // no credentials and still gets 404, so a disabled share does not even ask for a login.
    configure([](webdav::WebDavConfig& c) { c.enabled = false; });
    EXPECT_EQ(request("OPTIONS", "/webdav/").status, 404);
}

TEST_F(Propfind, AShareSwitchedOnAfterTheServerStartedTracksItsRevisionsFromItsFirstRequest)
{
    // The share was off when the server started, so its start hook never installed the tracking.
    ASSERT_TRUE(storage::index::remove_fs_revision_tracking(db()).ok());
    // Confirms the starting state; otherwise the check after the request could pass without the
    // request having installed anything.
    ASSERT_FALSE(storage::index::read_fs_revision(m_db_path)->tracked);
    const auto reply = propfind("/webdav/Film", "1");
    ASSERT_EQ(reply.status, 207);
    EXPECT_TRUE(storage::index::read_fs_revision(m_db_path)->tracked);
    std::map<std::string, std::string> folders;
    for (const auto& r : read_multistatus(reply.body))
        if (r.collection.contains("collection"))
            folders[r.href] = r.ok.count("getetag") ? r.ok.at("getetag") : std::string();
    ASSERT_TRUE(folders.contains("/webdav/Film/Sub%20Folder/"));
    // The answer that installs the tracking must already use it, so the subfolder's etag may not
    // be the one for revision 0.
    EXPECT_NE(folders.at("/webdav/Film/Sub%20Folder/"), "W/\"0\"");
}

} // namespace
} // namespace qv::exports::test
