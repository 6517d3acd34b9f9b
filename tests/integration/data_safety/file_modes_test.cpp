#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>

#include "identities/profile_cache.h"
#include "launcher/db_guard.h"
#include "storage/sessions/telegram_sessions.h"
#include "support/sim_telegram.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

extern char** environ;

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

unsigned mode_of(const fs::path& path)
{
    struct stat st
    {
    };

    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

/// umask 022, as most desktops have it, for the life of the object.
class Umask022 final
{
public:
    Umask022()
        : m_old(::umask(022))
    {}

    ~Umask022() { ::umask(m_old); }

private:
    ::mode_t m_old;
};

/// Runs a copy of the program from `app_dir` on `data_dir` through the start-up only (the Drive self-test
/// ends the process right after the launcher's steps); its exit status.
int run_start_up(const fs::path& app_dir, const fs::path& data_dir)
{
    const fs::path exe = app_dir / "quiverly";
    fs::copy_file(QV_QUIVERLY_EXE, exe, fs::copy_options::overwrite_existing);
    std::vector<std::string> env{
        "QUIVERLY_DATA_DIR=" + data_dir.string(), "QUIVERLY_SELFTEST_DRIVE=1", "QT_QPA_PLATFORM=offscreen"};
    for (char** it = environ; *it != nullptr; ++it) {
        const std::string entry(*it);
        if (entry.rfind("QUIVERLY_", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0)
            env.push_back(entry);
    }
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string exe_text = exe.string();
    char* argv[] = {exe_text.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0); // the record line
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(FileModes, OwnerOnlyInsideTheDataRootTheUmaskOutside)
{
    const Umask022 umask;
    TempDataRoot sandbox;
    const fs::path app = sandbox / "app";
    const fs::path data = sandbox / "data"; // fresh: the program makes it
    // Left by an older layout beside the program, with the umask's 0644.
    write_text_file(app / "credentials.json", R"({"installed": {}})");
    write_text_file(app / "database.db", std::string(4096, 'x'));
    write_text_file(app / "database.db-wal", "old wal");
    ASSERT_EQ(mode_of(app / "credentials.json"), 0644u);

    const int status = run_start_up(app, data);
    ASSERT_TRUE(WIFEXITED(status)) << status;

    struct Expected
    {
        fs::path path;
        unsigned mode;
    };

    std::vector<Expected> expected{
        {data, 0700},
        {data / "backups", 0700},
        {data / "logs", 0700},
        {data / "logs" / "startup.log", 0600},
        {data / "credentials.json", 0600},
        {data / "backend" / "config.conf", 0600},
        {data / "plugin" / "bot" / "config.json", 0600},
        {data / "database.db", 0600},
        {data / launcher::kQuarantineDirRel, 0700},
        {data / launcher::kQuarantineDirRel / launcher::kQuarantineMarkerName, 0600},
    };
    for (const auto& entry : fs::directory_iterator(data / launcher::kQuarantineDirRel))
        expected.push_back({entry.path(), 0600}); // the carried-over database and its -wal, moved aside
    EXPECT_GE(expected.size(), 11u);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path.string());
        EXPECT_EQ(mode_of(e.path), e.mode);
    }

    // A folder the program did not make keeps its mode; the session file in it is still owner-only.
    const fs::path chosen = sandbox / "chosen";
    fs::create_directories(chosen);
    storage::sessions::SessionFileStore sessions({chosen}, std::shared_ptr<const crypto::Fernet>());
    ASSERT_TRUE(sessions.save_session_to_file("+391", "s").ok());
    EXPECT_EQ(mode_of(chosen), 0755u);
    EXPECT_EQ(mode_of(chosen / "+391.session"), 0600u);

    // A file written for the user outside the data root follows the umask.
    const fs::path picture = sandbox / "picture.png";
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(0xff0000);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string()), "PNG"));
    SimTelegramBuilder builder;
    builder.user("+390000000001", "Demo");
    auto sim = builder.build();
    ASSERT_TRUE(sim->admin().set_profile_photo("+390000000001", picture).ok());
    auto me = sim->login("+390000000001");
    const fs::path outside = sandbox / "downloads" / "me.jpg";
    fs::create_directories(outside.parent_path());
    const auto profile = sim->run(identities::get_user_info(*me, outside));
    ASSERT_TRUE(profile.has_value());
    ASSERT_EQ(profile->profile_image, outside);
    EXPECT_EQ(mode_of(outside), 0644u);
}

} // namespace
} // namespace qv::test
