/*
 * Keeps the bot's command list as a normalised table that several writers may edit at once.
 * Loading turns the file's bytes into a table with the system commands merged in, and remembers
 * the custom records in saved form as the baseline. Saving compares three sides by trigger: that
 * baseline, the editor's rows and what the file holds inside the guarded edit. The comparison
 * works because the three sides go through saved_record first. A document comes from load or
 * resume, which set the path and baseline that save relies on. The media helpers share the same
 * data root, so a copied file lands where the classification looks.
 */
#include "bot/admin/command_table_doc.h"

#include <map>
#include <set>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/bool_text.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/time_format.h"
#include "bot/admin/bot_paths.h"
#include "bot/conversation/system_commands.h"
#include "bot/runtime/local_media.h"
#include "storage/cache_dirs.h"
#include "storage/data_root.h"
#include "storage/settings/bot_plugin_config.h"

namespace qv::bot::admin {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Limits the read-and-rewrite rounds of a load: a conflict in rounds 1 to 3 starts another, one in
// round 4 is logged and the load ends with the table it has.
constexpr int kLoadAttempts = 4;

auto logger()
{
    return qv::log::get("bot");
}

// Null becomes empty text, a string loses its quotes and other values give their JSON form, so a
// trigger stored as the number 12 reads as "12" instead of throwing.
std::string text_of(const ojson& value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

// Absent key, null and non-object record give the same empty text; a caller that must tell them
// apart has to look at the record itself.
std::string field_text(const ojson& record, std::string_view key)
{
    if (!record.is_object())
        return {};
    const auto it = record.find(key);
    return it == record.end() ? std::string() : text_of(*it);
}

// Accepts the loose forms a hand-edited file may hold: 0 is false, 0.5 is true, text goes through
// the boolean parser with false as its fallback, and null, arrays and objects are false.
bool truthy(const ojson& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        return text::parse_bool_or(text::trim_unicode(value.get<std::string>()), false);
    }
    return false;
}

// The form in which the table checks compare triggers. record_key goes further and applies
// normalize_command_trigger, so the two are not interchangeable.
std::string lower_trimmed(std::string_view text)
{
    return text::to_lower(text::trim_unicode(text));
}

/// The parser's message without the excerpt of the file it quotes.
std::string parse_error_text(const std::exception& e)
{
    std::string text = e.what();
    // The JSON library puts the last token read after this marker. Cutting there keeps command
    // text out of the log and the refusal; a message without the marker stays whole.
    if (const auto cut = text.find("; last read"); cut != std::string::npos)
        text.erase(cut);
    return text;
}

AtomicWriteOptions private_file()
{
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    return options;
}

// Shared by load and save, so an unchanged command list gives the same bytes from either and save
// can compare them with the file.
std::string document_bytes(const ojson& commands)
{
    return pyforms::indent4_raw(ojson{{"commands", commands}});
}

/// Load step 4 over a merged record.
ojson table_record(ojson record)
{
    // Fills a gap only: an icon or media already present keeps its value, whatever its JSON type.
    if (!record.contains("icon"))
        record["icon"] = "";
    if (!record.contains("media"))
        record["media"] = "";
    // An absent key is passed on as null, which the normalisers turn into their defaults: no
    // buttons, and targets that address everyone.
    record["buttons"] = normalize_buttons(record.contains("buttons") ? record["buttons"] : ojson());
    record["targets"] = normalize_targets(record.contains("targets") ? record["targets"] : ojson());
    // Derived from the trigger on each load, so a lock flag edited in the file has no effect.
    record["system_locked"] = is_system_trigger(text::to_lower(field_text(record, "trigger")));
    return record;
}

ojson table_of(const ojson& stored)
{
    ojson table = ojson::array();
    for (const auto& record : merge_system_commands(stored))
        table.push_back(table_record(record));
    return table;
}

/// A record as the save writes it: the known keys only, in their order.
ojson saved_record(const ojson& record)
{
    // operator[] on a const object requires the key to exist, hence the contains test first. A
    // record that is not an object gets the same shape with empty values.
    ojson buttons =
        normalize_buttons(record.is_object() && record.contains("buttons") ? record["buttons"] : ojson());
    // The fixed key order matters beyond looks: ordered_json compares objects as sequences, so two
    // saved records with equal values but different key order would count as different in the
    // merge.
    return ojson{
        {"trigger", text::trimmed_unicode(field_text(record, "trigger"))},
        {"response", field_text(record, "response")},
        {"icon", field_text(record, "icon")},
        {"media", field_text(record, "media")},
        {"buttons", std::move(buttons)},
        {"targets",
         normalize_targets(record.is_object() && record.contains("targets") ? record["targets"] : ojson())},
        {"system_locked",
         truthy(record.is_object() ? record.value("system_locked", ojson(false)) : ojson(false))}};
}

// The identity of a command in the merge: records that differ only in the case of their trigger
// are one command.
std::string record_key(const ojson& record)
{
    return text::to_lower(normalize_command_trigger(field_text(record, "trigger")));
}

// Tells a symbol icon from a path: one code point is taken as the symbol itself and skips the file
// checks, longer text is treated as a possible path.
bool is_single_code_point(std::string_view text)
{
    return !text.empty() && text::is_valid_utf8(text) && text::code_point_count(text) == 1;
}

// The outcome of one read. The list stays an empty array unless the state is ok, and the reason is
// filled only for invalid.
struct Stored
{
    CommandsFileState state = CommandsFileState::missing;
    std::string reason;
    ojson list = ojson::array();
};

/// The stored command list of the bytes as read.
Stored parse_stored(const StampedBytes& read)
{
    Stored out;
    // Existence comes from the stamp, because a missing file and an empty one both have no bytes.
    if (!read.stamp.exists)
        return out;
    // Whitespace alone also counts as empty. This must precede the parse, which would throw on it
    // and turn a file that may be rewritten into an invalid one.
    if (text::trim_unicode(read.bytes).empty()) {
        out.state = CommandsFileState::empty;
        return out;
    }
    try {
        const auto document = ojson::parse(read.bytes);
        if (!document.is_object()) {
            out.state = CommandsFileState::invalid;
            out.reason = "atteso oggetto JSON";
            return out;
        }
        // An object without a commands array, or with another type under that key, still counts as
        // ok and leaves the list empty.
        out.state = CommandsFileState::ok;
        if (const auto it = document.find("commands"); it != document.end() && it->is_array())
            out.list = *it;
    } catch (const std::exception& e) {
        out.state = CommandsFileState::invalid;
        out.reason = parse_error_text(e);
    }
    return out;
}

/// The custom records of a stored list in the saved form, keyed by lower-case trigger, in merge order.
std::vector<std::pair<std::string, ojson>> custom_records(const ojson& stored)
{
    std::vector<std::pair<std::string, ojson>> out;
    for (const auto& record : merge_system_commands(stored)) {
        const auto key = record_key(record);
        // System records are left out because they take no part in the three-way comparison; the
        // merge with the system commands adds them again before writing.
        if (key.empty() || is_system_trigger(key))
            continue;
        ojson saved = saved_record(record);
        // Save forces the same value on the editor's rows, so a stray flag in the file cannot make
        // an untouched record look changed.
        saved["system_locked"] = false;
        out.emplace_back(key, std::move(saved));
    }
    return out;
}

/// The media checks of one output record: warnings logged, the outside ones collected.
void check_media(const ojson& record,
                 const MediaClassifier& classify,
                 std::set<std::string>& seen,
                 std::vector<std::string>& warnings)
{
    // Logs each occurrence, but the set shared by the whole save lets one path used by several
    // commands give a single warning to the user.
    auto outside = [&](const std::string& text) {
        logger()->warn("Media fuori dalle cartelle del bot: il bot non lo invierà: {}", text);
        if (seen.insert(text).second)
            warnings.push_back("Media fuori dalle cartelle del bot: il bot non lo invierà: " + text);
    };
    // A missing image is passed over in silence here; only an existing file outside the bot's
    // folders is reported.
    auto image_icon = [&](const std::string& icon) {
        if (icon.empty() || is_single_code_point(icon))
            return;
        if (classify(icon) == MediaPlace::outside)
            outside(icon);
    };
    // Expects a record from saved_record: value() throws when the stored type is not a string, and
    // that form guarantees strings.
    const std::string media = record.value("media", std::string());
    if (!media.empty()) {
        const auto place = classify(media);
        if (place == MediaPlace::missing)
            logger()->warn("Media comando non trovato, salvo comunque con fallback testuale: {}", media);
        else if (place == MediaPlace::outside)
            outside(media);
    }
    image_icon(record.value("icon", std::string()));
    for (const auto& button : record["buttons"]) {
        const std::string type = button.value("type", std::string());
        const std::string argument = button.value("argument", std::string());
        if (type == "media") {
            // An empty argument counts as missing without asking the classifier.
            const auto place = argument.empty() ? MediaPlace::missing : classify(argument);
            if (place == MediaPlace::missing)
                logger()->warn("Media pulsante non trovato, salvo comunque con fallback: {}", argument);
            else if (place == MediaPlace::outside)
                outside(argument);
        }
        const std::string icon = button.value("icon", std::string());
        std::error_code ec;
        // Only an absolute path can be reported as missing, since a relative one has no single
        // base to test here. The error_code overload turns a failed lookup into "does not exist"
        // instead of an exception.
        if (!icon.empty() && !is_single_code_point(icon) && fs::path(icon).is_absolute() &&
            !fs::exists(fs::path(icon), ec))
            logger()->warn("Icona pulsante non trovata, salvo comunque: {}", icon);
        else
            image_icon(icon);
    }
}

fs::path bot_data_root()
{
    // A blank variable counts as unset. The home shorthand is expanded before the path is made
    // absolute, since otherwise it would be taken as a folder under the working directory.
    const std::string root(text::trim_unicode(env_text("QUIVERLY_ROOT").value_or("")));
    return root.empty() ? storage::data_root() : fs::absolute(storage::expand_user(root));
}

} // namespace

