/*
 * Turns the JSON command file into an immutable table and derives from it the commands a bot may
 * use, the keyboards that offer them and the start message. Loading merges the system commands
 * into the file's list and writes the normalised list back only when it differs and no other save
 * came in between. The table source caches the result under a mutex and loads again when its file
 * watch reports a change. Buttons for configured values carry a hash of the value, and a press is
 * resolved by hashing the current table's values again, so both sides must keep the same kinds and
 * the same hash input.
 */
#include "bot/conversation/command_table.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/file_change_watch.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "bot/conversation/callback_data.h"
#include "bot/conversation/system_commands.h"
#include "bot/runtime/app_links.h"
#include "bot/runtime/bot_config_view.h"
#include "identities/bot_tokens.h"

namespace qv::bot {
namespace {

using ojson = nlohmann::ordered_json;

/// How often a rewrite gives way to an editor's save before the table is kept as read.
constexpr int kLoadAttempts = 4;

// Tolerates hand-written values: a missing key or null gives an empty string, and a value that is
// not a string gives its JSON text, so 5 becomes "5" and true becomes "true".
std::string text_field(const ojson& entry, std::string_view key)
{
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// `all` alone opens the command to every bot; the two lists matter only once `all` is false.
ojson default_targets()
{
    return ojson{{"all", true}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}};
}

// Nullopt drops the entry from the table. As the loader compares the resulting list with the
// file's, a dropped entry also makes the file differ and be rewritten without it.
std::optional<CommandRecord> record_of(const ojson& entry)
{
    if (!entry.is_object() || !entry.contains("trigger"))
        return std::nullopt;
    CommandRecord record;
    record.trigger = normalize_command_trigger(text::trimmed_unicode(text_field(entry, "trigger")));
    // Tested after trimming and normalising, since either may leave nothing of the trigger.
    if (record.trigger.empty())
        return std::nullopt;
    record.response = text_field(entry, "response");
    record.icon = text_field(entry, "icon");
    record.media = text_field(entry, "media");
    const auto targets = entry.find("targets");
    // An object is kept as it stands, unknown keys included; any other value is replaced by the
    // default.
    record.targets = targets != entry.end() && targets->is_object() ? *targets : default_targets();
    // Worked out from the trigger; a `system_locked` value in the entry is not read here.
    record.system_locked = is_system_trigger(text::to_lower(record.trigger));
    // Buttons with an empty label or argument are kept, so that the stored list does not lose
    // them; command_buttons_to_rows leaves them out when it builds the keyboard.
    if (const auto buttons = entry.find("buttons"); buttons != entry.end() && buttons->is_array()) {
        for (const auto& b : *buttons) {
            if (!b.is_object())
                continue;
            CommandButton button;
            button.label = text::trimmed_unicode(text_field(b, "label"));
            button.type = text::trimmed_unicode(text_field(b, "type"));
            if (button.type.empty())
                button.type = "text";
            button.argument = text::trimmed_unicode(text_field(b, "argument"));
            button.icon = text::trimmed_unicode(text_field(b, "icon"));
            record.buttons.push_back(std::move(button));
        }
    }
    return record;
}

// Keeps the order of the list. The lookups return the first match, so of two records with the same
// trigger the earlier one is found.
std::vector<CommandRecord> records_of(const ojson& merged)
{
    std::vector<CommandRecord> out;
    for (const auto& entry : merged)
        if (auto record = record_of(entry))
            out.push_back(std::move(*record));
    return out;
}

ojson list_of(const std::vector<CommandRecord>& commands)
{
    ojson list = ojson::array();
    for (const auto& command : commands)
        list.push_back(command.to_json());
    return list;
}

log::Logger& bot_log()
{
    return *log::get("bot");
}

// Tells load_command_table what to do with the file: `unparsable` forbids writing, `rewrite` asks
// for it, and with neither the file is written only if `raw` differs from the normalised list.
// `raw` stays an empty array unless a command list was read, and the table then comes from the
// system commands alone.
struct ReadOutcome
{
    FileStamp stamp;
    ojson raw = ojson::array();
    bool rewrite = false;
    bool unparsable = false; // kept as it is: the owner's bytes, for the editor to show
};

/// Logs an unparsable file once per version of it, not at every load.
void warn_unparsable_once(const std::filesystem::path& file, const FileStamp& stamp, std::string_view why)
{
    static std::mutex lock;
    static std::map<std::string, FileStamp> logged;
    const std::lock_guard guard(lock);
    // Holds the last stamp reported for each path: the same bad version is logged once, and a
    // later save that is still bad is logged again. The map outlives the call, hence the mutex.
    auto& last = logged[file.string()];
    if (last == stamp)
        return;
    last = stamp;
    bot_log().warn("core: {} non valido, uso i comandi di sistema: {}", file.string(), why);
}

// Sorts the file's state into the flags above. A missing or blank file and an object without a
// `commands` array, such as `{}`, ask for a rewrite; broken JSON, or valid JSON that is not an
// object, such as `[1]`, is left alone.
ReadOutcome read_commands(const std::filesystem::path& file)
{
    ReadOutcome out;
    out.stamp = stamp_of(file);
    if (!out.stamp.exists) {
        out.rewrite = true;
        return out;
    }
    auto bytes = read_file(file);
    if (!bytes.ok()) {
        bot_log().warn("core: errore caricamento {}: {}", file.string(), bytes.error().message);
        out.rewrite = true;
        return out;
    }
    // The stamp of what was read: a save between the stat and the read shows as a change below.
    out.stamp = stamp_of(file);
    if (text::trim_unicode(bytes.value()).empty()) {
        out.rewrite = true; // an empty file is not invalid: nothing in it to keep
        return out;
    }
    try {
        const auto document = ojson::parse(bytes.value());
        if (!document.is_object()) {
            out.unparsable = true;
            warn_unparsable_once(file, out.stamp, "atteso oggetto JSON");
        } else if (document.contains("commands") && document["commands"].is_array()) {
            out.raw = document["commands"];
        } else {
            out.rewrite = true;
        }
    } catch (const std::exception& e) {
        out.unparsable = true;
        warn_unparsable_once(file, out.stamp, e.what());
    }
    return out;
}

} // namespace

// The key order is part of the file's normal form, because ordered_json keeps it and compares it.
// Adding or moving a key here makes existing files differ from their normalised list, so they are
// rewritten at their next load.
ojson CommandRecord::to_json() const
{
    ojson buttons_json = ojson::array();
    for (const auto& b : buttons)
        buttons_json.push_back(
            ojson{{"label", b.label}, {"type", b.type}, {"argument", b.argument}, {"icon", b.icon}});
    return ojson{{"trigger", trigger},
                 {"response", response},
                 {"icon", icon},
                 {"media", media},
                 {"buttons", std::move(buttons_json)},
                 {"targets", targets.is_object() ? targets : default_targets()},
                 {"system_locked", system_locked}};
}

CommandTable::CommandTable(std::vector<CommandRecord> commands)
    : m_commands(std::move(commands))
{}

// The merge runs twice, first over the raw entries and then over the records made from them.
// Triggers can change in between, by trimming and normalising, so the second merge sees them in
// their final form.
CommandTable CommandTable::from_raw(const ojson& raw_commands)
{
    const auto first = records_of(merge_system_commands(raw_commands));
    return CommandTable(records_of(merge_system_commands(list_of(first))));
}

ojson CommandTable::to_document() const
{
    return ojson{{"commands", list_of(m_commands)}};
}

// Expects a trigger already in lower case; only the stored side is lowered here. The pointer leads
// into this table and is valid only while the table lives.
const CommandRecord* CommandTable::find_lower(std::string_view lower_trigger) const
{
    for (const auto& command : m_commands)
        if (text::to_lower(command.trigger) == lower_trigger)
            return &command;
    return nullptr;
}

// Case counts here, and the argument is compared as given: only the stored trigger is trimmed.
const CommandRecord* CommandTable::find_exact(std::string_view trigger) const
{
    for (const auto& command : m_commands)
        if (text::trim_unicode(command.trigger) == trigger)
            return &command;
    return nullptr;
}

// Goes the same way as a file with an empty command list, but without touching the disk.
CommandTablePtr system_command_table()
{
    return std::make_shared<const CommandTable>(CommandTable::from_raw(ojson::array()));
}

// Gives a table in every case: a rewrite that fails or is given up is only logged, and the table
// of the last read is returned. Each round reads the file afresh, so a retry never writes a list
// made from older contents.
CommandTablePtr load_command_table(const std::filesystem::path& file, const CommandLoadHooks* hooks)
{
    for (int attempt = 1;; ++attempt) {
        auto read = read_commands(file);
        auto table = std::make_shared<const CommandTable>(CommandTable::from_raw(read.raw));
        const auto list = table->to_document()["commands"];
        // Without the comparison each load of a valid file would write it again, and each of those
        // writes would be a change for the watch to report.
        if (read.unparsable || (!read.rewrite && read.raw == list))
            return table;
        // The hook runs after the read and before the stamp is compared, so a save made inside it
        // is treated like an editor's.
        if (hooks != nullptr && hooks->before_rewrite)
            hooks->before_rewrite();
        // The editor may have saved since the read: its edit wins, and the file is read again.
        if (stamp_of(file) != read.stamp) {
            // With four attempts, the first three conflicts lead to a new read and the fourth
            // leaves the file as the editor saved it.
            if (attempt < kLoadAttempts)
                continue;
            bot_log().warn("core: {} cambiato durante la riscrittura, lasciato com'è", file.string());
            return table;
        }
        AtomicWriteOptions options;
        options.file_mode = kPrivateFileMode;
        options.dir_mode = kPrivateDirMode;
        // The stamp of the read goes along with the write, so a save that lands after the
        // comparison above can still be refused as a conflict. It then takes the same way round
        // the loop.
        auto written =
            write_file_guarded(file, pyforms::indent4_raw(table->to_document()), read.stamp, options);
        if (!written.ok() && is_write_conflict(written.error()) && attempt < kLoadAttempts)
            continue;
        // Also reached by a conflict on the last attempt, which is logged like any other failed
        // write.
        if (!written.ok())
            bot_log().warn("core: riscrittura {} fallita: {}", file.string(), written.error().message);
        return table;
    }
}

CommandTableSource::CommandTableSource(std::function<std::filesystem::path()> path)
    : m_path(std::move(path))
    , m_watch(std::make_unique<FileChangeWatch>())
{}

// Defined here, where FileChangeWatch is a complete type, as destroying the unique_ptr needs it.
CommandTableSource::~CommandTableSource() = default;

// May be null before the first load, or out of date: it does not look at the file. It still takes
// the lock that get() holds while loading, so it can wait for a load to end.
CommandTablePtr CommandTableSource::cached() const
{
    std::lock_guard lock(m_lock);
    return m_table;
}

bool CommandTableSource::stale() const
{
    std::lock_guard lock(m_lock);
    // Without a usable watch every read goes to the file (its own checks keep that cheap enough).
    return !m_table || !m_watching || m_watch->generation() != m_generation;
}

// The lock is held through the load, so callers that arrive together wait for one load and then
// share its table. A table handed out earlier stays valid for its holders, since only the pointer
// is replaced.
CommandTablePtr CommandTableSource::get()
{
    std::lock_guard lock(m_lock);
    if (m_table && m_watching && m_watch->generation() == m_generation)
        return m_table;
    const auto file = m_path();
    // A watch that could not be set up is tried again at the next call; until it works, every call
    // loads the file.
    if (!m_watching)
        m_watching = m_watch->watch(file);
    // The generation is taken before the read: a change during the load shows at the next call.
    m_generation = m_watch->generation();
    m_table = load_command_table(file, &hooks);
    ++m_loads;
    return m_table;
}

std::size_t CommandTableSource::loads() const
{
    std::lock_guard lock(m_lock);
    return m_loads;
}

// Empty when there is no token or no key can be made from it. An empty key matches no `bot_keys`
// list, so such a bot gets only the commands opened to it by `all` or by its type.
std::string current_bot_key(const BotConfigView& cfg)
{
    try {
        const auto token = text::trim_ascii(cfg.bot_token);
        return token.empty() ? std::string() : identities::bot_key(token);
    } catch (const std::exception&) {
        return {};
    }
}

// Missing or empty targets, and targets without `all`, open the command to every bot. Only a false
// `all` brings in the lists, and one match in either is enough: {"all": false, "bot_types": ["x"]}
// admits bots of type x whatever their key.
bool command_allowed_for_bot(const CommandRecord& command,
                             std::string_view bot_key,
                             std::string_view bot_type)
{
    const auto& targets = command.targets;
    if (!targets.is_object() || targets.empty())
        return true;
    const auto all = targets.find("all");
    // The dump and parse turn the ordered value into the plain nlohmann::json handed to `truthy`.
    if (all == targets.end() || pyforms::truthy(nlohmann::json::parse(all->dump())))
        return true;
    // An unknown type or key never matches, even if the list holds an empty string. Items that are
    // not strings are skipped.
    auto listed = [&targets](std::string_view key, std::string_view wanted) {
        const auto it = targets.find(key);
        if (it == targets.end() || !it->is_array() || wanted.empty())
            return false;
        for (const auto& item : *it)
            if (item.is_string() && text::trim_unicode(item.get<std::string>()) == wanted)
                return true;
        return false;
    };
    return listed("bot_types", bot_type) || listed("bot_keys", bot_key);
}

// The pointers lead into `table`, which must outlive the result.
std::vector<const CommandRecord*>
commands_for_bot(const CommandTable& table, std::string_view bot_key, std::string_view bot_type)
{
    std::vector<const CommandRecord*> out;
    for (const auto& command : table.commands())
        if (command_allowed_for_bot(command, bot_key, bot_type))
            out.push_back(&command);
    return out;
}

// The zero byte keeps kind and value apart: without it ("c", "mx") and ("cm", "x") would hash
// alike. The kind is trimmed and lowered, but the value counts byte for byte. A token of fixed
// length matters because Telegram limits callback data to 64 bytes, while a value can be of any
// length.
std::string config_callback_token(std::string_view kind, std::string_view value)
{
    std::string input = text::to_lower_ascii(text::trim_ascii(kind));
    input.push_back('\0');
    input.append(value);
    return crypto::to_hex(crypto::sha256(input)).substr(0, kConfigCallbackTokenHex);
}

// Throws CallbackDataError for a kind other than these four or for a blank value, so callers test
// the value first where it may be blank. The value is trimmed only for that test; the token is
// made from it as given.
std::string config_callback_data(std::string_view kind, std::string_view value)
{
    const auto k = text::to_lower_ascii(text::trim_ascii(kind));
    if ((k != "c" && k != "m" && k != "p" && k != "t") || text::trim_unicode(value).empty())
        throw CallbackDataError("callback config incompleta");
    return callback_data("cfg", {k, config_callback_token(k, value)});
}

// Gathers the values a button of this kind may stand for, from the commands open to this bot only:
// once a command is withdrawn from the bot, its old buttons no longer resolve. The set also merges
// equal arguments of different buttons.
std::set<std::string>
configured_callback_values(const CommandTable& table, std::string_view bot_key, std::string_view kind)
{
    std::set<std::string> values;
    for (const auto* command : commands_for_bot(table, bot_key)) {
        if (kind == "c") {
            if (!command->trigger.empty())
                values.insert(command->trigger);
            continue;
        }
        // Kinds such as `p` have no values in the table and give an empty set; resolve_token_among
        // takes a list of the caller's own.
        if (kind != "t" && kind != "m")
            continue;
        for (const auto& button : command->buttons) {
            auto type = text::to_lower(text::trim_unicode(button.type));
            if (type.empty())
                type = "text";
            // The argument goes in as stored, just as command_buttons_to_rows hashes it. Trimming
            // it on one side only would change the token and break the button.
            if ((kind == "t" ? type == "text" : type == "media") &&
                !text::trim_unicode(button.argument).empty())
                values.insert(button.argument);
        }
    }
    return values;
}

// A hash cannot be turned back, so every candidate is hashed and compared. The result is empty
// when nothing matches or when two different values share the token: no answer is better than the
// wrong one.
std::string
resolve_token_among(const std::vector<std::string>& values, std::string_view kind, std::string_view token)
{
    const auto wanted = text::to_lower_ascii(text::trim_ascii(token));
    if (wanted.size() != kConfigCallbackTokenHex)
        return {};
    std::string found;
    int matches = 0;
    for (const auto& value : values) {
        if (config_callback_token(kind, value) == wanted) {
            // Counts different values and not hits: the list {a, a} still gives one match, while
            // two distinct values with the same token give two and so no result.
            if (matches == 0 || value != found)
                ++matches;
            found = value;
        }
    }
    return matches == 1 ? found : std::string();
}

// A value edited after its button was sent no longer resolves, because its new token differs from
// the one in the button.
std::string resolve_config_callback_value(const CommandTable& table,
                                          std::string_view bot_key,
                                          std::string_view kind,
                                          std::string_view token)
{
    const auto values = configured_callback_values(table, bot_key, kind);
    return resolve_token_among(std::vector<std::string>(values.begin(), values.end()), kind, token);
}

std::optional<std::string> link_button_address(std::string_view argument)
{
    const auto address = text::trim_ascii(argument);
    const auto lower = text::to_lower_ascii(address);
    for (const std::string_view scheme : {"http://", "https://", "tg://"})
        if (lower.starts_with(scheme) && lower.size() > scheme.size() &&
            address.find_first_of(" \t\r\n") == std::string_view::npos)
            return std::string(address);
    return std::nullopt;
}

// Counts code points and not visible characters: "🎬" passes, while "ab" and an emoji followed by a
// variation selector, such as "❤️", have two and give an empty string.
std::string single_code_point_icon(std::string_view icon)
{
    const auto trimmed = text::trim_unicode(icon);
    return text::code_point_count(trimmed) == 1 ? std::string(trimmed) : std::string();
}

std::vector<std::vector<mtproto::InlineButton>>
command_buttons_to_rows(const std::vector<CommandButton>& buttons, int max_per_row)
{
    // Zero or a negative limit becomes 1; cast directly, a negative one would turn into a huge row
    // size. Five buttons at two per row give rows of 2, 2 and 1.
    const std::size_t per_row = static_cast<std::size_t>(std::max(1, max_per_row));
    std::vector<std::vector<mtproto::InlineButton>> rows;
    std::vector<mtproto::InlineButton> row;
    for (const auto& b : buttons) {
        const auto label = text::trimmed_unicode(b.label);
        if (label.empty())
            continue;
        const auto icon = single_code_point_icon(b.icon);
        const std::string shown = icon.empty() ? label : icon + " " + label;
        auto type = text::trimmed_unicode(b.type);
        if (type.empty())
            type = "text";
        std::optional<mtproto::InlineButton> made;
        if (type == "link") {
            // Telegram refuses the whole keyboard over one bad address.
            if (auto address = link_button_address(b.argument))
                made = url_button(shown, *address);
            else
                bot_log().warn("Pulsante link senza indirizzo valido: {}", label);
        } else if (type == "text" || type == "media") {
            // config_callback_data throws on a blank value, which would cost the whole keyboard
            // and not just this button.
            if (text::trim_unicode(b.argument).empty())
                continue;
            made = direct_inline_button(shown, config_callback_data(type == "text" ? "t" : "m", b.argument));
        }
        // Still empty for a refused link or an unknown type: the button is left out and the others
        // close up.
        if (!made)
            continue;
        row.push_back(std::move(*made));
        // Hands the full row over and leaves `row` empty for the next button in one step.
        if (row.size() >= per_row)
            rows.push_back(std::exchange(row, {}));
    }
    if (!row.empty())
        rows.push_back(std::move(row));
    return rows;
}

namespace {

// The search goes on after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty, as the search would then match without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

std::string configured_bot_name(const BotConfigView& cfg)
{
    auto name = text::trimmed_unicode(cfg.bot_name);
    return name.empty() ? std::string(kDefaultBotName) : name;
}

} // namespace

std::string start_extra_text(const CommandRecord* entry, const BotConfigView& cfg)
{
    if (entry == nullptr)
        return {};
    const auto name = configured_bot_name(cfg);
    auto text =
        text::trimmed_unicode(replace_all(text::trimmed_unicode(entry->response), "{BOT_NAME}", name));
    // The old default response counts as no extra text. Both sides have the name filled in before
    // they are compared, so it is recognised whether it was stored with the placeholder or with
    // the current name.
    if (text.empty() || text == replace_all(std::string(kLegacyStartResponse), "{BOT_NAME}", name))
        return {};
    return text;
}

// The name comes from the configuration, else from the bot's username, else from the default.
// `entry` may be null: the message then has the default icon and no extra text.
std::string
build_start_message(const BotConfigView& cfg, const CommandRecord* entry, std::string_view bot_username)
{
    auto name = text::trimmed_unicode(cfg.bot_name);
    if (name.empty())
        name = text::trimmed_unicode(bot_username);
    if (name.empty())
        name = kDefaultBotName;
    auto icon = entry != nullptr ? single_code_point_icon(entry->icon) : std::string();
    if (icon.empty())
        icon = "✨";
    // The client's Markdown leaves an unmatched marker literal, so a name never breaks the send.
    std::string out = icon + " **Benvenuto su " + name + "!**\n\n" +
                      "☁️ Il tuo accesso rapido alle librerie condivise.\n" +
                      "📁 Sfoglia i contenuti, cerca file, apri ticket e resta aggiornato in pochi tocchi.";
    out += "\n\n";
    if (const auto extra = start_extra_text(entry, cfg); !extra.empty())
        out += extra + "\n\n";
    out += "🤖 [Bot creato con Quiverly](" + app_home_url() + ")";
    return out;
}

CommandsByTrigger commands_by_lower_trigger(const std::vector<const CommandRecord*>& commands)
{
    CommandsByTrigger out;
    for (const auto* command : commands)
        out.emplace(text::to_lower(command->trigger), command); // the first one wins
    return out;
}

// Nullopt when the command is not among those given, so a menu does not offer what this bot lacks.
// The label comes from the caller; the command supplies only its icon and trigger.
std::optional<mtproto::InlineButton> nav_button(const CommandsByTrigger& commands,
                                                std::string_view trigger,
                                                std::string_view label,
                                                std::string_view fallback_icon)
{
    const auto it = commands.find(text::to_lower(trigger));
    if (it == commands.end())
        return std::nullopt;
    auto icon = single_code_point_icon(it->second->icon);
    if (icon.empty())
        icon = fallback_icon;
    const auto shown = text::trimmed_unicode(icon + " " + std::string(label));
    const auto normalised = normalize_command_trigger(it->second->trigger);
    // The trigger is sent in readable form when callback_data accepts it, else as a hashed token.
    // A press can therefore arrive as `cmd` or as `cfg` with kind `c`, and both must lead to the
    // same command.
    try {
        return direct_inline_button(shown, callback_data("cmd", {normalised}));
    } catch (const CallbackDataError&) {
        return direct_inline_button(shown, config_callback_data("c", normalised));
    }
}

std::vector<std::vector<mtproto::InlineButton>>
start_custom_command_rows(const std::vector<const CommandRecord*>& commands, int max_per_row)
{
    const std::size_t per_row = static_cast<std::size_t>(std::max(1, max_per_row));
    std::vector<std::vector<mtproto::InlineButton>> rows;
    std::vector<mtproto::InlineButton> row;
    for (const auto* command : commands) {
        const auto trigger = normalize_command_trigger(command->trigger);
        // System commands are left out, so these rows hold only the owner's own.
        if (trigger.empty() || is_system_trigger(text::to_lower(trigger)))
            continue;
        auto icon = single_code_point_icon(command->icon);
        if (icon.empty())
            icon = "✨";
        // Shows the trigger without its leading slashes. For one made of slashes alone the search
        // gives npos, which substr would answer with an exception; the min turns it into an empty
        // string, and the whole trigger is shown instead.
        const auto bare = trigger.substr(std::min(trigger.find_first_not_of('/'), trigger.size()));
        row.push_back(direct_inline_button(icon + " " + (bare.empty() ? trigger : bare),
                                           config_callback_data("c", trigger)));
        if (row.size() >= per_row)
            rows.push_back(std::exchange(row, {}));
    }
    if (!row.empty())
        rows.push_back(std::move(row));
    return rows;
}

} // namespace qv::bot
