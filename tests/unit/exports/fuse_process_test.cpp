// The FUSE mount process's contract short of a mount: its settings on the command line, a bad one exiting 2,
// which processes count as ours, the kernel's lookup counts, and a stale pid file that must not get an
// unrelated process signalled.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/base64.h"
#include "base/process_runner.h"
#include "base/process_table.h"
#include "exports/fuse/fuse_launch.h"
#include "exports/fuse/fuse_ops.h"
#include "exports/fuse/mount_process.h"
#include "exports/fuse/mount_settings.h"
#include "exports/fuse/mount_status.h"
#include "storage/index/index_db.h"
#include "support/temp_data_root.h"

namespace qv::exports::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json fuse_config(const fs::path& root)
{
    return json{{"SERVER_BIND_ADDRESS", "0.0.0.0"},
                {"SERVER_BIND_PORT", 8099},
                {"FUSE_MOUNTPOINT", (root / "mnt").string()},
                {"FUSE_USE_WEBDAV_EXPORTS", false},
                {"FUSE_EXPORTS", json::array({{{"alias", "Film"}, {"folder_id", "F1"}, {"enabled", true}},
                                              {{"alias", "Off"}, {"folder_id", "F2"}, {"enabled", false}}})},
                {"WEBDAV_EXPORTS", json::array({{{"alias", "Share"}, {"folder_id", "F3"}, {"enabled", true}}})},
                {"FUSE_PREFETCH_CACHE_BYTES", 17179869184LL},
                {"FUSE_ENTRY_TIMEOUT", 2.5},
                {"FUSE_STATUS_PATH", ""},
                {"FUSE_PID_PATH", ""},
                {"FUSE_LOG_PATH", (root / "logs" / "fuse.log").string()}};
}

TEST(FuseProcess, SettingsTravelAsUrlSafeBase64OfCompactJsonWithoutSecrets)
{
    qv::test::TempDataRoot root;
    const auto settings = fuse::mount_settings_from(fuse_config(root.path()), root.path(), root.path() / "database.db");
    EXPECT_EQ(settings.base_url, "http://127.0.0.1:8099") << "a wildcard bind host reads as loopback";
    ASSERT_EQ(settings.exports.size(), 1u);
    EXPECT_EQ(settings.exports[0].alias, "Film") << "FUSE_EXPORTS without the disabled entry";
    EXPECT_EQ(settings.prefetch_cache_bytes, 17179869184LL);
    EXPECT_EQ(settings.entry_timeout, 2.5);
    EXPECT_EQ(settings.status_path, root.path() / "plugin" / "server" / "fuse" / "status.json");
    EXPECT_EQ(settings.pid_path, root.path() / "plugin" / "server" / "fuse" / "fuse.pid");
    EXPECT_EQ(settings.log_path, root.path() / "logs" / "fuse.log");

    auto shared = fuse_config(root.path());
    shared["FUSE_USE_WEBDAV_EXPORTS"] = true;
    const auto share = fuse::mount_settings_from(shared, root.path(), root.path() / "database.db");
    ASSERT_EQ(share.exports.size(), 1u);
    EXPECT_EQ(share.exports[0].alias, "Share");

    const std::string text = fuse::encode_mount_settings(settings);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    const auto doc = json::parse(*crypto::base64url_decode(text, crypto::Base64Padding::omitted));
    EXPECT_FALSE(doc.contains("token"));
    const auto back = fuse::decode_mount_settings(text);
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, settings);
}

TEST(FuseProcess, BadSettingsExitWithTwoBeforeAnyMount)
{
    const std::string no_mount_point =
        crypto::base64url_encode(json{{"db_path", "/x.db"}, {"base_url", "http://127.0.0.1:1"}}.dump(), false);
    const std::vector<std::vector<std::string>> cases{
        {"--mount"},
        {"--mount", "--settings"},
        {"--mount", "--settings", "not base64!"},
        {"--mount", "--settings", crypto::base64url_encode("[1, 2]", false)},
        {"--mount", "--settings", no_mount_point},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(fuse::run_mount_process(args), fuse::kBadSettingsExit);
    }
}

