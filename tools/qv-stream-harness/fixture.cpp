/*
 * Builds a simulated Telegram with a signed-in user, a channel and bots, publishes files in it and
 * connects it to the stream side. Fixture::open creates the server, and build must succeed before
 * the rest, because it sets the user client, channel and tokens that the other methods read. Files
 * posted later are also written to the index, and their folders and links are remembered in the
 * object. Client work runs on the fixture's own loop, while the calling thread waits for each
 * result with a time limit.
 */
#include "qv-stream-harness/fixture.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto/digest.h"
#include "base/loop.h"
#include "identities/bot_access.h"
#include "identities/bot_channel_access.h"
#include "identities/bot_tokens.h"
#include "mtproto/client.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/default_factory.h"
#include "mtproto/sim/server.h"
#include "storage/bot_access/bot_access_db.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/file_rows.h"
#include "storage/index/index_db.h"
#include "storage/index/index_names.h"
#include "storage/index/index_rows.h"
#include "storage/settings/settings_store.h"
#include "streaming/stream_side.h"
#include "streaming/streamer/stream_bot_pool.h"

namespace qv::harness {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The harness's own application on the simulator, and its user.
constexpr int kApiId = 24680;
constexpr const char* kApiHash = "0123456789abcdef0123456789abcdef";
constexpr const char* kPhone = "+390000000099";
// The limit for each single step of the sign-in and of the bot checks, not for the whole set-up.
constexpr auto kSetUpBound = std::chrono::milliseconds(60000);

// Shared by the user's client and the clients that check the bots. The id and hash must be the
// pair that build registers with add_app.
mtproto::ClientOptions client_options()
{
    mtproto::ClientOptions options;
    options.api_id = kApiId;
    options.api_hash = kApiHash;
    options.device.device_model = "Quiverly Desktop";
    options.device.app_version = "Quiverly Desktop harness";
    options.label = "harness";
    return options;
}

/// "/Film/Extra" into its names; refuses empty names and dot segments.
Result<std::vector<std::string>> folder_names(const std::string& path)
{
    std::vector<std::string> names;
    std::string current;
    // The added slash closes the last name through the same branch as the others. Empty names are
    // dropped, so "//Film/" gives just "Film" and "/" gives an empty list.
    for (const char c : path + "/") {
        if (c != '/') {
            current += c;
            continue;
        }
        // Only a whole name of one or two dots is refused; ".extra" passes.
        if (current == "." || current == "..")
            return Error(ErrorCode::invalid_argument, "cartella non valida: " + path);
        if (!current.empty())
            names.push_back(current);
        current.clear();
    }
    return names;
}

} // namespace

Result<std::unique_ptr<Fixture>> Fixture::open(const fs::path& data_root, const SimOptions& options)
{
    QV_TRY(auto store, mtproto::sim::Store::open(mtproto::simulator_store_dir(data_root), true));
    mtproto::sim::ServerOptions server_options;
    server_options.latency.per_call = std::chrono::milliseconds(options.rtt_ms);
    // KiB become bytes: a cap of 512 gives 524288 bytes per second.
    server_options.latency.bytes_per_second = static_cast<double>(options.cap_kib) * 1024.0;
    auto server = std::make_shared<mtproto::sim::Server>(std::move(store), server_options);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Fixture>(new Fixture(data_root, std::move(server)));
}

// The factory comes from m_server, not from the parameter, which has been moved from by then. This
// relies on m_server being declared before m_factory in the class.
Fixture::Fixture(fs::path data_root, std::shared_ptr<mtproto::sim::Server> server)
    : m_root(std::move(data_root))
    , m_server(std::move(server))
    , m_factory(m_server->factory())
    , m_loop(std::make_shared<Loop>("harness-account"))
{
    // Started here so that the later methods can submit work and wait for it.
    m_loop->start();
}

// The loop stops before this reference to the client is dropped. After hand_over the stream side
// was given the same client and loop, so this may not be the last reference.
Fixture::~Fixture()
{
    m_loop->stop();
    m_user.reset();
}

