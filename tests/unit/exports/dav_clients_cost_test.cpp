// What a client that may not use the share costs it: nothing of a body is read before the share is on
// and the client's credentials passed.

#include <gtest/gtest.h>

#include "exports/webdav/dav_access.h"
#include "exports/webdav/propfind.h"
#include "share_world.h"

namespace qv::exports {
namespace {

class StreamClientsCost : public test::ShareWorld
{
protected:
    /// A PROPFIND that declares a body of `bytes` and sends none of it: an answer can only come from
    /// the head.
    qv::test::HttpReply announced_body(const std::string& headers, std::size_t bytes, const std::string& from)
    {
        qv::test::HttpTestConnection connection(port(), std::chrono::seconds(20), from);
        EXPECT_TRUE(connection.connected());
        connection.send("PROPFIND /webdav/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                        "\r\nDepth: 0\r\nContent-Type: application/xml\r\nContent-Length: " +
                        std::to_string(bytes) + "\r\n" + headers + "\r\n");
        return connection.read_reply();
    }
};

TEST_F(StreamClientsCost, AWebDavBodyIsReadOnlyAfterTheHeadPassed)
{
    folder("F000000001", "0000000000", "Film");
    export_film();
    configure([](webdav::WebDavConfig& c) { c.allow_lan = true; });
    set_password();
    const std::size_t mib = webdav::kPropfindBodyLimit; // 1 MiB, the largest body PROPFIND takes

    // No credentials, wrong ones: refused from the head while the body is still to come.
    auto refused = announced_body("", mib, "127.0.0.2");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.header("www-authenticate"), std::string(webdav::kRealmHeader));
    EXPECT_EQ(announced_body(basic("quiverly", "wrong"), mib, "127.0.0.2").status, 401);
    // Not allowed from the network at all: the same.
    configure([](webdav::WebDavConfig& c) { c.allow_lan = false; });
    refused = announced_body(basic("quiverly", kPassword), mib, "127.0.0.2");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, webdav::kLanOffText);
    // The share switched off answers before reading anything, locally too.
    configure([](webdav::WebDavConfig& c) { c.enabled = false; });
    EXPECT_EQ(announced_body("", mib, "127.0.0.1").status, 404);

    // A client that passes sends its body, which is read and answered as before.
    configure([](webdav::WebDavConfig& c) {
        c.enabled = true;
        c.allow_lan = true;
    });
    const std::string body =
        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><displayname/></prop></propfind>";
    const auto served =
        request("PROPFIND", "/webdav/", "Depth: 0\r\n" + basic("quiverly", kPassword), body, "127.0.0.2");
    EXPECT_EQ(served.status, 207);
    EXPECT_NE(served.body.find("displayname"), std::string::npos);
}

} // namespace
} // namespace qv::exports