const char* commands_file_state_name(CommandsFileState state)
{
    switch (state) {
    case CommandsFileState::missing:
        return "missing";
    case CommandsFileState::empty:
        return "empty";
    case CommandsFileState::invalid:
        return "invalid";
    case CommandsFileState::ok:
        return "ok";
    }
    return "ok";
}

// Existence is settled first and confinement second, so a path that resolves to nothing is missing
// even if it points outside the bot's folders.
MediaPlace classify_media_text(std::string_view text)
{
    const auto found = resolve_media_path(text, default_media_path_bases());
    if (!found)
        return MediaPlace::missing;
    LocalMediaRoots roots;
    roots.data_root = bot_data_root();
    roots.resources = storage::settings::bot_plugin_resource_dir();
    // A cache directory that cannot be obtained is not an error: the file is then judged against
    // the data root and the resource folder alone.
    if (auto cache = storage::get_cache_dir(); cache.ok())
        roots.caches.push_back(cache.value());
    return resolve_local_media(*found, roots) ? MediaPlace::inside : MediaPlace::outside;
}

// Gives each button the same four keys. A plain string is shorthand for a text button with that
// label, and other types are dropped: ["Ciao", 5] yields one button. Its own output passes through
// unchanged, so load and save can both apply it.
ojson normalize_buttons(const ojson& buttons)
{
    ojson out = ojson::array();
    if (!buttons.is_array())
        return out;
    for (const auto& button : buttons) {
        if (button.is_string()) {
            out.push_back(ojson{{"label", text::trimmed_unicode(button.get<std::string>())},
                                {"type", "text"},
                                {"argument", ""},
                                {"icon", ""}});
        } else if (button.is_object()) {
            std::string type = text::trimmed_unicode(field_text(button, "type"));
            if (type.empty())
                type = "text";
            // Argument and icon keep their outer spaces, unlike label and type.
            out.push_back(ojson{{"label", text::trimmed_unicode(field_text(button, "label"))},
                                {"type", type},
                                {"argument", field_text(button, "argument")},
                                {"icon", field_text(button, "icon")}});
        }
    }
    return out;
}

