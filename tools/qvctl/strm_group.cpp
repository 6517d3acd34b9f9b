// qvctl strm ...: the STRM mirrors of the window's "Gestione STRM" page, over the same file and runs.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "base/stop_token.h"
#include "file_manager/index_access.h"
#include "qvctl.h"
#include "qvctl/stop_on_signal.h"
#include "storage/index/index_names.h"
#include "storage/index/library_tree.h"
#include "streaming/http/server_config.h"
#include "streaming/strm/strm_mirrors.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace strm = streaming::strm;

strm::StrmMirrorStore store()
{
    return strm::StrmMirrorStore(strm::default_mirrors_path());
}

std::vector<strm::StrmMirror> mirrors()
{
    return checked(store().load(), "strm");
}

/// The mirror numbers a command works on: N as `strm list` prints it, or every mirror.
std::vector<std::size_t> chosen(const Context& ctx, std::size_t count)
{
    const auto word = ctx.cl.operand(0);
    std::vector<std::size_t> out;
    if (!word) {
        for (std::size_t i = 0; i < count; ++i)
            out.push_back(i);
        return out;
    }
    std::size_t used = 0;
    long long n = 0;
    try {
        n = std::stoll(*word, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != word->size() || n < 1)
        throw UsageError("N is a mirror's number as strm list prints it (1 or more)");
    if (static_cast<std::size_t>(n) > count)
        throw Failure("strm: no mirror number " + std::to_string(n) + " (there are " + std::to_string(count) +
                      ")");
    out.push_back(static_cast<std::size_t>(n - 1));
    return out;
}

strm::StrmFolderOptions run_options(const Context& ctx)
{
    strm::StrmFolderOptions options;
    options.bases = strm::LinkBases::from(streaming::http::Config(streaming::http::Config::load_values()));
    options.db_path = index_db_path(ctx);
    return options;
}

std::string folder_of(const Context& ctx, const strm::StrmMirror& mirror)
{
    const auto path = storage::index::folder_path(index_db_path(ctx), mirror.folder_id);
    return path.ok() ? *path : std::string();
}

/// A folder id without a row in the index (the root aside) is a bad argument: its mirror would stay empty.
void require_folder(const Context& ctx, const std::string& folder)
{
    if (folder == storage::index::kRootFolderId)
        return;
    auto db = file_manager::get_db_connection(index_db_path(ctx));
    if (!db.ok())
        throw Failure("strm add: " + db.error().message);
    SQLite::Statement query(**db, "SELECT 1 FROM folders WHERE id = ?");
    query.bind(1, folder);
    if (!query.executeStep())
        throw UsageError("unknown folder id");
}

int list(const Context& ctx)
{
    ctx.max_words(2);
    const auto all = mirrors();
    json rows = json::array();
    std::string text;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto folder = folder_of(ctx, all[i]);
        rows.push_back({{"number", i + 1},
                        {"folder_id", all[i].folder_id},
                        {"folder", folder},
                        {"destination", all[i].destination.string()}});
        text += (text.empty() ? "" : "\n") + std::to_string(i + 1) + ". " + all[i].folder_id +
                (folder.empty() ? "" : " (" + folder + ")") + " -> " + all[i].destination.string();
    }
    return ctx.print(rows, all.empty() ? "no STRM mirror" : text);
}

int add(const Context& ctx)
{
    ctx.max_words(2);
    const auto folder = ctx.cl.option("folder");
    const auto dest = ctx.cl.option("dest");
    if (!folder || folder->empty() || !dest || dest->empty())
        throw UsageError("strm add needs --folder ID and --dest DIR");
    require_folder(ctx, *folder);
    const auto destination = typed_path(*dest);
    const bool added = checked(store().add(*folder, destination), "strm add");
    const auto all = mirrors();
    const strm::StrmMirror mirror{*folder, strm::mirror_destination(destination)};
    std::size_t number = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == mirror)
            number = i + 1;
    return ctx.print(json{{"added", added}, {"number", number}, {"count", all.size()}},
                     added ? "mirror " + std::to_string(number) + " added" : "mirror already there");
}

int rm(const Context& ctx)
{
    ctx.max_words(3);
    if (!ctx.cl.operand(0))
        throw UsageError("strm rm needs N, a mirror's number as strm list prints it");
    const auto numbers = chosen(ctx, mirrors().size());
    const auto gone = checked(store().remove(numbers.front()), "strm rm");
    return ctx.print(json{{"removed", numbers.front() + 1},
                          {"folder_id", gone.folder_id},
                          {"destination", gone.destination.string()}},
                     "mirror " + std::to_string(numbers.front() + 1) + " forgotten; its files stay in " +
                         gone.destination.string());
}

int analyze(const Context& ctx)
{
    ctx.max_words(3);
    const auto all = mirrors();
    const auto options = run_options(ctx);
    StopSource stop;
    const StopOnSignal signals(stop);
    json rows = json::array();
    std::string text;
    for (const std::size_t i : chosen(ctx, all.size())) {
        const auto analysis = strm::analyze_mirror(all[i], options, stop.token());
        json row = analysis.to_json();
        row["number"] = i + 1;
        rows.push_back(std::move(row));
        text += (text.empty() ? "" : "\n") + std::to_string(i + 1) + ". " + analysis.status + " (" +
                strm::describe_analysis(analysis) + ")";
    }
    return ctx.print(rows, all.empty() ? "no STRM mirror" : text);
}

int sync(const Context& ctx)
{
    ctx.max_words(3);
    const auto all = mirrors();
    const auto options = run_options(ctx);
    StopSource stop;
    const StopOnSignal signals(stop);
    json rows = json::array();
    std::string text;
    bool failed = false;
    for (const std::size_t i : chosen(ctx, all.size())) {
        if (stop.token().stop_requested())
            break;
        const std::string name = "strm sync " + std::to_string(i + 1);
        int shown = -1;
        const auto progress = [&](std::int64_t current, std::int64_t total) {
            const int percent = total > 0 ? static_cast<int>(current * 100 / total) : 100;
            if (percent == shown)
                return;
            shown = percent;
            print_progress(percent, name + ": " + std::to_string(current) + "/" + std::to_string(total));
        };
        const auto result = strm::sync_mirror(all[i], options, stop.token(), progress);
        if (!result.ok()) {
            failed = true;
            print_error_line(name + ": " + result.error().message);
            rows.push_back({{"number", i + 1}, {"error", result.error().message}});
            continue;
        }
        failed = failed || result->stopped;
        json row = result->to_json();
        row["number"] = i + 1;
        rows.push_back(std::move(row));
        text += (text.empty() ? "" : "\n\n") + std::to_string(i + 1) + ". " + all[i].destination.string() +
                "\n" + strm::describe_sync_result(*result);
    }
    ctx.print(rows, all.empty() ? "no STRM mirror" : text);
    return failed ? 1 : 0;
}

} // namespace

int run_strm(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "strm command (list, add, rm, analyze, sync)");
    if (command == "list")
        return list(ctx);
    if (command == "add")
        return add(ctx);
    if (command == "rm")
        return rm(ctx);
    if (command == "analyze")
        return analyze(ctx);
    if (command == "sync")
        return sync(ctx);
    throw UsageError("unknown strm command (list, add, rm, analyze, sync)");
}

} // namespace qv::qvctl
