/*
 * Both functions turn a channel and message id pair into files rows, one writing captions through
 * the row store and the other reading status over its own connection to the same database. The
 * write reports failure as a count of 0, while the read hands errors back in its Result. They
 * share no state and can be called in either order.
 */
#include "storage/index/main_file_refs.h"

#include <string>

#include <SQLiteCpp/Statement.h>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/index/index_db.h"
#include "storage/index/row_lookup.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::index {

namespace {

auto logger()
{
    return log::get("media_writeback");
}

} // namespace

int update_main_file_caption_for_ref(FileRowStore& store,
                                     std::string_view channel_id,
                                     std::string_view message_id,
                                     std::string_view caption)
{
    const std::string bare = bare_channel_id(channel_id);
    const std::string message(text::trim_ascii(message_id));
    if (bare.empty() || message.empty())
        return 0;
    int changed = 0;
    // With a bare id of 123 the store is asked for 123 and then for -100123, and the two row
    // counts are added up.
    for (const std::string& form : {bare, "-100" + bare}) {
        auto updated = store.update_file_caption(MessageRef{message}, ChannelRef{form}, caption);
        if (!updated.ok()) {
            logger()->debug("Aggiornamento caption main DB fallito channel={} message={}: {}",
                            channel_id,
                            message_id,
                            updated.error().message);
            return 0;
        }
        changed += *updated;
    }
    return changed;
}

Result<bool> active_file_exists(const FileRowStore& store, std::string_view channel_id, std::string_view message_id)
{
    if (channel_id.empty() || message_id.empty())
        return false;
    QV_TRY(auto db, open_index_connection(store.db_path()));
    try {
        if (!sqlite::has_table(*db, table::kFiles))
            return false;
        // Rows another program wrote since the last lookup get their hashes first.
        QV_TRY_VOID(ensure_lookup_hashes(*db, store.keys()));
        SQLite::Statement status(*db, "SELECT COALESCE(status, '') FROM files WHERE rowid = ?");
        // Several rows can match the pair, so the search goes on until one is active; a missing
        // row or a NULL status counts as not active.
        for (const auto rowid : find_file_rowids(*db, store.keys(), channel_id, message_id)) {
            // SQLite refuses a new binding on a statement that has been stepped and not reset.
            status.reset();
            status.bind(1, rowid);
            if (status.executeStep() && status.getColumn(0).getString() == "active")
                return true;
        }
        return false;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