ojson normalize_targets(const ojson& targets)
{
    if (!targets.is_object())
        return ojson{{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}};
    // Trims the entries, drops blanks and repeats, and keeps first-seen order: [" a ", "a", 7]
    // becomes ["a", "7"]. A missing or non-array list is empty.
    auto cleaned = [&targets](std::string_view key) {
        ojson out = ojson::array();
        std::set<std::string> seen;
        const auto it = targets.find(key);
        if (it == targets.end() || !it->is_array())
            return out;
        for (const auto& item : *it) {
            auto text = text::trimmed_unicode(text_of(item));
            if (!text.empty() && seen.insert(text).second)
                out.push_back(std::move(text));
        }
        return out;
    };
    ojson out{{"all", targets.contains("all") && truthy(targets["all"])},
              {"bot_types", cleaned("bot_types")},
              {"bot_keys", cleaned("bot_keys")}};
    // With "all" off and both lists empty the command would address nobody, so that combination is
    // turned into "all". Lists given together with "all" are kept.
    if (!out["all"].get<bool>() && out["bot_types"].empty() && out["bot_keys"].empty())
        out["all"] = true;
    return out;
}

std::string check_command_table(const ojson& table)
{
    std::set<std::string> triggers;
    bool duplicate = false;
    for (const auto& record : table) {
        const auto trigger = lower_trimmed(field_text(record, "trigger"));
        if (trigger.empty())
            return "Tutti i comandi devono avere un trigger non vuoto.";
        // The duplicate is only noted here, so an empty trigger further down takes precedence:
        // "a", "A", "" is refused for the empty one. System rows take part too, so a custom row
        // cannot repeat a system trigger.
        duplicate = duplicate || !triggers.insert(trigger).second;
    }
    if (duplicate)
        return "Trigger duplicati non permessi.";
    for (const auto& record : table) {
        if (is_system_trigger(lower_trimmed(field_text(record, "trigger"))))
            continue;
        // Judges the form that will be written: a label of spaces is trimmed to nothing and
        // refused, and a string button is checked like an object.
        const ojson saved = saved_record(record);
        for (const auto& button : saved["buttons"]) {
            if (button["label"].get<std::string>().empty())
                return "Ogni pulsante richiede un'etichetta.";
            const std::string argument = button["argument"].get<std::string>();
            if (button["type"] == "link" && !argument.starts_with("http://") &&
                !argument.starts_with("https://"))
                return "URL non valido: '" + argument + "'.";
        }
    }
    return {};
}

