/*
 * Turns loosely typed duplicate records into selections, labels, grid sizes and status texts for
 * the duplicates page. The functions keep no state between calls: they take records or numbers and
 * return a value, or edit the selection passed in. Fields are read through small tolerant readers,
 * so a missing or mistyped field becomes an empty text, 0, false or an empty list instead of an
 * exception. On that base an item id of 0 means "no id", and such rows are never selected.
 */
#include "pages/health/duplicate_selection.h"

#include <algorithm>
#include <map>

#include <QString>

#include "base/text/unicode.h"
#include "media/inspector/inspector_format.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::health::duplicates {

namespace {

namespace mi = media::inspector;
using ui::px;

// Missing and null both give an empty text. Strings come back without quotes and integers as
// digits; other values, such as true or 1.5, come back as their JSON text.
std::string text_of(const Record& row, const char* key)
{
    if (!row.is_object() || !row.contains(key) || row[key].is_null())
        return {};
    if (row[key].is_string())
        return row[key].get<std::string>();
    if (row[key].is_number_integer())
        return std::to_string(row[key].get<std::int64_t>());
    return row[key].dump();
}

// A value that can't be read as an integer gives 0, the same as a missing one, so callers can't
// tell these from a real 0.
std::int64_t int_of(const Record& row, const char* key)
{
    return row.is_object() && row.contains(key) ? mi::int_or_none(row[key]).value_or(0) : 0;
}

// Only a real boolean true counts. A missing flag, or a 1 or "true", means not recommended, which
// makes the row eligible for selection.
bool keep_of(const Record& row)
{
    return row.is_object() && row.contains("recommended_keep") && row["recommended_keep"].is_boolean() &&
           row["recommended_keep"].get<bool>();
}

std::string trimmed(std::string_view text)
{
    return std::string(text::trim_unicode(text));
}

std::string fmt(std::int64_t n)
{
    return mi::fmt_int(Record(n));
}

const Records& items_of(const Record& group)
{
    // The function returns a reference, so the empty case needs an object that outlives the call.
    // In the other case the reference points into the group, which must outlive its use.
    static const Records none;
    if (!group.is_object() || !group.contains("items") || !group["items"].is_array())
        return none;
    return group["items"].get_ref<const Record::array_t&>();
}

// Unlike items_of, this returns a copy of the elements, so the result doesn't depend on the
// record's lifetime.
Records list_of(const Record& r, const char* key)
{
    if (!r.is_object() || !r.contains(key) || !r[key].is_array())
        return {};
    return {r[key].begin(), r[key].end()};
}

} // namespace

// Builds a fresh selection from the rows given, across groups; the id set absorbs repeated rows.
Selection all_but_recommended(const Records& rows)
{
    Selection out;
    for (const auto& row : rows)
        if (const auto id = int_of(row, "item_id"); id != 0 && !keep_of(row))
            out.insert(id);
    return out;
}

Selection library_copies(const Records& rows, std::int64_t library_id)
{
    Selection out;
    for (const auto& row : rows)
        if (const auto id = int_of(row, "item_id"); id != 0 && int_of(row, "library_id") == library_id)
            out.insert(id);
    return out;
}

// Edits the selection in place: the recommended row is also removed, in case it was picked by
// hand, while ids of other groups stay as they were.
void select_group_copies(Selection& selection, const Record& group)
{
    for (const auto& row : items_of(group)) {
        const auto id = int_of(row, "item_id");
        if (id == 0)
            continue;
        if (keep_of(row))
            selection.erase(id);
        else
            selection.insert(id);
    }
}

void select_group_except_library(Selection& selection, const Record& group, std::string_view keep_library)
{
    // Both sides are trimmed and lowercased, so " Film HD " keeps the rows of "film hd".
    const std::string keep = text::to_lower(trimmed(keep_library));
    for (const auto& row : items_of(group)) {
        const auto id = int_of(row, "item_id");
        if (id == 0)
            continue;
        const std::string name = text::to_lower(trimmed(text_of(row, "library_name")));
        // A row without a library name is deselected like those of the kept library, since it
        // can't be shown to belong elsewhere. With a blank keep_library, the named rows are
        // therefore selected and the unnamed ones are not.
        if (!name.empty() && name != keep)
            selection.insert(id);
        else
            selection.erase(id);
    }
}

