/*
 * Keeps the notes in one JSON file and turns it into a list of Note values and back. Loading
 * tolerates incomplete entries by filling in defaults, but a file without a usable list is renamed
 * out of the way and reported through the result, not thrown. Saving rewrites the whole file each
 * time from the list it is given. Both take the time from the injected clock, which lets a caller
 * fix the timestamps.
 */
#include "shell/notes/notes_store.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include <QUuid>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/time_format.h"
#include "storage/data_root.h"

namespace qv::shell::notes {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr char kNotesFile[] = "notes.json";

/// A member as text; `fallback` when it is missing, null or empty.
std::string text_member(const nlohmann::json& entry, const char* name, const std::string& fallback)
{
    const auto it = entry.find(name);
    if (it == entry.end() || it->is_null())
        return fallback;
    // A value of another type is kept as its JSON text, so a numeric id 12 becomes "12".
    std::string value = it->is_string() ? it->get<std::string>() : it->dump();
    return value.empty() ? fallback : value;
}

void sort_newest_first(std::vector<Note>& notes)
{
    // Compares timestamps as text, which works while they share one fixed-width format; equal ones
    // keep their order in the file.
    std::stable_sort(
        notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.updated_at > b.updated_at; });
}

ordered_json note_json(const Note& note)
{
    // ordered_json writes the keys in the order they are set here, not alphabetically.
    ordered_json out;
    out["id"] = note.id;
    out["title"] = note.title;
    out["html"] = note.html;
    out["created_at"] = note.created_at;
    out["updated_at"] = note.updated_at;
    return out;
}

} // namespace

std::string now_iso(const Clock& clock)
{
    // Local time without an offset, to the second.
    return format_local_time(clock.system_now(), "%Y-%m-%dT%H:%M:%S");
}

std::string new_note_id()
{
    // Id128 gives 32 hex digits without braces or dashes.
    return QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

NotesStore::NotesStore(fs::path path, const Clock* clock)
    : m_path(path.empty() ? storage::data_root() / kNotesFile : std::move(path))
    , m_clock(clock != nullptr ? *clock : system_clock())
{}

NotesLoad NotesStore::load() const
{
    NotesLoad out;
    std::error_code ec;
    if (!fs::exists(m_path, ec))
        return out;
    const auto bytes = read_file(m_path);
    std::optional<nlohmann::json> doc;
    if (bytes)
        doc = qv::json::parse(bytes.value());
    // Points into doc, so doc has to stay alive and unchanged until the loop below is done.
    const nlohmann::json* entries = nullptr;
    // Accepts an object with a "notes" member or a bare top-level array. An object without "notes"
    // points at itself and fails the array test next.
    if (doc)
        entries = doc->is_object() && doc->contains("notes") ? &(*doc)["notes"] : &*doc;
    if (entries == nullptr || !entries->is_array()) {
        out.problem = !bytes ? bytes.error().message
                      : !doc ? std::string("JSON non valido")
                             : std::string("nessun elenco di note");
        // The window writes a first note at once: keep what was there instead of replacing it.
        const fs::path aside = m_path.string() + ".broken-" + file_stamp(m_clock.system_now());
        // On success set_aside is filled; on failure it stays empty while problem is set, and the
        // dialog takes that pair as the order never to write.
        fs::rename(m_path, aside, ec);
        if (ec)
            out.problem += "; non spostato: " + ec.message();
        else
            out.set_aside = aside;
        return out;
    }
    // Read once, so all entries without a date get the same one.
    const std::string now = now_iso(m_clock);
    for (const nlohmann::json& entry : *entries) {
        if (!entry.is_object())
            continue;
        Note note;
        note.id = text_member(entry, "id", {});
        if (note.id.empty())
            note.id = new_note_id();
        note.title = std::string(qv::text::trim_ascii(text_member(entry, "title", {})));
        if (note.title.empty())
            note.title = kUntitledNote;
        note.html = text_member(entry, "html", {});
        note.created_at = text_member(entry, "created_at", now);
        // Falls back to the creation time, which itself falls back to now.
        note.updated_at = text_member(entry, "updated_at", note.created_at);
        out.notes.push_back(std::move(note));
    }
    sort_newest_first(out.notes);
    return out;
}

Result<void> NotesStore::save(const std::vector<Note>& notes) const
{
    ordered_json doc;
    doc["version"] = 1;
    doc["updated_at"] = now_iso(m_clock);
    doc["notes"] = ordered_json::array();
    for (const Note& note : notes)
        doc["notes"].push_back(note_json(note));
    qv::json::Style style;
    style.ensure_ascii = false;
    style.indent = 2;
    // Private notes: the atomic writer gives the file 0600 and creates a missing data root 0700.
    return write_private_file_atomic(m_path, qv::json::write(doc, style));
}

} // namespace qv::shell::notes
