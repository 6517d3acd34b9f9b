// qvctl fm collect-send: the copy jobs of picked folders and files of the index, one JSON object per line
// (--json), as qvctl channel copy --jobs reads them.

#include <iostream>

#include "channels/copy/collect_jobs.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"

namespace qv::qvctl {

int run_fm_collect_send(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "message", "channel", "json"});
    ctx.max_words(2);
    const auto folders = ctx.cl.option_values("folder");
    const auto messages = ctx.cl.option_values("message");
    const auto channels = ctx.cl.option_values("channel");
    if (messages.size() != channels.size())
        throw UsageError("give one --channel for each --message");
    if (folders.empty() && messages.empty())
        throw UsageError("give --folder ID or --message M --channel C");
    std::vector<channels::copy::PickedFile> files;
    for (std::size_t i = 0; i < messages.size(); ++i)
        files.push_back({messages[i], channels[i]});
    const auto db_path = ctx.cl.option("db") ? typed_path(storage::expand_user(*ctx.cl.option("db")))
                                             : storage::data_root() / "database.db";
    const auto jobs = checked(
        channels::copy::collect_send_jobs(db_path, storage::index::IdentifierKeys::current(), folders, files),
        "fm collect-send");
    for (const auto& job : jobs) {
        if (ctx.json)
            ctx.out << job.to_json().dump() << '\n';
        else
            ctx.out << job.src_channel_id << '/' << job.src_message_id << ' '
                    << (job.relative_folder_path.empty() ? "" : job.relative_folder_path + "/") << job.file_name
                    << '\n';
    }
    ctx.out.flush();
    return 0;
}

} // namespace qv::qvctl
