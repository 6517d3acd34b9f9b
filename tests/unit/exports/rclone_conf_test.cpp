/*
 * Checks the configuration file that lets rclone reach the share: the URL it is given, the writing
 * and replacing of one named section beside others, and the obscuring of the password. Each test
 * that writes files uses its own temporary data root. The last test runs the installed rclone and
 * is skipped where there is none.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/process_runner.h"
#include "exports/rclone/rclone_conf.h"
#include "support/temp_data_root.h"

namespace qv::exports::rclone {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& file)
{
    return read_file(file).value();
}

TEST(RcloneConf, TheShareIsReachedOnLoopbackForAWildcardBindAddress)
{
    // An IPv6 address goes in brackets, because its own colons could not be told from the one
    // before the port.
    const std::pair<const char*, const char*> cases[] = {
        {"", "http://127.0.0.1:8083/webdav/"},
        {"0.0.0.0", "http://127.0.0.1:8083/webdav/"},
        {"::", "http://127.0.0.1:8083/webdav/"},
        {"127.0.0.1", "http://127.0.0.1:8083/webdav/"},
        {"::1", "http://[::1]:8083/webdav/"},
        {"192.168.1.5", "http://192.168.1.5:8083/webdav/"},
    };
    for (const auto& [host, url] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(share_url(host, 8083), url);
    }
}

TEST(RcloneConf, OurSectionIsWrittenAndRewrittenBesideOthersOwnerOnly)
{
    qv::test::TempDataRoot root;
    const auto files = RcloneFiles::under(root.path());
    RemoteSection ours{"quiverly-webdav", share_url("0.0.0.0", 8083), "quiverly", "obscured-1"};
    ASSERT_TRUE(write_remote_section(files.conf, ours).ok());
    EXPECT_EQ(read_all(files.conf), section_text(ours));
    // The mask keeps the nine permission bits and leaves out set-id and sticky bits, so the file
    // must be exactly 0600 and its directory 0700.
    EXPECT_EQ(fs::status(files.conf).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(files.dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(has_remote_section(files.conf, "quiverly-webdav"));
    // "quiverly" is the beginning of our section's name, so this fails if names are compared by
    // prefix.
    EXPECT_FALSE(has_remote_section(files.conf, "quiverly"));

    // A section the user added by hand stays, ours is replaced in place.
    const std::string other = "[mine]\ntype = local\n";
    // The stream is a temporary and closes at the end of the statement, so the added section is on
    // disk before the next write reads the file.
    std::ofstream(files.conf, std::ios::app) << "\n" << other;
    ours.url = share_url("", 9000);
    ours.obscured_pass = "obscured-2";
    ASSERT_TRUE(write_remote_section(files.conf, ours).ok());
    const auto text = read_all(files.conf);
    EXPECT_EQ(text, section_text(ours) + "\n" + other);
    EXPECT_EQ(text.find("obscured-1"), std::string::npos);
    // Checked again because a rewrite that makes a new file could lose the mode set by the first
    // write.
    EXPECT_EQ(fs::status(files.conf).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RcloneConf, ThePasswordReachesTheFileOnlyObscured)
{
    if (!find_on_path("rclone"))
        GTEST_SKIP() << "rclone is not installed";
    const std::string password = "s3cret pass";
    const auto obscured = obscure_password(password);
    ASSERT_TRUE(obscured.ok()) << obscured.error().message;
    // Obscuring can be reversed, so this only shows that the plain text is not visible.
    EXPECT_EQ(obscured->find(password), std::string::npos);
    // rclone itself reads it back as the password.
    const auto revealed = run_program_output({"rclone", "reveal", *obscured}, std::chrono::seconds(60));
    ASSERT_TRUE(revealed.ok());
    // The newline is added by rclone's output and is not part of the password.
    EXPECT_EQ(*revealed, password + "\n");

    qv::test::TempDataRoot root;
    const auto conf = RcloneFiles::under(root.path()).conf;
    ASSERT_TRUE(write_remote_section(conf, RemoteSection{"r", share_url("", 1), "u", *obscured}).ok());
    const auto text = read_all(conf);
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_NE(text.find("pass = " + *obscured + "\n"), std::string::npos);
}

} // namespace
} // namespace qv::exports::rclone
