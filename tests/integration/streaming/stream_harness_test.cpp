/*
 * Starts the streaming harness executable as a child process and checks it from the outside: over
 * HTTP, and through its standard output, log, databases and the files it leaves in a temporary
 * data root. The serving tests write their input files, spawn a Harness, read its output up to a
 * known line, and take from those lines the port, tokens and links for the requests that follow.
 * The child's pid is the state the helpers share: wait_exit clears it once the child is reaped,
 * and the destructor kills a child that is still running, so an assertion that leaves a test early
 * leaves no process behind. Checks on log content come after the child has exited, because its
 * last lines are written on the way out.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "streaming/tokens/stream_identity.h"
#include "support/http_test_client.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so the child
// inherits the test's environment.
extern char** environ;

namespace qv::streaming {
namespace {

using namespace std::chrono_literals;
using qv::test::http_get;

constexpr auto kGenerousWait = 60s; // sanitizer builds start slowly; a bound, not a measurement

/// The harness's arguments for a fixture world of `bots` bots on a free port, then `more`.
std::vector<std::string> fixture_world(int bots, std::vector<std::string> more)
{
    // Port 0 lets the kernel pick a free port, which the tests then read back from the "listening"
    // line. The port must be given here because an explicit `extra` replaces the Harness default
    // that would otherwise supply it.
    std::vector<std::string> words{"--port", "0", "--fixture", "--bots", std::to_string(bots)};
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

/// The harness as a child process: its standard output through a pipe, its log in a file.
class Harness
{
public:
    // Failure is not thrown: when the pipe or the spawn fails, pid stays or becomes -1, which is
    // why the serving tests assert pid > 0 before they use the object. `extra` follows the
    // executable and the data root on the command line.
    Harness(const std::filesystem::path& data_root,
            const std::filesystem::path& log_file,
            std::vector<std::string> extra = {"--port", "0"})
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        // Stored before the spawn, so the destructor closes the read end even when no child was
        // started.
        m_out = out[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries out these actions in the order they are added, before the executable
        // starts: standard output becomes the pipe, the inherited read end is closed, and standard
        // error goes to the log file.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // O_TRUNC empties an existing log, so a second harness that must not wipe the first one's
        // log needs a file name of its own.
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> words{QV_STREAM_HARNESS_EXE, "--data-root", data_root.string()};
        words.insert(words.end(), extra.begin(), extra.end());
        // The array holds pointers into the strings of `words`, so `words` must be complete by now
        // and must outlive the spawn call. The list ends with a null pointer, as exec-style
        // argument lists require.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // posix_spawn returns an error number instead of -1 and may leave pid unspecified on
        // failure, so pid is put back to the "no child" value by hand.
        if (::posix_spawn(&pid, words.front().c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        // The parent also gives up its copy of the write end. While it held that copy, reading the
        // pipe would never reach end of file after the child's exit, and first_line would wait out
        // its whole bound.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
    }

    ~Harness()
    {
        // SIGKILL cannot be ignored, so the blocking waitpid that follows returns and no zombie is
        // left. After wait_exit has reaped the child, pid is -1 and this is skipped; the number
        // could by then belong to another process.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    /// The next line of standard output, waiting at most the generous bound.
    std::string first_line()
    {
        // Reads one byte at a time so that nothing past the newline is consumed and the next call
        // starts exactly at the next line. The newline is dropped. At end of file or at the
        // deadline the result is whatever had arrived, possibly an empty string.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{m_out, POLLIN, 0};
            // A short poll keeps the deadline effective while the child is silent; a timeout or an
            // interrupted call just goes round again. Once the child has closed its end, poll
            // reports the descriptor as ready and the read below returns 0, which ends the line.
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char c = 0;
            if (::read(m_out, &c, 1) != 1 || c == '\n')
                return line;
            line += c;
        }
        return line;
    }

    /// The lines of standard output up to the first that begins with `prefix` (included), or up to the end.
    std::vector<std::string> lines_until(const std::string& prefix)
    {
        // An empty string from first_line stands for the end, so a blank line in the output would
        // stop the loop too. The time bound applies afresh to each line, not to the whole list. If
        // the prefix never shows up, the last element is some other line, so callers check what
        // they got.
        std::vector<std::string> lines;
        for (std::string line = first_line(); !line.empty(); line = first_line()) {
            lines.push_back(line);
            if (line.rfind(prefix, 0) == 0)
                break;
        }
        return lines;
    }

    /// The exit status once it ended within the bound.
    std::optional<int> wait_exit()
    {
        const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child still runs, which leaves the deadline
            // in charge. On success pid is cleared so that the destructor does not signal a
            // process already reaped.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // This is the raw wait status, to be read with WIFEXITED and WEXITSTATUS: an exit
                // code of 2 is not the number 2 here.
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // Positive while there is a child still to be reaped, otherwise -1.
    pid_t pid = -1;

private:
    int m_out = -1;
};

/// SIGTERM, then the harness's own clean exit.
::testing::AssertionResult stops_cleanly(Harness& harness)
{
    // Needs a running child: with pid -1, kill would address every process the user may signal.
    // The callers have asserted pid > 0 beforehand.
    if (::kill(harness.pid, SIGTERM) != 0)
        return ::testing::AssertionFailure() << "SIGTERM not sent";
    const auto status = harness.wait_exit();
    if (!status)
        return ::testing::AssertionFailure() << "the harness did not end";
    // Death by the signal itself fails WIFEXITED, so the harness has to handle SIGTERM and return
    // 0 on its own.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return ::testing::AssertionFailure() << "wait status " << *status;
    return ::testing::AssertionSuccess();
}

/// The local addresses (hex, as /proc/net lists them) of the sockets listening on `port`.
std::vector<std::string> listening_addresses(std::uint16_t port)
{
    std::vector<std::string> found;
    char wanted[8];
    // The kernel tables print ports as four upper-case hex digits, so 8083 is looked up as "1F93".
    std::snprintf(wanted, sizeof wanted, "%04X", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line of each table holds the column titles and is skipped.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            // State 0A is a listening socket; without that test, connections accepted on the same
            // port would be counted as well. The last colon separates address and port, so
            // "0100007F:1F93" yields "0100007F".
            if (state == "0A" && colon != std::string::npos && local.substr(colon + 1) == wanted)
                found.push_back(local.substr(0, colon));
        }
    }
    return found;
}

/// What the harness logged, for failure messages.
std::string harness_log(const qv::test::TempDataRoot& root)
{
    return qv::test::read_text_file(root / "harness.log");
}

TEST(StreamHarness, ServesTheFrameOnLoopbackAndStopsInOrderOnSigterm)
{
    qv::test::TempDataRoot root;
    // The configured port 8083 is not the one used here: the default arguments pass --port 0, and
    // the real port is taken from the first output line.
    qv::test::write_text_file(root / "config.json", R"({"SERVER_BIND_ADDRESS": "", "SERVER_PORT": 8083})");
    Harness harness(root.path(), root / "harness.log");
    ASSERT_GT(harness.pid, 0);
    const std::string line = harness.first_line();
    const std::string prefix = "listening http://127.0.0.1:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    // A blank bind address means loopback only.
    EXPECT_EQ(listening_addresses(port), std::vector<std::string>{"0100007F"});

    const auto health = http_get(port, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    EXPECT_EQ(health.header("content-type"), "text/plain");
    const auto root_reply = nlohmann::json::parse(http_get(port, "/").body);
    EXPECT_EQ(root_reply.at("server_status"), "running");
    EXPECT_TRUE(root_reply.at("time").is_number());
    const auto favicon = http_get(port, "/favicon.ico");
    EXPECT_EQ(favicon.status, 400);
    EXPECT_EQ(favicon.body, "Channel ID (chid) non fornito");

    // The request line is a little over 100 KiB and must be answered with 431. The health request
    // after it shows that the rejection cost only that connection and not the server.
    const std::string long_line = "GET /" + std::string(100 * 1024, 'x') + " HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(qv::test::http_exchange(port, long_line).status, 431);
    EXPECT_EQ(http_get(port, "/healthz").body, "ok\n");
    // Only the headers are sent, with no body behind the declared 30000001 bytes, so the 413 has
    // to be decided from Content-Length alone.
    const std::string big_body = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 30000001\r\n\r\n";
    EXPECT_EQ(qv::test::http_exchange(port, big_body).status, 413);
    EXPECT_EQ(http_get(port, "/healthz").body, "ok\n");

    EXPECT_TRUE(stops_cleanly(harness));
    // The process has exited by now, so the log is complete. Its last non-empty line must be the
    // stop message, which means that nothing is logged after it.
    std::istringstream log(qv::test::read_text_file(root / "harness.log"));
    std::string last;
    for (std::string entry; std::getline(log, entry);) {
        if (!entry.empty())
            last = entry;
    }
    EXPECT_NE(last.find("Server stopped"), std::string::npos) << last;
    EXPECT_FALSE(qv::test::can_connect(port));
}

/// The first column of every row of a query, as text.
std::vector<std::string> column(const std::filesystem::path& db, const std::string& sql)
{
    // Opened read-only because the harness may still be running and own the database.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(conn, sql);
    std::vector<std::string> out;
    while (query.executeStep())
        out.push_back(query.getColumn(0).getString());
    return out;
}

TEST(StreamHarness, FixtureProbesEveryBotAndKeepsItsSecretsPrivate)
{
    qv::test::TempDataRoot root;
    qv::test::write_text_file(root / "film.mkv", std::string(3000, 'f'));
    Harness harness(root.path(),
                    root / "harness.log",
                    fixture_world(3, {"--refresh-cache", "--post", (root / "film.mkv").string()}));
    ASSERT_GT(harness.pid, 0);
    const auto lines = harness.lines_until("listening ");
    // The four lines are folder, posted, cache summary and listening, in that order; the last is
    // included because lines_until keeps the line that matched.
    ASSERT_EQ(lines.size(), 4u) << harness_log(root);
    EXPECT_EQ(lines[0].rfind("folder ", 0), 0u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - 6), " /Film");
    // The posted line carries message number, channel, size and path: the 3000 is the length of
    // film.mkv written above.
    EXPECT_EQ(lines[1], "posted 2 -1002000000001 3000 /Film/film.mkv");
    ASSERT_EQ(lines[2].rfind("Cache bot streaming aggiornata: 3/3 accessi validi, 1 canali, 3 bot, ", 0), 0u)
        << lines[2] << "\n"
        << harness_log(root);

    // Session files hold auth keys: owner-only, in an owner-only folder.
    const auto sessions = root / "plugin" / "server" / "stream_bots";

    // The braces are an empty initializer, so this defines a zeroed variable named folder and not
    // a new struct type. The `struct` keyword is needed because `stat` is also the name of a
    // function.
    struct stat folder
    {
    };

    ASSERT_EQ(::stat(sessions.c_str(), &folder), 0);
    // The mask drops the file type bits of st_mode and leaves the nine permission bits.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    int session_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
        struct stat file
        {
        };

        ASSERT_EQ(::stat(entry.path().c_str(), &file), 0);
        // The mode is checked for every entry in the folder, whatever its name; only the files
        // named stream_bot_*.session are counted towards the three bots.
        EXPECT_EQ(file.st_mode & 0777, 0600u) << entry.path();
        if (entry.path().extension() == ".session" &&
            entry.path().filename().string().rfind("stream_bot_", 0) == 0)
            ++session_files;
    }
    EXPECT_EQ(session_files, 3);
    EXPECT_EQ(column(root / "bot_access.db", "SELECT source FROM bot_channel_access WHERE can_read = 1"),
              std::vector<std::string>(3, "stream_probe"));
    EXPECT_EQ(
        column(root / "quiverly_media.db", "SELECT source FROM stream_bot_channel_cache WHERE can_read = 1"),
        std::vector<std::string>(3, "stream_probe"));

    EXPECT_TRUE(stops_cleanly(harness));
    // Gathers the output lines read so far and the finished log, the two places where a token
    // could have been printed. Stopping the harness first makes sure the log's last lines are
    // searched too.
    std::string output;
    for (const auto& line : lines)
        output += line + "\n";
    output += qv::test::read_text_file(root / "harness.log");
    const auto config = nlohmann::json::parse(qv::test::read_text_file(root / "config.json"));
    ASSERT_EQ(config.at("BOT_TOKENS").size(), 3u);
    for (const auto& token : config.at("BOT_TOKENS")) {
        const auto text = token.get<std::string>();
        EXPECT_EQ(output.find(text), std::string::npos);
        // A bot token has the form "id:secret". Searching for the part after the colon also
        // catches a log line that prints the secret without the id.
        EXPECT_EQ(output.find(text.substr(text.find(':') + 1)), std::string::npos); // nor its secret half
    }

    // A second fixture would mix two worlds in one data root: refused before anything is written.
    Harness again(root.path(), root / "again.log", {"--fixture"});
    const auto refused = again.wait_exit();
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(WIFEXITED(*refused) && WEXITSTATUS(*refused) == 2);
}

/// The port of a "listening http://host:port" line.
std::uint16_t port_of(const std::string& listening)
{
    return static_cast<std::uint16_t>(std::stoi(listening.substr(listening.rfind(':') + 1)));
}

/// The value of a query parameter in a link.
std::string parameter(const std::string& link, const std::string& name)
{
    // The value comes back as it stands in the link, without decoding, so the tests can put it
    // straight into another request. A missing parameter gives an empty string.
    const auto at = link.find(name + "=");
    if (at == std::string::npos)
        return {};
    const auto from = at + name.size() + 1;
    // For the last parameter find returns npos, and the huge count that results is cut by substr
    // to the end of the link.
    return link.substr(from, link.find('&', from) - from);
}

TEST(StreamHarness, FixtureHandsOutTokensCatalogueLinksAndStrmTrees)
{
    qv::test::TempDataRoot root;
    // Both files share the name alpha.mkv, so only the folder can tell them apart. The folders
    // Film_2020 and FilmX2020 differ in one character, an underscore in the first, which SQL LIKE
    // treats as a wildcard for any single character.
    qv::test::write_text_file(root / "a" / "alpha.mkv", std::string(3000, 'a'));
    qv::test::write_text_file(root / "b" / "alpha.mkv", std::string(2000, 'b'));
    const auto dest = root / "strm";
    // Three files already in the destination before the sync: a link to localhost:8083, the same
    // server address the new links get, a link to another host, and a file that is no link at all.
    // Only the first may be removed.
    qv::test::write_text_file(dest / "Film" / "Old" / "stale.strm",
                              "http://localhost:8083/999?chid=-100200\n");
    qv::test::write_text_file(dest / "Film" / "foreign.strm", "http://jellyfin.lan:8096/x\n");
    qv::test::write_text_file(dest / "Film" / "notes.txt", "mie note");
    Harness harness(root.path(),
                    root / "harness.log",
                    fixture_world(1,
                                  {"--stream-token",
                                   "42",
                                   "--post",
                                   (root / "a" / "alpha.mkv").string() + "=/Film/Film_2020",
                                   "--post",
                                   (root / "b" / "alpha.mkv").string() + "=/Film/FilmX2020/Extra",
                                   "--catalog-link",
                                   "/Film/Film_2020",
                                   "--catalog-link",
                                   "/Film/FilmX2020",
                                   "--strm-sync",
                                   "/Film=" + dest.string()}));
    ASSERT_GT(harness.pid, 0);
    // The strm line is the last one needed, so the token, catalog and listening lines have been
    // collected when it arrives. The loop sorts them by prefix and does not depend on their order.
    const auto lines = harness.lines_until("strm ");
    std::vector<std::string> tokens, catalogs;
    std::string listening, strm;
    for (const auto& line : lines) {
        if (line.rfind("token ", 0) == 0)
            tokens.push_back(line);
        else if (line.rfind("catalog ", 0) == 0)
            catalogs.push_back(line);
        else if (line.rfind("listening ", 0) == 0)
            listening = line;
        else if (line.rfind("strm ", 0) == 0)
            strm = line.substr(5);
    }
    ASSERT_EQ(tokens.size(), 2u) << harness_log(root);
    ASSERT_EQ(catalogs.size(), 2u) << harness_log(root);
    ASSERT_FALSE(strm.empty()) << harness_log(root);
    const auto port = port_of(listening);

    // "token <message> <channel> <token>", verifying for that file only, with the key of the data root.
    {
        // The test process verifies the token itself, so it is pointed at the key file the harness
        // made in this data root. The cached key is dropped before use, or an earlier one could be
        // applied, and again at the end, so that later tests do not verify with this one.
        qv::test::ScopedEnv key("QUIVERLY_STREAM_IDENTITY_KEY_FILE",
                                (root / "plugin" / "server" / "stream_identity.key").c_str());
        tokens::reset_signing_key_cache();
        std::istringstream words(tokens.front());
        std::string word, message, channel, token;
        words >> word >> message >> channel >> token;
        EXPECT_EQ(message + " " + channel, "2 -1002000000001");
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The identity names channel and message, with the channel lacking its -100 prefix:
        // -1002000000001 and message 2 become "s:2000000001:2". The same token must fail for
        // message 3, the second posted file.
        const auto verified = tokens::verify_stream_identity(token, "s:2000000001:2", now);
        ASSERT_TRUE(verified.ok()) << verified.error().message;
        EXPECT_EQ(verified->user_id, 42);
        EXPECT_FALSE(tokens::verify_stream_identity(token, "s:2000000001:3", now).ok());
        tokens::reset_signing_key_cache();
    }

    const auto own = catalogs[0].substr(catalogs[0].rfind(' ') + 1);
    const auto sibling = catalogs[1].substr(catalogs[1].rfind(' ') + 1);
    EXPECT_EQ(own.rfind("http://127.0.0.1:" + std::to_string(port) + "/catalog?folder=", 0), 0u) << own;
    const auto missing = http_get(port, "/catalog");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Cartella mancante");
    const auto page = http_get(port, own.substr(own.find("/catalog")));
    EXPECT_EQ(page.status, 200);
    // Combines the sibling's folder with the token of the first link. Both values are genuine, so
    // the 403 shows that the token is bound to its own folder.
    const auto refused = http_get(
        port, "/api/catalog/folder?folder=" + parameter(sibling, "folder") + "&t=" + parameter(own, "t"));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "Cartella fuori dal catalogo autorizzato");
    const auto found = http_get(
        port, "/api/catalog/search?q=alpha&folder=" + parameter(own, "folder") + "&t=" + parameter(own, "t"));
    ASSERT_EQ(found.status, 200) << found.body;
    const auto items = nlohmann::json::parse(found.body).at("items");
    // Both posted files match "alpha", so a single hit shows that the search stays inside
    // Film_2020 and does not let the underscore match the X of FilmX2020.
    ASSERT_EQ(items.size(), 1u) << found.body;
    EXPECT_EQ(items[0].at("path"), "/Film/Film_2020");
    EXPECT_EQ(items[0].at("id"), "2:-1002000000001");

    // The STRM tree: exact links, this server's stale file gone, the foreign one and the notes kept.
    const auto result = nlohmann::json::parse(strm);
    // One link file for each of the two posts. The links carry messages 2 and 3, in the order of
    // the --post arguments, and port 8083 instead of the port the harness is listening on.
    EXPECT_EQ(result.at("created"), 2);
    EXPECT_EQ(result.at("deleted_stale"), 1);
    EXPECT_EQ(qv::test::read_text_file(dest / "Film" / "Film_2020" / "alpha.strm"),
              "http://localhost:8083/2?chid=-1002000000001\n");
    EXPECT_EQ(qv::test::read_text_file(dest / "Film" / "FilmX2020" / "Extra" / "alpha.strm"),
              "http://localhost:8083/3?chid=-1002000000001\n");
    // The folder Old held nothing but the stale link, and it has to go along with it.
    EXPECT_FALSE(std::filesystem::exists(dest / "Film" / "Old"));
    EXPECT_TRUE(std::filesystem::exists(dest / "Film" / "foreign.strm"));
    EXPECT_EQ(qv::test::read_text_file(dest / "Film" / "notes.txt"), "mie note");

    EXPECT_TRUE(stops_cleanly(harness));
}

TEST(StreamHarness, FixtureCataloguePagesAFolderOfEightyOneFiles)
{
    qv::test::TempDataRoot root;
    auto extra = fixture_world(1, {"--catalog-link", "/Serie/Big"});
    for (int i = 0; i < 81; ++i) {
        // Numbering from 100 keeps all names at three digits, so sorting by text gives the numeric
        // order: ep100 comes first and ep180, for i = 80, comes last.
        const auto file = root / "in" / ("ep" + std::to_string(100 + i) + ".mkv");
        qv::test::write_text_file(file, "episode " + std::to_string(i));
        extra.insert(extra.end(), {"--post", file.string() + "=/Serie/Big"});
    }
    Harness harness(root.path(), root / "harness.log", extra);
    ASSERT_GT(harness.pid, 0);
    const auto lines = harness.lines_until("catalog ");
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back().rfind("catalog /Serie/Big ", 0), 0u)
        << qv::test::read_text_file(root / "harness.log");
    std::string listening;
    for (const auto& line : lines) {
        if (line.rfind("listening ", 0) == 0)
            listening = line;
    }
    ASSERT_FALSE(listening.empty());
    const auto port = port_of(listening);
    const auto link = lines.back().substr(lines.back().rfind(' ') + 1);
    // With a limit of 80, the 81 files make one full page and a second page of exactly one item.
    const auto base = "/api/catalog/folder?folder=" + parameter(link, "folder") +
                      "&t=" + parameter(link, "t") + "&limit=80";

    const auto first = http_get(port, base);
    ASSERT_EQ(first.status, 200) << first.body;
    const auto page = nlohmann::json::parse(first.body);
    ASSERT_EQ(page.at("items").size(), 80u);
    EXPECT_EQ(page.at("items")[0].at("name"), "ep100.mkv");
    const auto cursor = page.at("next_cursor").get<std::string>();
    ASSERT_FALSE(cursor.empty());
    // The cursor goes back unchanged, with the same folder, token and limit. The second page must
    // hold only ep180, neither repeating nor skipping a file, and its empty cursor marks the end.
    const auto second = http_get(port, base + "&cursor=" + cursor);
    ASSERT_EQ(second.status, 200) << second.body;
    const auto rest = nlohmann::json::parse(second.body);
    ASSERT_EQ(rest.at("items").size(), 1u);
    EXPECT_EQ(rest.at("items")[0].at("name"), "ep180.mkv");
    EXPECT_EQ(rest.at("next_cursor"), "");
}

/// The JSON lines of the statistics log once `done` holds for them, or whatever is there after the bound.
std::vector<nlohmann::json>
stats_lines_once(const std::filesystem::path& file,
                 const std::function<bool(const std::vector<nlohmann::json>&)>& done)
{
    std::vector<nlohmann::json> lines;
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is read again from the start on each round, so `done` judges the whole log and
        // not just what was added. A log that does not exist yet counts as empty.
        lines.clear();
        std::istringstream text(std::filesystem::exists(file) ? qv::test::read_text_file(file) : "");
        for (std::string line; std::getline(text, line);)
            lines.push_back(nlohmann::json::parse(line));
        if (done(lines))
            break;
        std::this_thread::sleep_for(50ms);
    }
    return lines;
}

std::string range_request(const std::string& method, const std::string& target)
{
    // Bytes 0 to 99999 are 100000 bytes, fewer than either posted file has, so a correct reply is
    // a 206 of exactly that length. The fixed agent string matters as well: it helps make two
    // anonymous plays count as one viewer.
    return method + " " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-99999\r\n"
           "User-Agent: Harness Player\r\nConnection: close\r\n\r\n";
}

TEST(StreamHarness, PlaybacksFeedTheStatisticsLogOncePerViewer)
{
    qv::test::TempDataRoot root;
    // One file under the whole-download threshold, one above it: both byte paths of a single link.
    qv::test::write_text_file(root / "small.mkv", std::string(300000, 's'));
    qv::test::write_text_file(root / "large.mkv", std::string(2 * 1024 * 1024, 'l'));
    const auto stats_log = root / "stats.jsonl";
    Harness harness(root.path(),
                    root / "harness.log",
                    fixture_world(1,
                                  {"--stats-log",
                                   stats_log.string(),
                                   "--stream-token",
                                   "42",
                                   "--post",
                                   (root / "small.mkv").string(),
                                   "--post",
                                   (root / "large.mkv").string()}));
    ASSERT_GT(harness.pid, 0);
    const auto output = harness.lines_until("listening ");
    // Tokens come in the order of the posts: tokens[0] belongs to small.mkv, message 2, and
    // tokens[1] to large.mkv, message 3.
    std::vector<std::string> tokens;
    for (const auto& line : output) {
        if (line.rfind("token ", 0) == 0)
            tokens.push_back(line.substr(line.rfind(' ') + 1));
    }
    ASSERT_EQ(tokens.size(), 2u) << harness_log(root);
    ASSERT_EQ(output.back().rfind("listening http://127.0.0.1:", 0), 0u) << harness_log(root);
    const auto port = port_of(output.back());
    const std::string small = "/2?chid=-1002000000001";
    const std::string large = "/3?chid=-1002000000001";

    // Neither a HEAD nor a probe is a playback, even with a valid token.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"HEAD", large + "&st=" + tokens[1]},
                                                          {"HEAD", small},
                                                          {"GET", large + "&st=" + tokens[1] + "&qv_probe=1"},
                                                          {"GET", small + "&qv_probe=1"}}) {
        SCOPED_TRACE(method + " " + target);
        const auto reply = qv::test::http_exchange(port, range_request(method, target), method == "HEAD");
        // The probes are answered like real range requests; the difference shows only in the
        // statistics, where the exact count of four events further down leaves no room for them.
        EXPECT_EQ(reply.status, 206) << harness_log(root);
    }
    // A token names its own file's viewer only: on the other file it is an anonymous play. The signed
    // replay right after counts a stream but finds the watch claim taken.
    for (const auto& target :
         {small, small + "&st=" + tokens[1], large + "&st=" + tokens[1], large + "&st=" + tokens[1]}) {
        SCOPED_TRACE(target);
        const auto reply = qv::test::http_exchange(port, range_request("GET", target));
        EXPECT_EQ(reply.status, 206) << harness_log(root);
        EXPECT_EQ(reply.body.size(), 100000u);
    }

    const auto count = [](const std::vector<nlohmann::json>& lines, const std::string& call) {
        return std::count_if(lines.begin(), lines.end(), [&call](const nlohmann::json& line) {
            return line.at("call") == call;
        });
    };
    // Events reach the log some time after the replies, hence the wait. The condition uses "at
    // least" so that surplus entries end the wait too; the exact counts are asserted afterwards.
    const auto logged = stats_lines_once(stats_log, [&count](const std::vector<nlohmann::json>& lines) {
        return count(lines, "record_stream_event") >= 4 && count(lines, "record_watch_descriptor") >= 1;
    });
    std::vector<std::int64_t> viewers;
    for (const auto& line : logged) {
        if (line.at("call") == "record_stream_event")
            viewers.push_back(line.at("user_id").get<std::int64_t>());
    }
    ASSERT_EQ(viewers.size(), 4u) << harness_log(root);
    // Sorting makes the check independent of the order in which events were written and puts the
    // negative anonymous ids first: the four plays become two equal negative values followed by 42
    // and 42.
    std::sort(viewers.begin(), viewers.end());
    // The two anonymous plays come from one address and agent: one viewer, negative.
    EXPECT_LT(viewers[0], 0);
    EXPECT_EQ(viewers[0], viewers[1]);
    EXPECT_EQ(viewers[2], 42);
    EXPECT_EQ(viewers[3], 42);
    ASSERT_EQ(count(logged, "record_watch_descriptor"), 1);
    const auto watch = *std::find_if(logged.begin(), logged.end(), [](const nlohmann::json& line) {
        return line.at("call") == "record_watch_descriptor";
    });
    EXPECT_EQ(watch.at("user_id"), 42);
    EXPECT_EQ(watch.at("descriptor").at("message_id"), "3");
    EXPECT_EQ(watch.at("descriptor").at("file_name"), "large.mkv");

    // Closing drains the writes: the process ends cleanly with the log intact.
    EXPECT_TRUE(stops_cleanly(harness));
    // The predicate accepts at once, so the file is read a single time after the exit. An equal
    // line count means that closing lost nothing and that no late event, such as one for a probe,
    // was added.
    EXPECT_EQ(stats_lines_once(stats_log, [](const auto&) { return true; }).size(), logged.size());
}

TEST(StreamHarness, RegisteredBotsAreValidFromTheFirstRange)
{
    qv::test::TempDataRoot root;
    const std::string film(3 * 1024 * 1024, 'r');
    qv::test::write_text_file(root / "film.mkv", film);
    Harness harness(root.path(),
                    root / "harness.log",
                    fixture_world(2, {"--register-bots", "--post", (root / "film.mkv").string()}));
    ASSERT_GT(harness.pid, 0);
    const auto output = harness.lines_until("listening ");
    ASSERT_EQ(output.back().rfind("listening http://127.0.0.1:", 0), 0u) << harness_log(root);
    // The rows the settings' bot check writes for two admins, before any range or probe.
    EXPECT_EQ(
        column(root / "bot_access.db",
               "SELECT status || ' ' || role || ' ' || can_read FROM bot_channel_access ORDER BY bot_label"),
        std::vector<std::string>(2, "messaggi ok admin 1"));

    // The range is inclusive, so 2097151 - 1048576 + 1 = 1048576 bytes: the middle one of the
    // film's three MiB.
    const auto reply = qv::test::http_exchange(port_of(output.back()),
                                               "GET /2?chid=-1002000000001 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "Range: bytes=1048576-2097151\r\nConnection: close\r\n\r\n",
                                               false);
    EXPECT_EQ(reply.status, 206);
    EXPECT_TRUE(reply.body == film.substr(1048576, 1048576));
    // Read once the process has ended: the log writer gathers lines for a moment before it writes them,
    // and the exit drains what is left.
    EXPECT_TRUE(stops_cleanly(harness));
    const auto log = harness_log(root);
    // Two log checks belong together: the multi-bot start message must be there, and the message
    // about a missing valid bot cache must not.
    EXPECT_NE(log.find("Avvio raw_getfile multi-bot fisso: bots=@harness"), std::string::npos) << log;
    EXPECT_EQ(log.find("senza cache bot valida"), std::string::npos) << log;
}

TEST(StreamHarness, FixtureOptionsWithoutTheFixtureAreUsageErrors)
{
    qv::test::TempDataRoot root;
    // The first ten lists leave out --fixture. The last two include it, so there it is the value
    // that is refused: a bot limit of 0, and a post argument whose folder has no leading slash.
    for (const auto& extra : std::vector<std::vector<std::string>>{{"--refresh-cache"},
                                                                   {"--bots", "2"},
                                                                   {"--post", "x"},
                                                                   {"--rtt-ms", "5"},
                                                                   {"--stream-token", "42"},
                                                                   {"--catalog-link", "/Film"},
                                                                   {"--strm-sync", "/Film=out"},
                                                                   {"--max-stream-bots", "8"},
                                                                   {"--traffic-report"},
                                                                   {"--register-bots"},
                                                                   {"--fixture", "--max-stream-bots", "0"},
                                                                   {"--fixture", "--post", "x=Film"}}) {
        SCOPED_TRACE(extra.front());
        Harness harness(root.path(), root / "usage.log", extra);
        const auto status = harness.wait_exit();
        ASSERT_TRUE(status.has_value());
        // Exit code 2 is required, and not merely a failure, so a crash or another error does not
        // pass for a usage error.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    }
    // All twelve runs share one data root, so this single check at the end covers them all: none
    // may have created the folder before giving up.
    EXPECT_FALSE(std::filesystem::exists(root / "telegram-sim"));
}

} // namespace
} // namespace qv::streaming
