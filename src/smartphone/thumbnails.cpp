#include "smartphone/thumbnails.h"

#include <algorithm>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/text/unicode.h"
#include "storage/index/index_db.h"
#include "storage/index/smartphone_store.h"

namespace qv::smartphone {

namespace {

namespace ix = storage::index;

std::set<std::string> trimmed_set(const std::vector<std::string>& values)
{
    std::set<std::string> out;
    for (const auto& v : values)
        if (auto t = text::trimmed_unicode(v); !t.empty())
            out.insert(std::move(t));
    return out;
}

std::int64_t at_least_zero(std::int64_t v)
{
    return std::max<std::int64_t>(0, v);
}

} // namespace

nlohmann::json SmartphoneThumbnailResult::to_json() const
{
    if (batches == 0)
        return {{"downloaded", downloaded}, {"skipped", skipped}, {"status", status}};
    return {{"downloaded", downloaded},
            {"skipped", skipped},
            {"scanned", scanned},
            {"attempted", attempted},
            {"batches", batches},
            {"cache_path", cache_path},
            {"status", status},
            {"exhausted", exhausted}};
}

std::int64_t smartphone_thumbnail_batch_size(std::optional<std::int64_t> limit)
{
    return std::clamp<std::int64_t>(limit.value_or(100), 1, 500);
}

mtproto::Task<SmartphoneThumbnailResult>
download_smartphone_thumbnails(std::shared_ptr<mtproto::Client> client,
                               SmartphoneThumbnailRequest request,
                               channels::ThumbnailProgress progress,
                               channels::ThumbnailServices services,
                               ThumbnailBatch batch)
{
    const std::set<std::string> wanted = trimmed_set(request.device_ids);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock().system_now().time_since_epoch())
            .count();

    struct Roots
    {
        std::filesystem::path db_path;
        std::vector<std::string> folders;
    };

    // The index of the settings is read there too: resolving it may read the settings file.
    std::function<Roots()> read_roots = [given_path = request.db_path, wanted, now] {
        Roots out;
        out.db_path = given_path.empty() ? ix::get_db_name() : given_path;
        auto devices = ix::list_smartphone_devices(out.db_path, now);
        if (!devices.ok())
            return out;
        for (const auto& d : *devices)
            if (!d.root_folder_id.empty() && d.cache_enabled &&
                (wanted.empty() || wanted.contains(d.device_id)))
                out.folders.push_back(d.root_folder_id);
        return out;
    };
    const Roots found = co_await run_blocking<Roots>(*services.runner, std::move(read_roots));
    const std::filesystem::path& db_path = found.db_path;
    const std::vector<std::string>& roots = found.folders;
    const std::set<std::string> given = trimmed_set(request.root_folder_ids);
    const std::vector<std::string> folders =
        given.empty() ? roots : std::vector<std::string>(given.begin(), given.end());
    SmartphoneThumbnailResult result;
    if (roots.empty() || folders.empty()) {
        result.status = "no_enabled_devices";
        co_return result;
    }
    if (!batch) {
        batch = [services](std::shared_ptr<mtproto::Client> c,
                           channels::ThumbnailRequest r,
                           channels::ThumbnailProgress p) -> mtproto::Task<channels::ThumbnailResult> {
            co_return co_await channels::download_missing_thumbnails(
                std::move(c), std::move(r), std::move(p), services);
        };
    }
    const auto emit = [&progress](std::int64_t current, std::int64_t total, const std::string& text) {
        if (progress)
            progress(at_least_zero(current), at_least_zero(total), text);
    };
    const std::int64_t size = smartphone_thumbnail_batch_size(request.limit);
    std::optional<std::int64_t> cursor;
    for (;;) {
        ++result.batches;
        const std::int64_t number = result.batches;
        // The end of one batch is not the end of the run: its own "pronte" stays here.
        channels::ThumbnailProgress relay =
            [emit, number](std::int64_t current, std::int64_t total, const std::string& message) {
                const std::string shown =
                    message.empty() ? std::string("Caricamento anteprima immagini") : message;
                if (text::casefold(shown).find("pronte") != std::string::npos)
                    return;
                emit(current, total, "Caricamento anteprima immagini · lotto " + std::to_string(number));
            };
        channels::ThumbnailRequest one;
        one.force = true;
        one.root_folder_ids = folders;
        one.db_path = db_path;
        one.limit_override = size;
        one.thumbnail_size = 192;
        one.jpeg_quality = 72;
        one.start_before_rowid = cursor;
        const channels::ThumbnailResult got = co_await batch(client, std::move(one), std::move(relay));
        if (!got.cache_path.empty())
            result.cache_path = got.cache_path;
        result.downloaded += at_least_zero(got.downloaded);
        result.skipped += at_least_zero(got.skipped);
        result.scanned += at_least_zero(got.scanned);
        result.attempted += at_least_zero(got.attempted);
        result.status = got.status.empty() ? std::string("done") : got.status;
        result.exhausted = got.exhausted;
        if (result.status != "done" || got.exhausted || !got.next_cursor)
            break;
        emit(at_least_zero(got.attempted),
             std::max<std::int64_t>(1, got.attempted),
             "Anteprime aggiornate · continuo con il lotto " + std::to_string(number + 1));
        cursor = got.next_cursor;
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    emit(result.attempted, result.attempted, "Anteprime immagini pronte");
    co_return result;
}

} // namespace qv::smartphone