// A single library among the selected rows wins over the combo's choice. With none or several, a
// non-blank combo text is used, and only then the two fixed names. Names are compared with their
// case here, so "Film" and "film" count as two.
std::string selected_library_name(const Records& rows, const Selection& ids, std::string_view combo_library)
{
    std::set<std::string> names;
    for (const auto& row : rows)
        if (ids.count(int_of(row, "item_id")))
            if (const std::string name = trimmed(text_of(row, "library_name")); !name.empty())
                names.insert(name);
    if (names.size() == 1)
        return *names.begin();
    if (const std::string combo = trimmed(combo_library); !combo.empty())
        return combo;
    return names.size() > 1 ? "piu_librerie" : "doppioni_tmdb";
}

std::vector<std::string> group_library_names(const Record& group)
{
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& row : items_of(group)) {
        std::string name = trimmed(text_of(row, "library_name"));
        // Unnamed rows share this one label, so several of them add a single entry.
        if (name.empty())
            name = "Libreria";
        // Duplicates are found on the lowercased name, but the first spelling met is returned, in
        // row order: "Film", "FILM", "Serie" gives "Film", "Serie".
        if (seen.insert(text::to_lower(name)).second)
            out.push_back(name);
    }
    return out;
}

std::string short_library_label(std::string_view name)
{
    QString label = QString::fromStdString(trimmed(name));
    if (label.isEmpty())
        label = QStringLiteral("Libreria");
    // The longer suffix is tested first, because a name ending in " - Quiverly" also ends in "
    // Quiverly", and cutting only 9 characters would leave a trailing " -". The chop counts are
    // the suffix lengths, 11 and 9.
    if (label.endsWith(QStringLiteral(" - Quiverly")))
        label.chop(11);
    else if (label.endsWith(QStringLiteral(" Quiverly")))
        label.chop(9);
    label = label.trimmed();
    if (label.size() > 22) {
        // 19 characters plus three dots keep the label within 22. Trailing spaces are dropped
        // first, so the dots follow a visible character.
        label = label.left(19);
        while (!label.isEmpty() && label.back().isSpace())
            label.chop(1);
        label += QStringLiteral("...");
    }
    // A name made only of the suffix ends up empty after the cut and gets the generic label.
    return label.isEmpty() ? std::string("Libreria") : label.toStdString();
}

// Anything other than exactly "series", an empty kind included, is shown as a film.
std::string kind_label(std::string_view media_kind)
{
    return media_kind == "series" ? "Serie TV" : "Film";
}

std::string card_meta_text(const Record& row)
{
    std::string year = text_of(row, "display_year");
    if (year.empty())
        year = "-";
    QString path = QString::fromStdString(trimmed(text_of(row, "path")));
    if (path.isEmpty())
        path = QStringLiteral("-");
    // The end of the path is kept, as it names the item itself: a 60-character path becomes "..."
    // plus its last 53, 56 in all.
    if (path.size() > 56)
        path = QStringLiteral("...") + path.right(53);
    return kind_label(text_of(row, "media_kind")) + " · " + year + " · " +
           mi::fmt_size(row.is_object() && row.contains("size") ? row["size"] : Record(nullptr)) + "\n" +
           path.toStdString();
}

// Fits as many columns as the smallest width allows, then shares out the rest up to the largest
// width. If px gave its first arguments, a viewport of 1000 would leave 988, (988 + 10) / (476 +
// 10) = 2 columns, each (988 - 10) / 2 = 489 wide. A viewport narrower than the smallest width
// still gets one column of that width.
Metrics group_grid_metrics(int viewport_width)
{
    const int s = px(10, 8);
    const int smallest = px(476, 424);
    const int largest = px(620, 540);
    const int available = std::max(smallest, viewport_width - px(12, 10));
    // Adding one gap to the available width accounts for n columns having only n - 1 gaps between
    // them.
    const int columns = std::max(1, (available + s) / (smallest + s));
    const int width = std::min(std::max(smallest, (available - s * (columns - 1)) / columns), largest);
    return {columns, width};
}

