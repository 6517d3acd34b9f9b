/*
 * Reads the episode notes and manual marks kept as keyed JSON entries, and writes the notes back.
 * Both file loaders go through one reader that turns a read or parse failure into no object, then
 * filter `entries` one by one, so a malformed entry is dropped without losing the rest. Notes are
 * edited in memory and reach the disk when the whole map is saved. Marks come from the database,
 * with the legacy file behind it.
 */
#include "media/health/missing_episode_notes.h"

#include <system_error>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "media/health/health_report_file.h"
#include "storage/media/media_db.h"
#include "storage/media/missing_episodes_store.h"

namespace qv::media::health {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

/// The file's JSON object; none when missing; an unreadable file logs `warning` and gives none.
std::optional<Record> read_object(const fs::path& file, const char* warning)
{
    // With an error code `exists` does not throw; a path that cannot be examined gives false and
    // is treated as missing, with no warning.
    std::error_code ec;
    if (!fs::exists(file, ec))
        return std::nullopt;
    auto bytes = read_file(file);
    if (!bytes.ok()) {
        logger()->warn("{}", warning);
        return std::nullopt;
    }
    auto parsed = qv::json::parse_ordered(*bytes);
    if (!parsed) {
        logger()->warn("{}", warning);
        return std::nullopt;
    }
    return parsed;
}

} // namespace

NotesMap load_missing_episode_notes(const fs::path& notes_file)
{
    NotesMap out;
    const auto read = read_object(notes_file, "Episodi mancanti: impossibile leggere note JSON");
    if (!read || !read->is_object() || !read->contains("entries") || !(*read)["entries"].is_object())
        return out;
    for (const auto& [key, entry] : (*read)["entries"].items()) {
        if (!entry.is_object() || !entry.contains("note") || !entry["note"].is_string())
            continue;
        if (text::trim_unicode(entry["note"].get_ref<const std::string&>()).empty())
            continue;
        // The entry is kept whole, so fields beyond the three known ones survive a load and a
        // later save.
        out[key] = entry;
    }
    return out;
}

Result<void> save_missing_episode_notes(const fs::path& notes_file, const NotesMap& notes)
{
    Record doc = Record::object();
    doc["updated_at"] = storage::media::now_iso();
    doc["entries"] = Record::object();
    for (const auto& [key, entry] : notes)
        doc["entries"][key] = entry;
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.temp_name = std::string(kNotesTempName);
    auto written = write_file_atomic(notes_file, report_json_text(doc), options);
    // The failure is logged here and also returned, so the caller still has to handle it.
    if (!written.ok())
        logger()->error("Episodi mancanti: salvataggio note fallito: {}", written.error().message);
    return written;
}

bool set_missing_episode_note(NotesMap& notes,
                              std::string_view scope,
                              std::string_view key,
                              std::string_view note)
{
    const std::string k(text::trim_unicode(key));
    if (k.empty())
        return false;
    const std::string text(text::trim_unicode(note));
    // A blank note means removal, and the answer is true even when no entry existed; false is left
    // for a blank key.
    if (text.empty()) {
        notes.erase(k);
        return true;
    }
    Record entry = Record::object();
    entry["scope"] = std::string(scope);
    entry["note"] = text;
    entry["updated_at"] = storage::media::now_iso();
    notes[k] = std::move(entry);
    return true;
}

MarksMap load_legacy_missing_episode_marks(const fs::path& legacy_file)
{
    MarksMap out;
    const auto read =
        read_object(legacy_file, "Episodi mancanti: impossibile leggere fallback JSON contabilita' manuale");
    if (!read || !read->is_object() || !read->contains("entries") || !(*read)["entries"].is_object())
        return out;
    for (const auto& [key, entry] : (*read)["entries"].items())
        if (entry.is_object() && entry.contains("state") && entry["state"] == "added")
            out[key] = entry;
    return out;
}

MarksMap load_missing_episode_marks(const storage::media::MediaDb& media)
{
    // A successful but empty list is returned as it is: the fallback depends on the read failing,
    // not on there being no marks, so old marks do not come back once the store answers.
    auto stored = storage::media::list_missing_episode_accounting(media);
    if (stored.ok())
        return std::move(stored).value();
    logger()->warn("Episodi mancanti: impossibile leggere contabilita' DB");
    auto dir = missing_episodes_report_dir(media);
    if (!dir.ok())
        return {};
    return load_legacy_missing_episode_marks(*dir / std::string(kLegacyMarksFileName));
}

} // namespace qv::media::health
