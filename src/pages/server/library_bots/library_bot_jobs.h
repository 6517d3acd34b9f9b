#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "storage/media/media_db.h"
#include "ui/page_hooks.h"

namespace qv::ui {
class Prompter;
}

// The library bots page's services and the bodies of its workers: every read and write of the page's
// databases and every runtime call, each given its labels and fields already resolved. No widget.
// Thread: a worker of the page.
namespace qv::pages::server::library_bots {

/// The library bots' runtime as the page reaches it. Every call blocks up to its bound: the page calls
/// them on its workers only.
using AdminCheck = std::function<Result<nlohmann::ordered_json>(
    const std::string& library_id, const std::string& bot_key, double timeout_seconds)>;
using ItemSend = std::function<Result<std::pair<bool, std::string>>(
    const std::string& bot_key, std::int64_t user_id, std::int64_t item_id, double timeout_seconds)>;

struct LibraryBotRuntimeCalls
{
    std::function<Result<bool>()> start;
    std::function<Result<bool>()> stop;
    /// {running, bots: [{bot_key, display_name, running, ...}]}
    std::function<Result<nlohmann::ordered_json>()> status;
    ItemSend send_item;
    /// {ok, message, details}
    AdminCheck check_admin;
};

struct LibraryBotTabServices
{
    storage::media::MediaDb media;
    /// none: the runtime is not in this build; `runtime_error` says why.
    std::optional<LibraryBotRuntimeCalls> runtime;
    std::string runtime_error = "modulo non in questa build";
    /// empty: bot::library_bots' flag and its writer.
    std::function<Result<bool>()> autostart;
    std::function<Result<bool>(bool)> set_autostart;
    /// empty: storage::bot::count_authorized_users.
    std::function<Result<std::int64_t>()> authorized_users;
    /// The bot users administration of the "Utenti" page; empty: not in this build.
    ui::UserAdminFactory users_page;
    ui::Prompter* prompter = nullptr; // empty: qt_prompter()
};

/// A target bot: its key and the label the page shows.
struct BotTarget
{
    std::string key;
    std::string label;
};

/// A target library: its id and its name (else "Libreria {id}").
struct LibraryTarget
{
    std::int64_t id = 0;
    std::string label;
};

/// The refresh's rows as [true, "", {bots, libraries, authorized, running_bots, running, autostart, errors}];
/// a part that cannot be read keeps its defaults and adds its error.
[[nodiscard]] nlohmann::json read_snapshot(const LibraryBotTabServices& services);

/// Every bot and library pair linked (responsible or additional) and its channel rights repaired.
[[nodiscard]] nlohmann::json assign_pairs(const storage::media::MediaDb& media,
                                          const std::optional<LibraryBotRuntimeCalls>& runtime,
                                          const std::vector<BotTarget>& bots,
                                          const std::vector<LibraryTarget>& libraries,
                                          bool primary);

/// Every bot's link to every library disabled; the first failure ends it.
[[nodiscard]] nlohmann::json unassign_pairs(const storage::media::MediaDb& media,
                                            const std::vector<std::string>& keys,
                                            const std::vector<LibraryTarget>& libraries);

/// The admin check of every pair; `responsible_pass`: each library's responsible bot, named by `labels`.
[[nodiscard]] nlohmann::json check_admin_pairs(const storage::media::MediaDb& media,
                                               const AdminCheck& check,
                                               const std::vector<BotTarget>& bots,
                                               const std::vector<LibraryTarget>& libraries,
                                               const std::map<std::string, std::string>& labels,
                                               bool responsible_pass,
                                               double wait);

/// The test delivery of the "Media" item (else the library's first deliverable one) to `user`.
[[nodiscard]] nlohmann::json send_test_item(const storage::media::MediaDb& media,
                                            const ItemSend& send,
                                            const std::string& bot,
                                            std::int64_t user,
                                            std::int64_t library,
                                            bool multipart,
                                            const std::string& media_text);

} // namespace qv::pages::server::library_bots