// The steps depend on each other: the user must exist before the channel and the bots that are
// created under its phone, and the channel before the bots become its admins. An error returns at
// once and leaves the earlier steps in place.
Result<void> Fixture::build(int bots)
{
    auto& admin = m_server->admin();
    QV_TRY_VOID(admin.add_app(kApiId, kApiHash, "qv-stream-harness"));
    mtproto::sim::UserSpec user;
    user.phone = kPhone;
    user.first_name = "Harness";
    QV_TRY_VOID(admin.add_user(user));
    m_phone = kPhone;
    QV_TRY(const auto bare, admin.add_channel({kPhone, "Film", "", false}));
    // The channel is kept in its marked form as text, because posts, index rows and links all use
    // that form.
    m_channel = std::to_string(mtproto::marked_channel(bare));
    std::vector<std::string> tokens;
    for (int i = 1; i <= bots; ++i) {
        const std::string username = "harness" + std::to_string(i) + "_bot";
        QV_TRY(const auto made,
               admin.add_bot({kPhone, username, "Harness " + std::to_string(i), std::nullopt}));
        // register_bots later checks the bots' access to this channel, so each is made an admin
        // here.
        QV_TRY_VOID(admin.set_admin(m_channel, "@" + username, mtproto::AdminRights::all()));
        tokens.push_back(made.token);
    }
    // Copies the tokens into the JSON; the vector itself is still needed for m_tokens below.
    if (!storage::settings::save_config(nlohmann::json{{"BOT_TOKENS", tokens}}))
        return Error(ErrorCode::io, "impostazioni non salvate (BOT_TOKENS)");

    m_user = m_factory->user_client(m_loop->executor(), "", client_options());
    auto user_client = m_user;
    QV_TRY_VOID(m_loop->submit(user_client->connect(), kSetUpBound));
    // Signing in takes two pieces: the hash returned with the code request and the code itself,
    // which is read from the simulator's admin side instead of from a message.
    QV_TRY(const auto sent, m_loop->submit(user_client->send_code(kPhone), kSetUpBound));
    QV_TRY(const auto code, admin.last_code(kPhone));
    QV_TRY_VOID(m_loop->submit(user_client->sign_in(kPhone, code.code, sent.phone_code_hash), kSetUpBound));
    // Set only after the sign-in has succeeded.
    m_tokens = std::move(tokens);
    // The tables must exist before post, which inserts folder and file rows.
    return storage::index::create_tables();
}

Result<void> Fixture::register_bots()
{
    // What the settings' bot check stores for bots it found administering the channel: without these rows
    // the stream pool knows nothing of the bots, and a player reads through the account alone until the
    // background probe.
    const identities::ChannelRecord film{m_channel, "Film", "Film", ""};
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& token : m_tokens) {
        // Each bot gets a client of its own, used for this check and then disconnected.
        identities::BotRuntime runtime;
        runtime.token = token;
        runtime.token_id = identities::token_id(token);
        runtime.sig = identities::token_sig(token);
        runtime.client = m_factory->user_client(m_loop->executor(), "", client_options());
        // The lambda keeps an early return of QV_TRY inside itself, so the disconnect below runs
        // even when the bot fails to start. The result of the disconnect is ignored on purpose, as
        // the row is already decided.
        auto row = [&]() -> Result<nlohmann::json> {
            QV_TRY(const auto me, m_loop->submit(runtime.client->start_bot(token), kSetUpBound));
            runtime.username = me.username;
            return m_loop->submit(identities::detect_bot_channel_permissions(runtime, film, m_user.get()),
                                  kSetUpBound);
        }();
        (void)m_loop->submit(runtime.client->disconnect(), kSetUpBound);
        // Keeps the original error code and only adds to the message which step failed.
        if (!row.ok())
            return Error(row.error().code, "controllo bot: " + row.error().message);
        rows.push_back(std::move(row).value());
    }
    QV_TRY(const auto saved,
           identities::save_channel_access_rows(storage::bot_access::BotAccessDb(), rows, {}));
    // Saving is not enough: each bot must also count as active. With three tokens and two active
    // rows the whole call fails.
    if (saved.active != static_cast<int>(m_tokens.size()))
        return Error(ErrorCode::invalid_argument, "bot senza accesso al canale nel registro");
    return ok_result();
}

