// "Play" on a multi-part film through the window's real download entry points: the stream link comes
// from a fake streaming side that builds links as the server does, and the player is a script named by
// QUIVERLY_PLAYER that writes down what it was started with.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QPushButton>

#include "media/inspector/inspector_repository.h"
#include "pages/downloads/download_entry_points.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "streaming/strm/stream_link.h"
#include "support/fake_prompter.h"
#include "support/qt_wait.h"
#include "support/temp_data_root.h"
#include "unit/media/inspector/inspector_fixture.h"

namespace qv::pages::inspector {
namespace {

namespace fs = std::filesystem;
namespace mt = media::inspector::test;

// Drives a click on Play through the inspector tab, the real download entry points and an external
// player process, then checks both ends of the path. The fixture seeds three indexed parts and one
// library film; the tab loads the film and hands the click to the entry points, which ask a lambda
// for a stream link and start the script as the player. The lambda records the message and channel
// it was asked for, and the script records its arguments. The link in the second record must carry
// the token from the first.
class InspectorPlayer : public mt::InspectorFixture
{
protected:
    // Gives every row the same channel and parent, so the parts differ only in message id, name
    // and size. Only the name goes through mt::q; the message id is put between quotes as it
    // stands.
    void index_file(const std::string& message, const std::string& name, int size)
    {
        index_sql("INSERT INTO files (message_id, channel_id, peso, file_name, parent_id, type, ext, status) "
                  "VALUES ('" +
                  message + "', '-1001', " + std::to_string(size) + ", " + mt::q(name) +
                  ", '0000000007', 'file', '', 'active')");
    }
};

std::string read_all(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(InspectorPlayer, PlayOnAMultiPartFilmStartsThePlayerWithTheGroupsLoopbackLink)
{
    index_file("21", "Ronin (1998).mkv.001", 400);
    index_file("22", "Ronin (1998).mkv.002", 400);
    index_file("23", "Ronin (1998).mkv.003", 120);
    const auto lib = library("Film");
    const auto ronin =
        item(lib, "movie", "Ronin", ", file_name, original_filename", ", 'Ronin (1998).mkv.002', ''");
    // The film points at message 22, the middle part, so a request for the whole group cannot come
    // from this one file's ids.
    sql("UPDATE media_items SET file_channel_id = '-1001', file_message_id = '22' WHERE id = " +
        std::to_string(ronin));

    const fs::path record = m_root / "player-args.txt";
    const fs::path script = m_root / "player.sh";
    {
        std::ofstream out(script);
        // Each argument goes on its own line of a .tmp file, which is then renamed, so the record
        // appears under its final name only once it is complete.
        out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".tmp'\nmv '" << record.string()
            << ".tmp' '" << record.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    const std::string player_path = script.string();
    qv::test::ScopedEnv player{"QUIVERLY_PLAYER", player_path.c_str()};

    const streaming::strm::LinkBases bases{"https://media.example.org", "http://127.0.0.1:8083"};
    std::vector<std::pair<std::string, std::string>> asked;
    qv::test::FakePrompter prompter;
    downloads::EntryPointServices services;
    services.prompter = &prompter;
    services.stream_link = [&](const std::string& message,
                               const std::string& channel) -> Result<std::string> {
        asked.emplace_back(message, channel);
        return streaming::strm::generate_link({message, channel, {}}, bases, true);
    };
    auto entry_points = std::make_shared<downloads::WindowDownloadEntryPoints>(std::move(services));

    InspectorTabServices tab_services;
    tab_services.repository = std::make_shared<media::inspector::InspectorRepository>(
        m_media, m_index, storage::index::IdentifierKeys::off());
    tab_services.downloads = entry_points;
    tab_services.prompter = &prompter;
    MediaLibraryHierarchyInspectorTab tab(std::move(tab_services));
    tab.resize(1100, 800);
    tab.show();
    ASSERT_TRUE(
        qv::test::wait_until([&] { return tab.catalog_cards().size() == 1 && !tab.has_busy_work(); }));
    tab.select_catalog_row(tab.catalog_cards().at(ronin)->row());
    tab.catalog_play_btn->click();

    ASSERT_TRUE(qv::test::wait_until([&] { return fs::exists(record); }));
    // Exactly one request is expected, and front() below needs it to exist.
    ASSERT_EQ(asked.size(), 1u);
    const auto& [message, channel] = asked.front();
    EXPECT_EQ(channel, "qvmulti");
    ASSERT_TRUE(message.starts_with("qvmulti:")) << message;
    const std::string token = message.substr(std::string("qvmulti:").size());
    const std::string args = read_all(record);
    // For a message "qvmulti:abc" the expected line ends in "/multi/abc". The trailing newline
    // proves that the argument stops right after the token.
    EXPECT_NE(args.find("http://127.0.0.1:8083/multi/" + token + "\n"), std::string::npos) << args;
    EXPECT_TRUE(prompter.boxes.empty()) << prompter.boxes.front();
    tab.close();
}

} // namespace
} // namespace qv::pages::inspector
