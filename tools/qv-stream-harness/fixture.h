#pragma once

// The harness's world: a simulated Telegram in <data root>/telegram-sim with a logged-in user and bots
// that administer channel "Film", files posted there and indexed in database.db, and the stream side built
// on the user's client.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace mtproto {
class Client;
class ClientFactory;

namespace sim {
class Server;
}
} // namespace mtproto

namespace qv {
class Loop;
} // namespace qv

namespace qv::streaming {
class StreamSide;
} // namespace qv::streaming

namespace qv::harness {

struct SimOptions
{
    std::int64_t rtt_ms = 0;  // per request and connection
    std::int64_t cap_kib = 0; // per connection, KiB/s; 0: unlimited
};

/// One file to post: the local file and the index folder ("/Film" by default).
struct PostRequest
{
    std::filesystem::path file;
    std::string folder = "/Film";
    int parts = 0; // above 0: cut into this many equal parts (the last takes the rest), posted as a group
};

/// What the simulator answered to upload.getFile so far: calls, bytes, and the distinct bytes among them
/// (their windows taken as one byte space: meant for a run with one posted file).
struct FileTraffic
{
    std::int64_t calls = 0;
    std::int64_t bytes = 0;
    std::int64_t distinct = 0;
};

/// The simulated Telegram of one data root, and what the harness built in it.
class Fixture final
{
    std::vector<std::string> m_links;

public:
    /// Opens (or creates) the store <data root>/telegram-sim with the given latency and bandwidth.
    [[nodiscard]] static Result<std::unique_ptr<Fixture>> open(const std::filesystem::path& data_root,
                                                               const SimOptions& options);
    ~Fixture();
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    /// A user with a signed-in session and `bots` bots, admins of a new channel "Film"; the tokens go to
    /// the settings' BOT_TOKENS (never to any output). Needs a data root without a store or an index.
    [[nodiscard]] Result<void> build(int bots);

    /// Checks each bot in "Film" as the settings' bot check does and stores its row in bot_access.db, so
    /// the stream pool counts the bots valid from the first range. After build.
    [[nodiscard]] Result<void> register_bots();

    /// Posts the file into "Film" and indexes it under its folder; the lines to print, in order
    /// ("folder <id> <path>" for each folder made, then "posted <message id> <channel id> <size> <path>").
    /// With `parts`, each part "<name>.001", ... is posted and indexed, and the group is one link.
    [[nodiscard]] Result<std::vector<std::string>> post(const PostRequest& request);

    /// The stream link path of every post, in order ("/<message id>?chid=<channel>", "/multi/<token>").
    [[nodiscard]] const std::vector<std::string>& link_targets() const { return m_links; }

    /// The simulator's clients, for the stream bots.
    [[nodiscard]] const std::shared_ptr<mtproto::ClientFactory>& client_factory() const { return m_factory; }

    /// The getFile traffic the simulator answered so far.
    [[nodiscard]] FileTraffic file_traffic() const;

    /// Hands the user's client and its loop to the stream side (its warm-up starts the bots).
    [[nodiscard]] Result<void> hand_over(const std::shared_ptr<streaming::StreamSide>& side);

    /// refresh_channel_cache over the fixture's channel after the warm-up; its message.
    [[nodiscard]] Result<std::string> refresh_cache(const std::shared_ptr<streaming::StreamSide>& side);

    /// The id of a folder this run made ("/Film/Extra"), or none.
    [[nodiscard]] std::optional<std::string> folder_id(const std::string& path) const;

    /// The channel the files are posted to ("-100<id>").
    [[nodiscard]] const std::string& channel() const { return m_channel; }

    /// The loop the user's client runs on (the account loop of the server).
    [[nodiscard]] std::shared_ptr<Loop> loop() const { return m_loop; }

private:
    Fixture(std::filesystem::path data_root, std::shared_ptr<mtproto::sim::Server> server);

    /// The folder of an index path (made when this run has not made it yet): (id, normalised path).
    [[nodiscard]] Result<std::pair<std::string, std::string>> folder_for(const std::string& path,
                                                                         std::vector<std::string>& lines);

    std::filesystem::path m_root;
    std::shared_ptr<mtproto::sim::Server> m_server;
    std::shared_ptr<mtproto::ClientFactory> m_factory;
    std::shared_ptr<Loop> m_loop;
    std::shared_ptr<mtproto::Client> m_user;
    std::string m_phone;
    std::string m_channel;                        // "-100<id>"
    std::vector<std::string> m_tokens;            // the bots', never printed
    std::map<std::string, std::string> m_folders; // path -> id, made in this run
};

} // namespace qv::harness
