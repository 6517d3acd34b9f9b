/*
 * Decides from the index whether each reference may be delivered and gives a short reason when it
 * may not. refuse_reason sends multi-part groups through the group lookup and single files through
 * active_parents, and both paths end in folder_in_scope, which tests the folder against the roots
 * loaded by the constructor. check_delivery_scope_now makes a new DeliveryScope for each batch, so
 * remembered folder answers serve that batch only.
 */
#include "bot/delivery/delivery_scope.h"

#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>

#include "base/logging.h"
#include "base/text/unicode.h"
#include "storage/bot/bot_db.h"
#include "storage/bot/bot_tree.h"
#include "storage/formats/multipart_group.h"
#include "storage/index/bot_index_reads.h"
#include "storage/index/multipart_lookup.h"
#include "storage/sqlite/reader_cache.h"

namespace qv::bot {
namespace {

constexpr const char* kInactive = "file non attivo";
constexpr const char* kOutside = "fuori dalle librerie monitorate";
constexpr const char* kIncomplete = "gruppo multi-parte incompleto";

// "-1001234567890" becomes "1234567890", and text without the prefix is returned as it is. The
// query can then offer both forms whichever one the caller holds.
std::string bare_channel(const std::string& channel)
{
    return channel.starts_with("-100") ? channel.substr(4) : channel;
}

/// The folders holding an active row with that message id (and that channel in either form).
std::vector<std::string>
active_parents(SQLite::Database& db, const std::string& message, const std::string& channel)
{
    // An empty or "0" channel counts as unknown, and the row is then matched by message id alone.
    const bool by_channel = !channel.empty() && channel != "0";
    std::string sql = "SELECT DISTINCT COALESCE(parent_id, '') FROM files WHERE CAST(message_id AS TEXT) = ? "
                      "AND status = 'active'";
    // The plain comparisons let the key (channel_id, message_id) find the row: a CAST alone scans every
    // file, once per file a package checks. The CASTs still decide what matches.
    if (by_channel)
        sql += " AND CAST(channel_id AS TEXT) IN (?2, ?3) AND channel_id IN (?2, ?3) AND message_id = ?1";
    // Kept on the thread's index connection: every delivery checks its references.
    auto query = storage::sqlite::kept_statement(db, sql);
    query->bind(1, message);
    // Parameters 2 and 3 exist only in the longer statement, so binding them without a channel
    // would be an error.
    if (by_channel) {
        query->bind(2, bare_channel(channel));
        query->bind(3, "-100" + bare_channel(channel));
    }
    std::vector<std::string> parents;
    while (query->executeStep())
        parents.push_back(query->getColumn(0).getString());
    return parents;
}

} // namespace

DeliveryScope::DeliveryScope()
{
    auto index = storage::bot::kept_main_db();
    if (!index.ok())
        throw std::runtime_error(index.error().message);
    m_index = std::move(index).value();
    auto records = storage::bot::get_all_folder_records();
    if (!records.ok())
        throw std::runtime_error(records.error().message);
    // Virtual records and records without an id are no roots, so a chain of folders can't end at
    // one of them.
    for (const auto& record : records.value())
        if (!record.is_virtual() && !record.id.empty())
            m_roots.insert(record.id);
}

DeliveryScope::~DeliveryScope() = default;

bool DeliveryScope::folder_in_scope(const std::string& folder_id)
{
    if (folder_id.empty())
        return false;
    // Refusals are remembered as well as passes. A folder trashed after its first walk keeps its
    // old answer for as long as this object lives.
    if (const auto it = m_folders.find(folder_id); it != m_folders.end())
        return it->second;
    const bool live = storage::index::active_chain_to_root(*m_index, folder_id, m_roots);
    m_folders.emplace(folder_id, live);
    return live;
}

std::string DeliveryScope::refuse_reason(const ScopeRef& ref)
{
    const std::string message = text::trimmed_unicode(ref.message_id);
    const std::string channel = text::trimmed_unicode(ref.channel_id);
    if (message.empty())
        return kInactive;
    // Either sign is enough to treat the reference as a group, and the channel is compared without
    // regard to case.
    if (storage::is_virtual_message_id(message) || text::casefold(channel) == storage::VIRTUAL_CHANNEL_ID) {
        // A group passes when all its parts are active in its folder and that folder is live.
        auto group = storage::index::fetch_group_from_db(*m_index, message);
        if (!group.ok())
            return kIncomplete;
        const auto& folder = group.value().parent_id;
        // A complete group that lies in another folder than the one asked for is reported as
        // inactive, as a single file would be.
        if (!ref.folder_id.empty() && folder != ref.folder_id)
            return kInactive;
        return folder_in_scope(folder) ? std::string() : kOutside;
    }
    const auto parents = active_parents(*m_index, message, channel);
    if (parents.empty())
        return kInactive;
    // Chooses between the two reasons at the end. With parents A and B and folder B asked for, A
    // is skipped, and a B out of scope gives kOutside; asking for C skips both and gives
    // kInactive. With no folder given, one live parent is enough.
    bool in_given_folder = ref.folder_id.empty();
    for (const auto& parent : parents) {
        if (!ref.folder_id.empty() && parent != ref.folder_id)
            continue;
        in_given_folder = true;
        if (folder_in_scope(parent))
            return {};
    }
    return in_given_folder ? kOutside : kInactive;
}

std::vector<std::string> check_delivery_scope_now(const std::vector<ScopeRef>& refs)
{
    if (refs.empty())
        return {};
    try {
        DeliveryScope scope;
        std::vector<std::string> out;
        out.reserve(refs.size());
        for (const auto& ref : refs)
            out.push_back(scope.refuse_reason(ref));
        return out;
    } catch (const std::exception& e) {
        log::get("bot")->warn("Validazione contenuto live fallita: {}", e.what());
        // Answers already collected are dropped with `out`, and the new list has one refusal per
        // reference, so callers can still match by position.
        return std::vector<std::string>(refs.size(), std::string("indice non leggibile: ") + e.what());
    }
}

} // namespace qv::bot
