/*
 * Sends the pending images of a set of items to Telegram and records in the media database where
 * each one ended up. For each image it prefers a message that already exists: first the one
 * recorded on the image itself, then a copy from this run, then one found in the library. Only
 * when none of these is still there does it download and send. An error on one image is counted
 * and the loop goes on, while an error before the loop ends the run with a failed result.
 */
#include "media/inspector/image_sync.h"

#include <exception>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "base/logging.h"
#include "media/writeback/cover_sync.h"
#include "storage/media/images.h"
#include "storage/media/media_settings.h"

namespace qv::media::inspector {

namespace {

namespace sm = storage::media;

auto logger()
{
    return log::get("media_inspector_tab");
}

/// Stops the job's lanes however the run ends.
struct StopLanes
{
    // Not owned; stays null until a job exists, so early returns stop nothing.
    writeback::CoverSync* job;

    ~StopLanes()
    {
        if (job != nullptr)
            job->stop_sync_uploaders();
    }
};

} // namespace

JobResult sync_item_images(const sm::MediaDb& media,
                           std::int64_t library_id,
                           const std::vector<std::int64_t>& item_ids,
                           const std::function<writeback::CoverSync*()>& make_job)
{
    // Declared outside the try block so that its destructor runs on every way out, including after
    // the outer handler has built its result.
    StopLanes stop{nullptr};
    try {
        const auto settings = sm::get_settings(media);
        if (!settings.ok())
            throw std::runtime_error(settings.error().message);
        // A missing setting counts as off, and only the exact value "1" turns sending on. Skipping
        // is reported as success.
        const auto save = settings->find("save_images_to_telegram");
        if (save == settings->end() || save->second != "1")
            return {true, "Sync immagini saltata: salvataggio Telegram non attivo."};
        const auto pending = sm::list_pending_images_for_items(media, item_ids);
        if (!pending.ok())
            throw std::runtime_error(pending.error().message);
        // Tested before the job is made, so a run with nothing to send needs no Telegram account.
        if (pending->empty())
            return {true, "Nessuna immagine nuova da sincronizzare."};
        // An empty function is checked first because calling it would throw; it then gives the
        // same error as a null job.
        writeback::CoverSync* job = make_job ? make_job() : nullptr;
        if (job == nullptr)
            throw std::runtime_error("nessun account Telegram per l'invio");
        stop.job = job;
        const auto cache = job->cache_dir();
        int sent = 0;
        int failed = 0;
        using Source = std::tuple<std::string, std::string, std::string>;
        // Messages usable again in this run, keyed by type, original address and local path. If
        // two episodes share one poster, the first fills the entry and the second is marked with
        // the same message. A backdrop with the same address keeps its own entry.
        std::map<Source, sm::UploadedImageRef> copies;
        for (const auto& image : *pending) {
            try {
                if (!image.filemanager_channel_id.empty() && !image.filemanager_message_id.empty() &&
                    job->main_file_exists(image.filemanager_channel_id, image.filemanager_message_id)) {
                    const auto marked = sm::mark_image_uploaded(media,
                                                                image.id,
                                                                image.filemanager_channel_id,
                                                                image.filemanager_message_id,
                                                                image.local_path);
                    if (!marked.ok())
                        throw std::runtime_error(marked.error().message);
                    ++sent;
                    continue;
                }
                const Source source{image.type, image.url_original, image.local_path};
                // Without an address or a path, unrelated images of one type would share a key and
                // be given each other's message, so they skip reuse altogether.
                const bool has_source = !image.url_original.empty() || !image.local_path.empty();
                if (has_source) {
                    std::optional<sm::UploadedImageRef> copy;
                    // A remembered copy counts only while its message still exists; otherwise the
                    // library is searched and the stale entry is replaced by whatever is found or
                    // sent next.
                    if (const auto known = copies.find(source);
                        known != copies.end() &&
                        job->main_file_exists(known->second.channel_id, known->second.message_id))
                        copy = known->second;
                    if (!copy) {
                        auto found = sm::find_uploaded_image_by_source(
                            media, library_id, image.type, image.url_original, image.local_path);
                        // A failed lookup is treated like no match: the image is sent anew instead
                        // of counting as failed.
                        if (found.ok() && found->has_value() &&
                            job->main_file_exists((*found)->channel_id, (*found)->message_id)) {
                            copy = **found;
                            if (copy->local_path.empty())
                                copy->local_path = image.local_path;
                            copies[source] = *copy;
                        }
                    }
                    if (copy) {
                        const auto marked = sm::mark_image_uploaded(
                            media, image.id, copy->channel_id, copy->message_id, copy->local_path);
                        if (!marked.ok())
                            throw std::runtime_error(marked.error().message);
                        ++sent;
                        continue;
                    }
                }
                auto local = job->download_image(image, cache);
                if (!local.ok())
                    throw std::runtime_error(local.error().message);
                auto message = job->send_cover(image, *local);
                if (!message.ok())
                    throw std::runtime_error(message.error().message);
                const auto message_id = std::to_string(*message);
                const auto marked = sm::mark_image_uploaded(
                    media, image.id, image.file_channel_id, message_id, local->string());
                if (!marked.ok())
                    throw std::runtime_error(marked.error().message);
                // Stored only after the database accepted the mark, so later images reuse only
                // recorded messages.
                if (has_source)
                    copies[source] = {image.file_channel_id, message_id, local->string()};
                ++sent;
            } catch (const std::exception& e) {
                // Errors stay with their image: with three pending and one throwing, the loop
                // still ends at two sent and one failed, and the result is not ok.
                ++failed;
                logger()->warn("Sync immediata immagine {} fallita: {}", image.id, e.what());
                (void)sm::mark_image_failed(media, image.id, e.what());
            }
        }
        return {failed == 0,
                fmt::format("Sync immagini associazione: {} inviate, {} fallite.", sent, failed)};
    } catch (const std::exception& e) {
        logger()->warn("Sync immagini associazione non avviata: {}", e.what());
        return {false, e.what()};
    }
}

} // namespace qv::media::inspector