std::string save_message(const CommandSaveOutcome& outcome)
{
    std::string text = "Comandi salvati correttamente.";
    for (const auto& warning : outcome.warnings)
        text += "\n" + warning;
    return text;
}

std::string merge_status(const CommandSaveOutcome& outcome)
{
    if (outcome.merged <= 0)
        return {};
    return "commands.json era cambiato altrove: unite " + std::to_string(outcome.merged) + " modifiche";
}

// Each round rebuilds state, table and baseline from a fresh read, so after a conflict nothing of
// the replaced version remains.
CommandTableDocument CommandTableDocument::load(const fs::path& path)
{
    CommandTableDocument doc;
    doc.m_path = path;
    for (int attempt = 1;; ++attempt) {
        auto read = read_file_stamped(path);
        if (!read.ok()) {
            logger()->error("CommandsWidget: errore caricamento commands.json: {}", read.error().message);
            doc.m_state = CommandsFileState::invalid;
            doc.m_invalid_reason = read.error().message;
            // A failed read gives a usable table of system commands and writes nothing. With an
            // empty baseline, a later save treats custom records it finds in the file, and that
            // the editor lacks, as added elsewhere and keeps them.
            doc.m_table = table_of(ojson::array());
            doc.m_baseline = ojson::array();
            return doc;
        }
        auto stored = parse_stored(read.value());
        doc.m_state = stored.state;
        doc.m_invalid_reason = stored.reason;
        if (stored.state == CommandsFileState::empty)
            logger()->error("CommandsWidget: errore caricamento commands.json: {}", "documento vuoto");
        if (stored.state == CommandsFileState::invalid)
            logger()->error("CommandsWidget: errore caricamento commands.json: {}", stored.reason);
        doc.m_table = table_of(stored.list);
        doc.m_baseline = ojson::array();
        for (auto& [key, record] : custom_records(stored.list))
            doc.m_baseline.push_back(std::move(record));
        // An unparsable file holds the owner's bytes: it stays until a save the owner allows.
        if (stored.state == CommandsFileState::invalid)
            return doc;
        // Compares values, not bytes: a file that differs only in indentation is left alone, while
        // a missing key or another key order causes a rewrite.
        if (stored.state == CommandsFileState::ok && doc.m_table == stored.list)
            return doc;
        // The stamp of the read ties the write to the bytes the table was built from, so a version
        // written in between is reported as a conflict instead of being overwritten.
        auto written = write_file_guarded(path, document_bytes(doc.m_table), read->stamp, private_file());
        if (!written.ok() && is_write_conflict(written.error()) && attempt < kLoadAttempts)
            continue; // another writer replaced it meanwhile: read that one
        // A failed rewrite does not spoil the load: the table stays usable and the state still
        // says missing or empty if it was.
        if (!written.ok())
            logger()->error("CommandsWidget: impossibile aggiornare commands.json: {}",
                            written.error().message);
        else if (doc.m_state != CommandsFileState::ok)
            doc.m_state = CommandsFileState::ok;
        return doc;
    }
}