// Caps the columns at two and at the number of items, so a lone card takes the full inner width.
// With px giving its first arguments, a group 489 wide has 465 inside: two cards get (465 - 10) /
// 2 = 227 each, a single one 465. A count of 0 or less leaves out the item cap.
Metrics item_grid_metrics(int group_width, int count)
{
    const int s = px(10, 8);
    const int inner = std::max(px(390, 350), group_width - px(24, 20));
    const int card = px(188, 168);
    int columns = std::max(1, (inner + s) / (card + s));
    if (count > 0)
        columns = std::min(columns, count);
    columns = std::min(columns, 2);
    return {columns, std::max(card, (inner - s * (columns - 1)) / columns)};
}

int clamp_offset(int offset, int groups)
{
    if (groups <= 0)
        return 0;
    // Start of the last page that has groups. Subtracting 1 avoids an empty page on exact
    // multiples: if a page held 20, 40 groups would give 20 and 41 would give 40. An offset inside
    // the range is returned as is, without rounding to a page start.
    const int last = ((groups - 1) / kGroupsPerPage) * kGroupsPerPage;
    return std::clamp(offset, 0, last);
}

std::string page_label(int start, int end, int total, std::size_t selected)
{
    // `start` counts from 0 and `end` is one past the last group shown, so only start gets the +
    // 1: 20 and 40 of 45 read "21-40 di 45".
    std::string text =
        total == 0 ? std::string("Gruppi 0-0 di 0")
                   : "Gruppi " + std::to_string(start + 1) + "-" + std::to_string(end) + " di " + fmt(total);
    if (selected > 0)
        text += " · selezionati " + fmt(static_cast<std::int64_t>(selected));
    return text;
}

std::string start_status(std::size_t count, bool delete_filesystem, std::string_view trash_name)
{
    const std::string n = fmt(static_cast<std::int64_t>(count));
    return delete_filesystem ? "Eliminazione doppioni: 0/" + n + " - cestino " + std::string(trash_name)
                             : "Eliminazione dal catalogo: 0/" + n;
}

std::string progress_status(const Record& p)
{
    const std::string head = fmt(int_of(p, "current")) + "/" + fmt(int_of(p, "total"));
    // The mere presence of the key selects the error text, whatever its value, and takes
    // precedence over the counters below.
    if (p.contains("error"))
        return "Eliminazione doppioni: " + head + " - errore su item " + std::to_string(int_of(p, "item_id"));
    const bool fs = p.contains("delete_filesystem") && p["delete_filesystem"].is_boolean() &&
                    p["delete_filesystem"].get<bool>();
    if (fs)
        return "Eliminazione doppioni: " + head + " - catalogo " + fmt(int_of(p, "catalog_deleted")) +
               ", cartelle " + fmt(int_of(p, "folders_trashed")) + ", gia' cestinate " +
               fmt(int_of(p, "folders_already_trashed")) + ", file " + fmt(int_of(p, "files_trashed"));
    return "Eliminazione dal catalogo: " + head + " - righe " + fmt(int_of(p, "catalog_deleted"));
}

// Works both ways on a text already shown: pausing twice adds the suffix once, and resuming
// removes each occurrence of it. A text that already says "in pausa" in other words is left alone
// when pausing.
std::string paused_status(std::string_view status, bool paused)
{
    std::string text(status);
    constexpr std::string_view suffix = " - in pausa";
    if (paused) {
        if (text.find("in pausa") == std::string::npos)
            text += suffix;
        return text;
    }
    for (auto at = text.find(suffix); at != std::string::npos; at = text.find(suffix))
        text.erase(at, suffix.size());
    return text;
}