TEST(FuseProcess, OnlyAQuiverlyExecutableRunWithMountIsOurs)
{
    EXPECT_TRUE(fuse::is_mount_command({"/usr/bin/quiverly", "--mount", "--settings", "e30"}));
    EXPECT_TRUE(fuse::is_mount_command({"/opt/q/qvctl", "--mount", "--settings", "e30"}));
    EXPECT_FALSE(fuse::is_mount_command({"/usr/bin/quiverly"}));
    EXPECT_FALSE(fuse::is_mount_command({"/bin/sleep", "--mount"}));
    EXPECT_FALSE(fuse::is_mount_command({"/usr/bin/quiverly-mount", "x"}));
    EXPECT_TRUE(fuse::is_mount_mode({"--mount", "--settings", "x"}));
    EXPECT_FALSE(fuse::is_mount_mode({"--settings", "x"}));
    EXPECT_TRUE(fuse::is_loopback_base_url("http://127.0.0.1:8083"));
    EXPECT_TRUE(fuse::is_loopback_base_url("http://[::1]:8083"));
    EXPECT_TRUE(fuse::is_loopback_base_url("http://localhost"));
    EXPECT_FALSE(fuse::is_loopback_base_url("http://127.0.0.2:8083"));
    EXPECT_FALSE(fuse::is_loopback_base_url("http://192.168.1.4:8083"));
    EXPECT_FALSE(fuse::is_loopback_base_url("http://localhost.example.com"));
}

TEST(FuseProcess, InodesLiveFromTheFirstLookupToTheForgetThatBringsThemToZero)
{
    fuse::InodeTable table;
    vfs::DavNode film;
    film.kind = vfs::NodeKind::file;
    film.channel_id = "-1001";
    film.message_id = "7";
    film.name = "a.mkv";
    const auto first = table.remember(film, {"Film", "a.mkv"});
    film.name = "b.mkv"; // renamed: the same message keeps its inode
    const auto second = table.remember(film, {"Film", "b.mkv"});
    EXPECT_EQ(first.ino, second.ino);
    EXPECT_GT(first.ino, 1u);
    EXPECT_EQ(table.find(first.ino)->components.back(), "b.mkv");

    vfs::DavNode folder;
    folder.kind = vfs::NodeKind::folder;
    folder.folder_id = "F9";
    const auto dir = table.remember(folder, {"Film", "Sub"});
    EXPECT_NE(dir.ino, first.ino);

    table.forget(first.ino, 1);
    ASSERT_TRUE(table.find(first.ino)) << "one lookup is still counted";
    table.forget(first.ino, 1);
    EXPECT_FALSE(table.find(first.ino));
    table.forget(1, 100);
    EXPECT_TRUE(table.find(1)) << "the root never goes";
    const auto folders = table.folders();
    EXPECT_EQ(std::set<std::uint64_t>(folders.begin(), folders.end()), (std::set<std::uint64_t>{1, dir.ino}));
}

TEST(FuseProcess, AllowOtherNeedsAnUncommentedUserAllowOther)
{
    qv::test::TempDataRoot root;
    const auto conf = root.path() / "fuse.conf";
    const std::pair<const char*, bool> cases[] = {
        {"", false},
        {"# user_allow_other\n", false},
        {"mount_max = 1000\n  user_allow_other  \n", true},
        {"user_allow_other_x\n", false},
    };
    for (const auto& [text, allowed] : cases) {
        std::ofstream(conf) << text;
        EXPECT_EQ(fuse::fuse_conf_allows_other(conf.string()), allowed) << text;
    }
    EXPECT_FALSE(fuse::fuse_conf_allows_other((root.path() / "missing.conf").string()));
}