// Walks the path from the root, making what is missing. For "/Film/Extra" the first round handles
// "/Film" under the root, and the second "/Film/Extra" with Film's id as parent. A path without
// names returns the root's id and an empty path.
Result<std::pair<std::string, std::string>> Fixture::folder_for(const std::string& path,
                                                                std::vector<std::string>& lines)
{
    QV_TRY(const auto names, folder_names(path));
    std::string id(storage::index::kRootFolderId);
    std::string at;
    for (const auto& name : names) {
        const std::string parent = id;
        at += "/" + name;
        // Looks only at folders made through this object; it does not search the index.
        if (const auto found = m_folders.find(at); found != m_folders.end()) {
            id = found->second;
            continue;
        }
        // Five random bytes become an id of ten hex digits.
        QV_TRY(const auto random, crypto::random_bytes(5));
        id = crypto::to_hex(random);
        QV_TRY_VOID(storage::index::insert_folder(
            storage::index::get_db_name(), storage::index::FolderRow{id, name, at, parent, std::nullopt}));
        // Remembered only after the insert succeeded, so a later call does not use a folder that
        // has no row.
        m_folders.emplace(at, id);
        lines.push_back("folder " + id + " " + at);
    }
    return std::make_pair(id, at);
}

Result<std::vector<std::string>> Fixture::post(const PostRequest& request)
{
    // The client is created by build, so a null one means build has not got that far.
    if (!m_user)
        return Error(ErrorCode::invalid_argument, "--post vuole --fixture");
    std::error_code ec;
    // The error_code form reports a missing path as false instead of throwing; a directory is
    // refused as well.
    if (!fs::is_regular_file(request.file, ec))
        return Error(ErrorCode::not_found, "file da pubblicare assente: " + request.file.string());
    std::vector<std::string> lines;
    // Runs before the file is posted, so the lines for new folders come ahead of the "posted"
    // ones.
    QV_TRY(const auto folder, folder_for(request.folder, lines));
    // Posts one file as the user and indexes it from the message that comes back, so the row holds
    // the size the simulator reports. It appends its output line only after the row is stored, and
    // returns the message id for the link.
    const auto publish = [&](const fs::path& file, const std::string& as_name) -> Result<std::string> {
        mtproto::sim::PostFileSpec wanted;
        wanted.chat = m_channel;
        wanted.path = file;
        wanted.as = m_phone;
        wanted.document = true;
        wanted.name = as_name;
        QV_TRY(const auto message, m_server->admin().post_file(wanted));
        // The index needs a name, so the local one stands in when the message has none.
        const auto name = message.file_name().empty() ? file.filename().string() : message.file_name();
        storage::index::FileRow row;
        row.message_id = std::to_string(message.id);
        row.channel_id = m_channel;
        row.peso = static_cast<double>(message.file_size());
        row.file_name = name;
        row.parent_id = folder.first;
        QV_TRY_VOID(storage::index::FileRowStore::current().insert_file(row));
        lines.push_back("posted " + row.message_id + " " + m_channel + " " +
                        std::to_string(message.file_size()) + " " + folder.second + "/" + name);
        return row.message_id;
    };
    if (request.parts <= 0) {
        QV_TRY(const auto message_id, publish(request.file, {}));
        m_links.push_back("/" + message_id + "?chid=" + m_channel);
        return lines;
    }
    // The parts are cut into a scratch folder of the data root and removed once posted.
    const auto base = request.file.filename().string();
    const auto size = static_cast<std::int64_t>(fs::file_size(request.file, ec));
    if (ec)
        return Error(ErrorCode::io, "file non leggibile: " + request.file.string());
    std::ifstream in(request.file, std::ios::binary);
    const auto scratch = m_root / "cache" / "harness-parts";
    fs::create_directories(scratch, ec);
    // Integer division, with the remainder going to the last part: 10 bytes in 3 parts give 3, 3
    // and 4.
    const std::int64_t each = size / request.parts;
    for (int i = 1; i <= request.parts; ++i) {
        const std::int64_t length = i < request.parts ? each : size - each * (request.parts - 1);
        // A part is held in memory whole, so memory use grows with the size of a part, not of the
        // file.
        std::string bytes(static_cast<std::size_t>(length), '\0');
        // The stream stays open across rounds, so each read goes on where the previous part ended.
        in.read(bytes.data(), length);
        // Parts are numbered .001 on; the option allows at most 999 of them.
        std::string suffix = std::to_string(i);
        // Pads to three digits: 12 gets one zero and then the dot, giving ".012". The test keeps
        // the unsigned subtraction from wrapping on longer numbers.
        suffix.insert(0, suffix.size() < 3 ? 3 - suffix.size() : 0, '0');
        suffix.insert(0, 1, '.');
        const auto part_path = scratch / (base + suffix);
        {
            // The inner block closes the file, and so flushes it, before publish posts it.
            std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), length);
            if (!out)
                return Error(ErrorCode::io, "parte non scritta: " + part_path.string());
        }
        // The result is kept aside so that the part is deleted before a failure is returned.
        auto posted = publish(part_path, base + suffix);
        fs::remove(part_path, ec);
        if (!posted.ok())
            return posted.error();
    }
    // Removes the folder only if it is empty; a failure is ignored, since the posts are already
    // done.
    fs::remove(scratch, ec);
    // The token holds the folder id and the name without its number, so one link stands for the
    // whole group.
    m_links.push_back("/multi/" + storage::encode_token(folder.first, base));
    return lines;
}