FinishedView finished_view(const Record& result)
{
    FinishedView view;
    std::string status = text_of(result, "status");
    // A result without a status is treated as completed.
    if (status.empty())
        status = "completed";
    const auto requested = int_of(result, "requested");
    const auto processed = int_of(result, "processed");
    Selection remaining;
    // Ids that can't be read, or are 0, are dropped, so they neither count as remaining nor get
    // selected again.
    for (const auto& id : list_of(result, "remaining_ids"))
        if (const auto v = mi::int_or_none(id).value_or(0); v != 0)
            remaining.insert(v);
    // At least 1, since a Qt progress bar with both ends of its range at 0 shows a busy indicator
    // instead of a value.
    view.bar_maximum = static_cast<int>(std::max<std::int64_t>(1, requested));
    view.bar_value = static_cast<int>(processed);
    const std::string counts = fmt(processed) + "/" + fmt(requested);
    if (status == "stopped" || !remaining.empty()) {
        // What was not processed becomes the new selection, so the user can resume from it;
        // preserve is set only in this branch.
        view.selection = remaining;
        view.preserve = true;
        view.status_text = (status == "stopped" ? "Eliminazione fermata: "
                                                : "Eliminazione completata con elementi residui: ") +
                           counts + ". Restano selezionati " +
                           fmt(static_cast<std::int64_t>(remaining.size())) + " elementi.";
    } else if (status == "failed") {
        view.status_text = "Eliminazione non completata: controlla il messaggio di errore.";
    } else {
        // Assigns an explicit empty selection, whereas the failed branch leaves the field at its
        // default.
        view.selection = Selection{};
        view.status_text = "Eliminazione completata: " + counts + ".";
    }
    return view;
}

ReportBox report_box(const Record& result)
{
    std::vector<std::string> lines;
    lines.push_back("Elementi processati: " + fmt(int_of(result, "processed")) + "/" +
                    fmt(int_of(result, "requested")));
    lines.push_back("Righe catalogo rimosse: " + fmt(int_of(result, "catalog_deleted")));
    const bool fs = result.contains("delete_filesystem") && result["delete_filesystem"].is_boolean() &&
                    result["delete_filesystem"].get<bool>();
    // The trash folder and moved-file lines appear only when the run also touched the file system,
    // as they mean nothing for a catalogue-only deletion.
    if (fs) {
        const std::string name = text_of(result, "trash_folder_name");
        lines.push_back("Cartella cestino: " + (name.empty() ? std::string("-") : name));
        lines.push_back("Cartelle spostate: " + fmt(int_of(result, "folders_trashed")));
        lines.push_back("Cartelle gia' nel cestino: " + fmt(int_of(result, "folders_already_trashed")));
        lines.push_back("File spostati: " + fmt(int_of(result, "files_trashed")));
    }
    std::size_t remaining = 0;
    for (const auto& id : list_of(result, "remaining_ids"))
        remaining += mi::int_or_none(id).value_or(0) != 0 ? 1 : 0;
    if (remaining > 0)
        lines.push_back("Rimasti da riprendere: " + fmt(static_cast<std::int64_t>(remaining)));
    const Records errors = list_of(result, "errors");
    if (!errors.empty()) {
        lines.push_back("");
        lines.push_back("Errori:");
        // Shows at most 8 errors and sums up the rest: 11 errors give 8 lines and "... altri 3
        // errori". Entries that aren't strings are shown as JSON text.
        for (std::size_t i = 0; i < errors.size() && i < 8; ++i)
            lines.push_back(errors[i].is_string() ? errors[i].get<std::string>() : errors[i].dump());
        if (errors.size() > 8)
            lines.push_back("... altri " + fmt(static_cast<std::int64_t>(errors.size() - 8)) + " errori");
    }
    const Records notes = list_of(result, "skipped");
    if (!notes.empty()) {
        lines.push_back("");
        lines.push_back("Note:");
        // Notes stop at 5 with no line for the remainder, and unlike errors they don't turn the
        // box into a warning.
        for (std::size_t i = 0; i < notes.size() && i < 5; ++i)
            lines.push_back(notes[i].is_string() ? notes[i].get<std::string>() : notes[i].dump());
    }
    ReportBox box;
    // The newline goes before each line but the first, so the text has no trailing break.
    for (std::size_t i = 0; i < lines.size(); ++i)
        box.text += (i == 0 ? "" : "\n") + lines[i];
    box.warning = text_of(result, "status") == "failed" || !errors.empty();
    return box;
}

} // namespace qv::pages::health::duplicates