CommandTableDocument CommandTableDocument::resume(const fs::path& path, const ojson& table)
{
    CommandTableDocument doc;
    doc.m_path = path;
    doc.m_state = CommandsFileState::ok;
    // The table is kept as given, without normalising; only the baseline derived from it goes
    // through the saved form.
    doc.m_table = table.is_array() ? table : ojson::array();
    doc.m_baseline = ojson::array();
    for (auto& [key, record] : custom_records(doc.m_table))
        doc.m_baseline.push_back(std::move(record));
    return doc;
}

Result<CommandSaveOutcome> CommandTableDocument::save(const ojson& table, const CommandSaveOptions& options)
{
    if (!table.is_array())
        return Error(ErrorCode::invalid_argument, "tabella dei comandi non valida");
    // What can be refused from the table alone is refused before the disk is touched.
    if (auto stop = check_command_table(table); !stop.empty())
        return Error(ErrorCode::invalid_argument, std::move(stop));
    const MediaClassifier classify =
        options.classify ? options.classify : MediaClassifier(classify_media_text);

    // Indexes the baseline by trigger; in the merge, a key absent here means the record was
    // unknown at load time.
    std::map<std::string, ojson> base;
    for (const auto& record : m_baseline)
        base.emplace(record_key(record), record);

    CommandSaveOutcome outcome;
    std::set<std::string> warned;
    for (const auto& row : table) {
        if (is_system_trigger(lower_trimmed(field_text(row, "trigger"))))
            continue;
        ojson mine = saved_record(row);
        mine["system_locked"] = false;
        // Media problems never stop the save. The check runs once, ahead of the guarded edit, and
        // covers the editor's rows only, not records taken in from elsewhere.
        check_media(mine, classify, warned, outcome.warnings);
    }

    if (const auto made = ensure_directory(m_path.parent_path(), kPrivateDirMode); !made.ok())
        return made.error();
    const auto saved = edit_file_guarded(
        m_path,
        [&](const StampedBytes& read) -> Result<std::optional<std::string>> {
            // The results are reset at the start, so running this function again on newer bytes
            // does not count a change twice or keep rows of an earlier attempt.
            outcome.merged = 0;
            outcome.table = ojson::array();
            outcome.invalid_copy.clear();
            const auto stored = parse_stored(read);
            if (stored.state == CommandsFileState::invalid) {
                if (!options.replace_invalid)
                    return Error(ErrorCode::corrupt,
                                 "commands.json non valido: " + stored.reason +
                                     ". Il file non verrà sovrascritto.");
                fs::path copy = m_path;
                copy += ".invalid-" + file_stamp();
                AtomicWriteOptions keep;
                keep.file_mode = kPrivateFileMode;
                // An earlier copy is never overwritten. If the stamped name is taken, the file's
                // modification time is added; if that fails too, the error ends the edit and the
                // unparsable file stays in place.
                keep.replace_existing = false;
                if (auto kept = write_file_atomic(copy, read.bytes, keep); !kept.ok()) {
                    if (kept.error().code != ErrorCode::already_exists)
                        return kept.error();
                    copy += "-" + std::to_string(read.stamp.mtime_ns);
                    QV_TRY_VOID(write_file_atomic(copy, read.bytes, keep));
                }
                outcome.invalid_copy = copy;
            }
            // What the file holds now; a missing, empty or unparsable one tells of no change elsewhere.
            std::vector<std::pair<std::string, ojson>> theirs_order;
            // Without this substitution a missing file would look as if each record had been
            // removed elsewhere, and the editor's untouched rows would be dropped from the save.
            if (stored.state == CommandsFileState::ok)
                theirs_order = custom_records(stored.list);
            else
                for (const auto& [key, record] : base)
                    theirs_order.emplace_back(key, record);
            std::map<std::string, ojson> theirs(theirs_order.begin(), theirs_order.end());

            ojson result = ojson::array();
            std::set<std::string> seen;
            for (const auto& row : table) {
                // System rows stay in the editor's table but not in the result, where
                // merge_system_commands supplies them.
                if (is_system_trigger(lower_trimmed(field_text(row, "trigger")))) {
                    outcome.table.push_back(row);
                    continue;
                }
                ojson mine = saved_record(row);
                mine["system_locked"] = false;
                const auto key = record_key(mine);
                // The table check compared trimmed triggers, this key is the normalised one;
                // should two rows meet here, the first wins.
                if (!seen.insert(key).second)
                    continue;
                const auto was = base.find(key);
                // Example with baseline response "A": editor "A" and file "B" keeps "B" and counts
                // one merge; editor "A" and no such record in the file drops the row and counts
                // one; editor "C" and file "B" falls through and writes "C".
                if (was != base.end() && was->second == mine) {
                    const auto now = theirs.find(key);
                    if (now == theirs.end()) {
                        ++outcome.merged; // removed elsewhere, untouched here
                        continue;
                    }
                    if (now->second != was->second)
                        ++outcome.merged;
                    result.push_back(now->second);
                    outcome.table.push_back(table_record(now->second));
                    continue;
                }
                // Changed or added here: the file's version is not consulted and nothing is
                // counted as merged.
                result.push_back(mine);
                outcome.table.push_back(row);
            }
            // What remains are records in the file without a row in the table. One equal to the
            // baseline was deleted in the editor and goes; one that is new or differs from it was
            // touched elsewhere and comes back.
            for (const auto& [key, record] : theirs_order) {
                if (seen.contains(key))
                    continue;
                const auto was = base.find(key);
                if (was != base.end() && was->second == record)
                    continue; // removed here
                ++outcome.merged;
                result.push_back(record);
                outcome.table.push_back(table_record(record));
                seen.insert(key);
            }

            outcome.written = ojson::array();
            for (const auto& record : merge_system_commands(result)) {
                ojson out = saved_record(record);
                // The rows in the result carry false, so the lock is set again from the trigger
                // once the system commands have joined.
                out["system_locked"] = is_system_trigger(record_key(record));
                outcome.written.push_back(std::move(out));
            }
            std::string bytes = document_bytes(outcome.written);
            // The empty optional stands for "nothing to write": the existing file already holds
            // exactly these bytes.
            if (read.stamp.exists && bytes == read.bytes)
                return std::optional<std::string>();
            return std::optional<std::string>(std::move(bytes));
        },
        private_file());
    // Leaves the document as it was, so another attempt still compares against the old baseline.
    if (!saved.ok())
        return saved.error();
    // The next save measures changes against what was just written, including records taken in
    // from elsewhere; otherwise they would count as merged again.
    m_baseline = ojson::array();
    for (const auto& record : outcome.written)
        if (!record.value("system_locked", false))
            m_baseline.push_back(record);
    // Takes the merged table in the editor's row order, not the written list, so the rows do not
    // jump after a save.
    m_table = outcome.table;
    m_state = CommandsFileState::ok;
    m_invalid_reason.clear();
    return outcome;
}

