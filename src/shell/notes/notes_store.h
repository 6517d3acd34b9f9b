#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qv {
class Clock;
} // namespace qv

namespace qv::shell::notes {

inline constexpr const char* kUntitledNote = "Nota senza titolo";

/// One note; every value is text. Times are local, "YYYY-MM-DDTHH:MM:SS".
struct Note
{
    std::string id; // 32 lower-case hex digits of a random UUID
    std::string title;
    std::string html;
    std::string created_at;
    std::string updated_at;
    bool operator==(const Note&) const = default;
};

/// What a load found.
struct NotesLoad
{
    std::vector<Note> notes; // newest updated_at first
    /// Set when the file could not be used and was moved aside, so the next save cannot destroy it.
    std::optional<std::filesystem::path> set_aside;
    /// Why the file could not be used (or moved aside), empty when it could.
    std::string problem;
};

/// The local time of `clock` in the notes' form.
[[nodiscard]] std::string now_iso(const Clock& clock);
/// A fresh note id.
[[nodiscard]] std::string new_note_id();

/// notes.json in the data root: the user's notes, rewritten whole at every save (atomically, 0600).
/// Thread: any, one caller at a time; it does file I/O, so the window calls it off the GUI thread.
class NotesStore final
{
public:
    /// `path` empty: notes.json in the data root.
    explicit NotesStore(std::filesystem::path path = {}, const Clock* clock = nullptr);

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    /// The store's clock now, in the notes' form.
    [[nodiscard]] std::string now() const { return now_iso(m_clock); }

    /// Missing file: no notes. A file that cannot be read or is not a notes document is moved aside as
    /// notes.json.broken-<stamp> first.
    [[nodiscard]] NotesLoad load() const;
    [[nodiscard]] Result<void> save(const std::vector<Note>& notes) const;

private:
    std::filesystem::path m_path;
    const Clock& m_clock;
};

} // namespace qv::shell::notes
