// qvctl fm collect-send: the review items of picked folders and files of the index, one JSON object per
// line (--json), each with the caption its copy would carry; qvctl channel copy --jobs reads them as they are.

#include <iostream>

#include <nlohmann/json.hpp>

#include "file_manager/send_collect.h"
#include "identities/channel_cache_db.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/index/identifier_keys.h"

namespace qv::qvctl {

int run_fm_collect_send(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "item", "base", "path-lines", "origin-lines", "json"});
    ctx.max_words(2);
    // Folders and files in the order given: the first occurrence of a message keeps its relative path.
    std::vector<file_manager::SendItem> items;
    for (const auto& [name, value] : ctx.cl.options_in_order({"folder", "item"})) {
        if (name == "folder") {
            items.push_back({"folder", value, "", ""});
            continue;
        }
        const auto colon = value.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == value.size())
            throw UsageError("--item is CHANNEL:MESSAGE");
        items.push_back({"file", value.substr(colon + 1), value.substr(0, colon), ""});
    }
    if (items.empty())
        throw UsageError("give --folder ID or --item CHANNEL:MESSAGE");
    const auto db_path = index_db_path(ctx);
    const file_manager::IndexRef index{db_path, storage::index::IdentifierKeys::current()};
    const auto collected = file_manager::collect_send_jobs(index, items);
    if (!collected.error.empty())
        throw Failure("fm collect-send: Errore preparando la selezione:\n" + collected.error);
    for (const auto& name : collected.uncollected)
        std::cerr << "Non raccolto: " << name << '\n';
    if (collected.jobs.empty()) {
        std::cerr << "Nessun file attivo trovato nella selezione." << std::endl;
        return 1;
    }
    const auto review = file_manager::prepare_review_items(
        collected.jobs, ctx.cl.option("base"), [&index](const std::string& bare) {
            return identities::channel_title_from_cache(index.db_path, bare);
        });
    const bool path_lines = ctx.cl.flag("path-lines");
    const bool origin_lines = ctx.cl.flag("origin-lines");
    for (auto job : review) {
        const std::string path = file_manager::review_path_value(job, job.source_caption);
        job.final_caption = file_manager::final_send_caption(job, job.source_caption, path_lines && !path.empty(), path,
                                                             origin_lines && !job.copy_from.empty());
        if (ctx.json)
            ctx.out << job.to_json().dump() << '\n';
        else
            ctx.out << job.src_channel_id << ':' << job.src_message_id << ' '
                    << (job.relative_folder_path.empty() ? "" : job.relative_folder_path + "/") << job.file_name
                    << '\n';
    }
    ctx.out.flush();
    return 0;
}

} // namespace qv::qvctl