TEST(FuseProcess, AStalePidFileNeverGetsAnotherProcessSignalled)
{
    qv::test::TempDataRoot root;
    const auto config = fuse_config(root.path());
    fuse::FuseContext context;
    context.data_root = root.path();
    context.settings = [config] { return config; };
    context.db_path = root.path() / "database.db";
    context.stop_rclone = [] { return OkMessage{true, {}}; };

    // The pid file names a process that is not a mount process of ours (the number was reused).
    auto other = start_program({"sleep", "30"}, {});
    ASSERT_TRUE(other.ok()) << other.error().message;
    const auto pid_file = fuse::fuse_dir(root.path()) / "fuse.pid";
    fs::create_directories(pid_file.parent_path());
    std::ofstream(pid_file) << *other << "\n";
    fuse::write_mount_status(fuse::fuse_dir(root.path()) / "status.json",
                             fuse::MountStatus{"mounted", *other, (root.path() / "mnt").string(), {}, {}, {}});

    const auto status = fuse::fuse_status(context);
    EXPECT_FALSE(status.pid);
    EXPECT_EQ(status.state, "stopped") << "a dead mount process's \"mounted\" is not believed";
    const auto stopped = fuse::stop_configured_fuse_process(context);
    EXPECT_TRUE(stopped.ok);
    EXPECT_EQ(stopped.message, fuse::kNotRunningText);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(reap_child(*other)) << "the unrelated process was ended";
    EXPECT_TRUE(process::is_alive(*other));
    ::kill(static_cast<pid_t>(*other), SIGKILL);
    for (int i = 0; i < 100 && !reap_child(*other); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(FuseProcess, EndingAMountChildThatAlreadyExitedReapsIt)
{
    // A child gone between the start's last look and its end has no command line left: it is still ours
    // to reap, or it stays a zombie.
    auto child = start_program({"true"}, {});
    ASSERT_TRUE(child.ok()) << child.error().message;
    for (int i = 0; i < 500 && process::is_alive(*child); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(process::is_alive(*child));
    ASSERT_TRUE(fs::exists("/proc/" + std::to_string(*child))) << "exited, not reaped yet";

    fuse::end_mount_process(*child, std::chrono::milliseconds(0));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*child))) << "left a zombie";
    EXPECT_FALSE(reap_child(*child)) << "left a zombie";
}

TEST(FuseProcess, StartRefusesWithoutExportsOrWithABridgeElsewhere)
{
    qv::test::TempDataRoot root;
    auto config = fuse_config(root.path());
    fuse::FuseContext context;
    context.data_root = root.path();
    context.settings = [&config] { return config; };
    context.db_path = root.path() / "database.db";
    context.stop_rclone = [] { return OkMessage{true, {}}; };

    config["FUSE_EXPORTS"] = json::array();
    auto started = fuse::start_configured_fuse_process(context);
    EXPECT_FALSE(started.ok);
    if (fs::exists("/dev/fuse")) {
        EXPECT_EQ(started.message, "Nessuna esportazione FUSE attiva.");
        config = fuse_config(root.path());
        config["FUSE_INTERNAL_HTTP_BASE_URL"] = "http://192.168.1.9:8083";
        started = fuse::start_configured_fuse_process(context);
        EXPECT_FALSE(started.ok);
        EXPECT_NE(started.message.find("deve essere locale"), std::string::npos) << started.message;
    }
    EXPECT_FALSE(fs::exists(root.path() / "mnt")) << "nothing is made for a refused start";
}

TEST(FuseProcess, TheMountProcessWorksInTheLaunchersDataRoot)
{
    if (!fs::exists("/dev/fuse"))
        GTEST_SKIP() << "/dev/fuse is missing: the start refuses before it runs the mount program";
    qv::test::TempDataRoot root;
    // A stand-in mount program: it tells which data root it was given, then fails the start.
    const auto program = root.path() / "bin" / "mount-program";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$QUIVERLY_DATA_DIR\" > \"$(dirname \"$0\")/data_dir\"\nexit 3\n";
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_TRUE(storage::index::create_tables(root.path() / "database.db").ok());
    const auto config = fuse_config(root.path());
    fuse::FuseContext context;
    context.data_root = root.path();
    context.settings = [config] { return config; };
    context.db_path = root.path() / "database.db";
    context.executable = program;
    context.stop_rclone = [] { return OkMessage{true, {}}; };

    const auto started = fuse::start_configured_fuse_process(context);
    EXPECT_FALSE(started.ok);
    EXPECT_NE(started.message.find("codice 3"), std::string::npos) << started.message;
    std::ifstream told(program.parent_path() / "data_dir");
    std::string data_dir;
    std::getline(told, data_dir);
    EXPECT_EQ(data_dir, root.path().string());
}

} // namespace
} // namespace qv::exports::test