fs::path bot_media_dir()
{
    return bot_data_root() / "plugin" / "bot" / "media";
}

Result<std::string> copy_into_bot_media(const fs::path& source)
{
    const fs::path dir = bot_media_dir();
    std::error_code ec;
    // Directories and other non-regular files are refused with the same error as a missing one.
    if (!fs::is_regular_file(source, ec))
        return Error(ErrorCode::not_found, "file non trovato: " + source.string());
    QV_TRY_VOID(ensure_directory(dir, kPrivateDirMode));
    const fs::path name = source.filename();
    // Canonical forms resolve links and dot segments, so the folder is recognised under another
    // spelling. A file in one of its subfolders does not match and is copied.
    if (fs::weakly_canonical(source, ec).parent_path() == fs::weakly_canonical(dir, ec))
        return "plugin/bot/media/" + name.string();
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    options.dir_mode = kPrivateDirMode;
    // Lets the copy itself discover that a name is taken, which leaves no gap between a test and
    // the write for another process to use.
    options.replace_existing = false;
    const std::string stem = name.stem().string();
    const std::string ext = name.extension().string();
    // With "foto.jpg" taken the next try is "foto (2).jpg". Only a taken name moves on to the next
    // number; another error, such as a full disk, ends the search at once.
    for (int n = 1; n <= 10000; ++n) {
        const std::string candidate = n == 1 ? name.string() : stem + " (" + std::to_string(n) + ")" + ext;
        auto copied = copy_file_atomic(source, dir / candidate, options);
        if (copied.ok())
            return "plugin/bot/media/" + candidate;
        if (copied.error().code != ErrorCode::already_exists)
            return copied.error();
    }
    return Error(ErrorCode::already_exists, "troppi file con il nome " + name.string());
}

} // namespace qv::bot::admin
