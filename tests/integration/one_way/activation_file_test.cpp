#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "launcher/activation_protocol.h"
#include "launcher/activation_server.h"
#include "support/temp_data_root.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

/// The files of the folder (the listener's local sockets left out).
std::set<std::string> entries(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        if (!entry.is_socket())
            out.insert(entry.path().filename().string());
    return out;
}

// The activation file goes through the one atomic writer: a failed sync, close or rename is a failed
// start of the listener, and the file of the previous run stays whole.
TEST(OneWay, ActivationFileWriterFailsWhenAnyStepFailsAndKeepsTheOldFile)
{
    TempDataRoot root;
    const fs::path file = root / launcher::kActivationFileName;
    ASSERT_TRUE(write_private_file_atomic(file, "previous run"));
    const auto before = entries(root.path());
    bool sync_failed = false;
    int n = 0;
    for (; n < 20; ++n) {
        SCOPED_TRACE(n);
        launcher::ActivationServer server(root.path());
        qv::testing::fail_atomic_write_step(n);
        const auto started = server.start();
        qv::testing::fail_atomic_write_step(-1);
        if (started.ok()) {
            // While the server runs: it removes its own file when it stops.
            EXPECT_NE(read_file(file).value().find("\"token\""), std::string::npos);
            break;
        }
        EXPECT_EQ(entries(root.path()), before) << "no temporary file left";
        sync_failed = sync_failed || started.error().message.starts_with("cannot sync");
        EXPECT_EQ(read_file(file).value(), "previous run");
    }
    EXPECT_TRUE(sync_failed) << "the fsync step failed the write";
    EXPECT_LT(n, 20);
}

} // namespace
} // namespace qv::test