// Rebuilds the path the way folder_for does, so "Film/Extra/" finds "/Film/Extra". A refused path,
// an unknown folder and the root itself all give nullopt.
std::optional<std::string> Fixture::folder_id(const std::string& path) const
{
    std::string normal;
    auto names = folder_names(path);
    if (!names.ok())
        return std::nullopt;
    for (const auto& name : *names)
        normal += "/" + name;
    const auto found = m_folders.find(normal);
    if (found == m_folders.end())
        return std::nullopt;
    return found->second;
}

FileTraffic Fixture::file_traffic() const
{
    FileTraffic out;
    std::vector<std::pair<std::int64_t, std::int64_t>> windows;
    for (const auto& call : m_server->calls().of("upload.getFile")) {
        // Failed calls and those without a window or bytes would distort the totals, so they are
        // left out.
        if (call.outcome != "ok" || !call.file_part || call.file_bytes <= 0)
            continue;
        ++out.calls;
        out.bytes += call.file_bytes;
        windows.emplace_back(call.file_part->offset, call.file_part->offset + call.file_bytes);
    }
    // Sorting by start lets one pass find the overlaps, with covered_to as the end of what is
    // already counted. Windows 0-100, 50-150 and 200-250 add 100, 50 and 50: 200 distinct bytes
    // out of 250 sent.
    std::sort(windows.begin(), windows.end());
    std::int64_t covered_to = 0;
    for (const auto& [from, to] : windows) {
        const auto begin = std::max(from, covered_to);
        if (to > begin)
            out.distinct += to - begin;
        // The maximum matters when a short window lies inside a longer one, as the covered end
        // must not move back.
        covered_to = std::max(covered_to, to);
    }
    return out;
}

Result<void> Fixture::hand_over(const std::shared_ptr<streaming::StreamSide>& side)
{
    if (!m_user)
        return Error(ErrorCode::invalid_argument, "nessun client utente");
    // The loop goes along with the client because the client was created on its executor.
    side->set_shared_client(m_user, m_loop);
    return ok_result();
}

Result<std::string> Fixture::refresh_cache(const std::shared_ptr<streaming::StreamSide>& side)
{
    // The cast gives null both when the side has no pool and when the pool is of another type.
    auto pool = std::dynamic_pointer_cast<streaming::StreamBotPool>(side->stream_bot_pool());
    if (!pool)
        return Error(ErrorCode::invalid_argument, "pool dei bot streaming assente");
    std::vector<streaming::RefreshChannel> channels{streaming::RefreshChannel{m_channel, "Film", ""}};
    // Blocks the caller until the refresh is done, with a limit of five minutes instead of the one
    // minute used for set-up.
    QV_TRY(const auto summary,
           m_loop->submit(pool->refresh_channel_cache(std::move(channels), streaming::RefreshProgress()),
                          std::chrono::milliseconds(300000)));
    return summary.message;
}

} // namespace qv::harness
