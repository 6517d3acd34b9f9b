// qvctl botadmin ...: the bot plug-in's configuration as the window's Bot page edits it: shown with its
// secrets masked, loaded into a state file, saved from it merged with what other writers stored since.

#include <iostream>

#include "base/atomic_file.h"
#include "base/guarded_replace.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "bot/admin/bot_paths.h"
#include "bot/admin/catalog_url.h"
#include "bot/admin/command_table_doc.h"
#include "bot/admin/membership_check.h"
#include "bot/conversation/system_commands.h"
#include "channel_work.h"
#include "identities/bot_tokens.h"
#include "qvctl.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/bot_plugin_document.h"

namespace qv::qvctl {

namespace {

namespace doc = storage::settings;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Names the keys whose value config_show replaces with "<set>" or "<empty>". bot_token is not
// listed because it gets its own mask there. A new secret key has to be added here, or config_show
// prints its value in full.
bool is_secret(std::string_view key)
{
    return key == "api_hash" || key == "telegraph_access_token" || key == "tmdb_api_key";
}

// Tells whether the plug-in's configuration knows this key. Both ways of writing a key from the
// command line ask it first, so a misspelt name is refused and not stored as a new entry.
bool is_key(std::string_view key)
{
    for (const auto k : doc::plugin_config_keys())
        if (k == key)
            return true;
    return false;
}

// Writes a file stamp into a state file. stamp_from reads the same five names back; a name changed
// on one side alone would raise no error there but quietly read as its default.
ojson stamp_json(const FileStamp& stamp)
{
    return ojson{{"exists", stamp.exists},
                 {"device", stamp.device},
                 {"inode", stamp.inode},
                 {"size", stamp.size},
                 {"mtime_ns", stamp.mtime_ns}};
}

FileStamp stamp_from(const ojson& value)
{
    // A missing stamp arrives here as null and is refused. Inside an object a missing member falls
    // back to false or 0, so {"exists": true} gives a stamp with size 0 and time 0.
    if (!value.is_object())
        throw Failure("stato non valido: manca stamp");
    FileStamp stamp;
    stamp.exists = value.value("exists", false);
    stamp.device = value.value("device", std::uint64_t{0});
    stamp.inode = value.value("inode", std::uint64_t{0});
    stamp.size = value.value("size", std::int64_t{0});
    stamp.mtime_ns = value.value("mtime_ns", std::int64_t{0});
    return stamp;
}

doc::PluginFileState state_from(const std::string& name)
{
    // The reverse of plugin_file_state_name: it tries each state and compares the names, so the
    // spellings live in one place. A state added to the enum must join this list, or a file saved
    // with it cannot be read back.
    for (const auto state : {doc::PluginFileState::missing,
                             doc::PluginFileState::empty,
                             doc::PluginFileState::invalid,
                             doc::PluginFileState::ok})
        if (name == doc::plugin_file_state_name(state))
            return state;
    throw Failure("stato non valido: " + name);
}

ojson parse_value(const std::string& text, const std::string& what)
{
    // The text must be complete JSON. true becomes a boolean and 12 a number, while a bare word is
    // refused: the shell has to pass the inner quotes along.
    try {
        return ojson::parse(text);
    } catch (const std::exception&) {
        throw UsageError(what + " is not JSON (a text needs its quotes: '\"testo\"')");
    }
}

/// The editor's check of the catalogue base before any write; the field becomes its normalised form.
void check_fields(ojson& fields)
{
    // Without this key there is nothing to check, so a configuration that never had it passes
    // unchanged.
    if (!fields.contains("BOT_CATALOG_PUBLIC_BASE_URL"))
        return;
    const ojson& raw = fields["BOT_CATALOG_PUBLIC_BASE_URL"];
    // A value that is not a string is checked as an empty text.
    const auto check = bot::admin::validate_catalog_public_url(raw.is_string() ? raw.get<std::string>() : "");
    if (!check.valid)
        throw Failure(check.text);
    // check.text has two roles: the error message when the address is refused, above, and the
    // normalised address when it is accepted.
    fields["BOT_CATALOG_PUBLIC_BASE_URL"] = check.text;
}

int config_show(const Context& ctx)
{
    ctx.max_words(3);
    const auto path = doc::get_config_path();
    const auto loaded = doc::load_for_edit(path, false);
    ojson shown = ojson::object();
    std::string text = std::string("state: ") + doc::plugin_file_state_name(loaded.state);
    // The reason is shown in the text and, further down, in the JSON, in both cases when there is
    // one.
    if (!loaded.invalid_reason.empty())
        text += " (" + loaded.invalid_reason + ")";
    for (const auto& [key, value] : loaded.config.items()) {
        // The masking works on a copy; the loaded value is read but not changed.
        ojson out = value;
        // The token is masked by the identities function, while other secrets show no more than
        // whether they are filled in. A token that is not a string is masked as an empty text, and
        // a secret that is not a string counts as "<empty>".
        if (key == "bot_token")
            out = identities::mask_token(value.is_string() ? value.get<std::string>() : std::string());
        else if (is_secret(key))
            out = value.is_string() && !value.get<std::string>().empty() ? "<set>" : "<empty>";
        shown[key] = out;
        // Strings are written without their JSON quotes; other values are written as JSON, so a
        // list stays on its line.
        text += "\n" + key + " = " + (out.is_string() ? out.get<std::string>() : out.dump());
    }
    ojson result{
        {"state", doc::plugin_file_state_name(loaded.state)}, {"path", path.string()}, {"config", shown}};
    if (!loaded.invalid_reason.empty())
        result["invalid_reason"] = loaded.invalid_reason;
    return ctx.print(nlohmann::json::parse(result.dump()), text);
}

int config_load(const Context& ctx)
{
    ctx.max_words(3);
    const auto out = typed_path(ctx.cl.required("out"));
    // The three parts of the state are what config_save needs later: the content as it was loaded,
    // the stamp of that file and the condition it was found in. All three come from one load, so
    // they describe the same moment.
    const auto loaded = doc::load_for_edit(doc::get_config_path());
    const ojson state{{"stamp", stamp_json(loaded.stamp)},
                      {"state", doc::plugin_file_state_name(loaded.state)},
                      {"config", loaded.config}};
    // The state holds the token and the other secrets as the file does: owner-only, like the file.
    checked(write_private_file_atomic(out, json::write(state, json::document())), "config load");
    // The answer names the path and the state but none of the values, so secrets do not reach the
    // terminal.
    return ctx.print(
        nlohmann::json{{"out", out.string()}, {"state", doc::plugin_file_state_name(loaded.state)}},
        out.string());
}

int config_save(const Context& ctx)
{
    ctx.max_words(3);
    const auto state_path = typed_path(ctx.cl.required("state"));
    const auto state_bytes = checked(read_file(state_path), "config save");
    ojson state;
    try {
        state = ojson::parse(state_bytes);
    } catch (const std::exception& e) {
        throw Failure(std::string("stato non leggibile: ") + e.what());
    }
    // config must be there and be an object, because the steps below take its members by key.
    if (!state.is_object() || !state.contains("config") || !state["config"].is_object())
        throw Failure("stato non valido: manca config");
    // Rebuilds the load that config_load wrote out, so that the save can treat this run as the end
    // of that editing session.
    doc::LoadedPluginConfig loaded;
    loaded.config = state["config"];
    // The two defaults differ: a state file without a stamp is refused by stamp_from, while one
    // without a state name counts as "ok".
    loaded.stamp = stamp_from(state.value("stamp", ojson()));
    loaded.state = state_from(state.value("state", std::string("ok")));
    // The edits go into a copy and loaded.config stays the base. If the base has auto_start true
    // and --set auto_start=false is given, the two differ in that one key, and this tells the save
    // what was edited. Changing the base itself would hide the edit.
    ojson fields = loaded.config;
    for (const auto& pair : ctx.cl.option_values("set")) {
        // The split is at the first '=', so the value may contain more of them: KEY="a=b" gives
        // the key KEY and the text a=b. When a key is repeated, the later pair in the list wins.
        const auto eq = pair.find('=');
        if (eq == std::string::npos)
            throw UsageError("--set takes KEY=JSON");
        const std::string key = pair.substr(0, eq);
        if (!is_key(key))
            throw UsageError("--set: unknown key " + key);
        fields[key] = parse_value(pair.substr(eq + 1), "--set " + key);
    }
    // Runs once after all the edits, so it covers the address whether it came from the state file
    // or from --set, and it comes before anything is written.
    check_fields(fields);
    doc::SaveWholeOptions options;
    // The permission to replace a file that cannot be read has to be given on the command line; it
    // is off unless the flag is present.
    options.replace_invalid = ctx.cl.flag("replace-invalid");
    const auto saved =
        checked(doc::save_whole(doc::get_config_path(), loaded, fields, options), "config save");
    // The hand-off of the token: the application's primary bot token and its start-up switch.
    const std::string token = saved.written.value("bot_token", std::string());
    // Stays true when there is no token: with nothing to hand over, the result does not report a
    // failed sync.
    bool synced = true;
    // Token and switch are taken from what was written, not from fields, because the merge may
    // have ended with other values. A missing auto_start counts as true.
    if (!token.empty())
        synced = identities::save_primary_bot_token(token, saved.written.value("auto_start", true), false);
    // The configuration is already on disk at this point, so a failed hand-off is logged and shown
    // as token_synced false but does not fail the command.
    if (!synced)
        log::get("bot")->warn("Registry bot token non sincronizzato completamente.");
    ojson result{{"saved", true}, {"token_synced", synced}};
    if (!saved.invalid_copy.empty())
        result["invalid_copy"] = saved.invalid_copy.string();
    return ctx.print(nlohmann::json::parse(result.dump()),
                     saved.invalid_copy.empty() ? "salvato"
                                                : "salvato; copia: " + saved.invalid_copy.string());
}

// Changes one key of the stored file without a state file: there is no earlier load to merge with,
// so update_key works on the file as it is now.
int config_set(const Context& ctx)
{
    ctx.max_words(5);
    const std::string key = ctx.cl.word(3, "KEY");
    if (!is_key(key))
        throw UsageError("unknown key " + key);
    ojson value = parse_value(ctx.cl.word(4, "JSON"), key);
    if (key == "BOT_CATALOG_PUBLIC_BASE_URL") {
        // check_fields expects an object with the key inside, so the single value is wrapped for
        // the check and then taken out again in its normalised form.
        ojson field{{key, value}};
        check_fields(field);
        value = field[key];
    }
    checked(doc::update_key(doc::get_config_path(), key, value), "config set");
    return ctx.print(nlohmann::json{{"set", key}}, "ok");
}

int media_path(const Context& ctx)
{
    ctx.max_words(3);
    const std::string text = ctx.cl.word(2, "TEXT");
    // The text is tried against the default base folders, and the path printed is the one that was
    // found. No match is an error, so a script can rely on the exit status.
    const auto found = bot::admin::resolve_media_path(text, bot::admin::default_media_path_bases());
    if (!found)
        throw Failure("nessun file per: " + text);
    return ctx.print(nlohmann::json{{"path", found->string()}}, found->string());
}

int catalog_test(const Context& ctx)
{
    ctx.max_words(3);
    // The message comes from the test itself in both outcomes; a failed test turns it into the
    // error text.
    const auto tested = bot::admin::test_catalog_url(ctx.cl.word(2, "URL"));
    if (!tested.ok)
        throw Failure(tested.message);
    return ctx.print(nlohmann::json{{"ok", true}, {"message", tested.message}}, tested.message);
}

std::vector<std::string> split_on(const std::string& text, char sep)
{
    // Keeps empty parts, so n separators always give n + 1 parts: "a||b" gives "a", "" and "b",
    // and an empty text gives one empty part. commands_add needs this to find the button fields by
    // position; the callers that read lists skip the blanks themselves.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

/// The check a save with required membership runs: the account of --phone makes the bot of config.json an
/// administrator of each channel; one progress line per step on stderr.
int membership_check(const Context& ctx)
{
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    std::vector<std::string> channels;
    // Blank entries are dropped, so a trailing comma does no harm. Trimming serves the test alone:
    // an entry that is kept goes on exactly as it was typed.
    for (const auto& entry : split_on(ctx.cl.required("channels"), ','))
        if (!text::trim_unicode(entry).empty())
            channels.push_back(entry);
    const auto loaded = doc::load_for_edit(doc::get_config_path(), false);
    // A missing token or one of another type becomes an empty text and is handed to the check,
    // which receives it as an argument and reports the outcome.
    const auto token_it = loaded.config.find("bot_token");
    const std::string token = token_it != loaded.config.end() && token_it->is_string()
                                  ? token_it->get<std::string>()
                                  : std::string();
    // Must be declared before promote and live until the check ends: the callback holds a
    // reference to it and uses its services and its main account.
    ChannelWork work(phone);
    bot::admin::PromoteChannels promote = [&work, token](std::vector<identities::ChannelRecord> rows,
                                                         identities::PromotionOptions options) {
        // The main account is passed as a plain pointer, so work keeps owning it. The token is a
        // copy held by the callback, put into a list of one bot.
        return identities::promote_bots_to_channel_admins(
            work.services, {token}, std::move(rows), work.main.get(), std::move(options));
    };
    // The check is told whether the main account is there at all, in addition to getting the
    // callback that would use it.
    const auto checked =
        bot::admin::run_membership_check(work.loop(),
                                         work.main != nullptr,
                                         token,
                                         channels,
                                         std::move(promote),
                                         [](int done, int total, const std::string& message) {
                                             // Progress goes to stderr so that stdout holds
                                             // nothing but the result. endl flushes, so each step
                                             // is visible while the check is still running.
                                             std::cerr << done << "/" << total << " " << message << std::endl;
                                         });
    if (!checked.ok)
        throw Failure(checked.message);
    return ctx.print(nlohmann::json{{"ok", true}, {"message", checked.message}}, checked.message);
}

/// A file named on the command line as the record stores it: one the bot may send already stays as typed,
/// any other existing file is copied into the bot's media folder first.
std::string media_text(const std::string& typed, const std::string& what)
{
    // A file already in a place the bot may send from is returned at once, as typed and without a
    // look at the disk. Other texts are resolved as paths first.
    if (bot::admin::classify_media_text(typed) == bot::admin::MediaPlace::inside)
        return typed;
    const auto path = typed_path(typed);
    // With the error code is_regular_file does not throw: a missing path or one that cannot be
    // read gives false and so the "non trovato" message. A folder is refused the same way.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw Failure(what + ": file non trovato: " + typed);
    return checked(bot::admin::copy_into_bot_media(path), what);
}

ojson targets_of(const std::string& text)
{
    // Sorts the comma list into three groups: "all" sets a switch, "media" and "library" are bot
    // types, and any other word is taken as a bot key. "media, abc" gives the type media, the key
    // abc and all false. The words are matched in lower case alone, so "All" would become a key.
    ojson targets{{"all", false}, {"bot_types", ojson::array()}, {"bot_keys", ojson::array()}};
    for (const auto& raw : split_on(text, ',')) {
        const std::string item(text::trim_unicode(raw));
        if (item == "all")
            targets["all"] = true;
        else if (item == "media" || item == "library")
            targets["bot_types"].push_back(item);
        else if (!item.empty())
            targets["bot_keys"].push_back(item);
    }
    // The stored shape is decided by normalize_targets, including what happens when "all" stands
    // next to single bots.
    return bot::admin::normalize_targets(targets);
}

/// The editor's round: load, the table changed, saved; prints the save's answer.
int commands_round(const Context& ctx,
                   bot::admin::CommandTableDocument& doc,
                   const ojson& table,
                   const std::string& trigger)
{
    // Last step shared by add, rm and save. doc still holds the table as it was loaded and table
    // is the changed copy, so the save can compare the two; callers must not apply their change to
    // doc itself.
    bot::admin::CommandSaveOptions options;
    options.replace_invalid = ctx.cl.flag("replace-invalid");
    auto saved = doc.save(table, options);
    // An invalid_argument error already carries a message fit for the user and is shown alone;
    // other errors get a line in front saying that the commands could not be saved.
    if (!saved.ok())
        throw Failure(saved.error().code == ErrorCode::invalid_argument
                          ? saved.error().message
                          : "Impossibile salvare i comandi:\n" + saved.error().message);
    std::string text = bot::admin::save_message(saved.value());
    // The merge note is added to the text when there is one; the JSON carries the same news in its
    // merged field.
    if (const auto merged = bot::admin::merge_status(saved.value()); !merged.empty())
        text += "\n" + merged;
    nlohmann::json result{{"saved", true},
                          {"from_elsewhere", saved->merged},
                          {"merged", saved->merged},
                          {"warnings", saved->warnings},
                          {"message", bot::admin::save_message(saved.value())}};
    // add and rm name the command they changed; a save of the whole table passes an empty trigger
    // and the key is left out.
    if (!trigger.empty())
        result["trigger"] = trigger;
    if (!saved->invalid_copy.empty())
        result["invalid_copy"] = saved->invalid_copy.string();
    return ctx.print(result, text);
}

bot::admin::CommandTableDocument load_commands()
{
    auto doc = bot::admin::CommandTableDocument::load(doc::get_commands_path());
    return doc;
}

// The form in which two triggers are compared: normalised, then in lower case. add and rm both use
// it on the typed trigger and on the table's rows, so they agree on which row is meant; the stored
// text keeps its own spelling.
std::string command_key(const std::string& trigger)
{
    return text::to_lower(bot::normalize_command_trigger(trigger));
}

int commands_show(const Context& ctx)
{
    ctx.max_words(3);
    const auto doc = load_commands();
    std::string text = std::string("state: ") + bot::admin::commands_file_state_name(doc.state());
    if (!doc.invalid_reason().empty())
        text += " (" + doc.invalid_reason() + ")";
    // One line per command with a mark on the locked ones. A row without a trigger still gets its
    // line, empty.
    for (const auto& record : doc.table())
        text += "\n" + record.value("trigger", std::string()) +
                (record.value("system_locked", false) ? "  [sistema]" : "");
    nlohmann::json result{{"state", bot::admin::commands_file_state_name(doc.state())},
                          {"path", doc.path().string()},
                          {"commands", nlohmann::json::parse(doc.table().dump())}};
    return ctx.print(result, text);
}

int commands_add(const Context& ctx)
{
    ctx.max_words(3);
    const std::string trigger(text::trim_unicode(ctx.cl.required("trigger")));
    const auto key = command_key(trigger);
    // Tested on the key, not on the typed text, because a trigger may become empty once it is
    // normalised.
    if (key.empty())
        throw Failure("Tutti i comandi devono avere un trigger non vuoto.");
    // A system command already owns its trigger, so adding another is refused as a duplicate
    // before any media file is copied.
    if (bot::is_system_trigger(key))
        throw Failure("Trigger duplicati non permessi.");
    // A complete record is built, with empty texts for options not given and "all" as the default
    // target. As it replaces a whole row below, adding an existing trigger again drops the
    // response, media and buttons that are not repeated.
    ojson record{{"trigger", trigger},
                 {"response", ctx.cl.option("response").value_or("")},
                 {"icon", ctx.cl.option("icon").value_or("")},
                 {"media", ""},
                 {"buttons", ojson::array()},
                 {"targets", targets_of(ctx.cl.option("targets").value_or("all"))},
                 {"system_locked", false}};
    // An option that is present but blank is treated like an absent one, so no path is looked up
    // for it.
    if (const auto media = ctx.cl.option("media"); media && !text::trim_unicode(*media).empty())
        record["media"] = media_text(std::string(text::trim_unicode(*media)), "--media");
    for (const auto& spec : ctx.cl.option_values("button")) {
        auto parts = split_on(spec, '|');
        // Label and type are required, argument and icon may be missing. Empty fields count, so a
        // label followed by a bare '|' passes this test with an empty type.
        if (parts.size() < 2)
            throw UsageError("--button takes LABEL|TYPE|ARGUMENT|ICON");
        ojson button{{"label", parts[0]}, {"type", parts[1]}, {"argument", ""}, {"icon", ""}};
        // With three fields the third is the whole argument. With four or more, the last is the
        // icon and those between are joined again: "Apri|url|a|b|X" has 5 parts, so parts 2 and 3
        // give "a|b" and X is the icon. An argument containing '|' therefore needs its icon field
        // even when empty, as in "Apri|url|a|b|"; without it, b would be read as the icon.
        if (parts.size() >= 3) {
            // An argument may hold '|' itself: the icon is the last field.
            const std::size_t last = parts.size() >= 4 ? parts.size() - 1 : parts.size();
            std::string argument;
            for (std::size_t i = 2; i < last; ++i)
                argument += (i > 2 ? "|" : "") + parts[i];
            button["argument"] = argument;
            if (parts.size() >= 4)
                button["icon"] = parts.back();
        }
        // A media button's argument names a file, so it goes through the same copy step as
        // --media. The type is trimmed for the comparison but stored as typed.
        if (text::trim_unicode(button["type"].get<std::string>()) == "media" &&
            !text::trim_unicode(button["argument"].get<std::string>()).empty())
            button["argument"] = media_text(
                std::string(text::trim_unicode(button["argument"].get<std::string>())), "--button");
        record["buttons"].push_back(std::move(button));
    }
    // Loaded after the options have been worked through, so a wrong button or a missing file ends
    // the command before the table is touched.
    auto doc = load_commands();
    ojson table = doc.table();
    bool replaced = false;
    // The first row with the same key is overwritten in place and keeps its position in the list;
    // a new trigger goes to the end.
    for (auto& row : table)
        if (command_key(row.value("trigger", std::string())) == key) {
            row = record;
            replaced = true;
            break;
        }
    if (!replaced)
        table.push_back(record);
    return commands_round(ctx, doc, table, trigger);
}

int commands_rm(const Context& ctx)
{
    ctx.max_words(4);
    const std::string trigger(text::trim_unicode(ctx.cl.word(3, "TRIGGER")));
    const auto key = command_key(trigger);
    // Refused before loading: system commands are fixed, so there is no need to look for the row.
    if (bot::is_system_trigger(key))
        throw Failure("Non puoi rimuovere un comando fisso.");
    auto doc = load_commands();
    ojson table = ojson::array();
    bool found = false;
    for (const auto& row : doc.table()) {
        // Drops the first matching row alone. The found flag lets a later row with the same key
        // through, and the remaining rows keep their order.
        if (!found && command_key(row.value("trigger", std::string())) == key) {
            found = true;
            continue;
        }
        table.push_back(row);
    }
    // Without a match the command stops before the save, so a mistyped trigger does not rewrite
    // the file.
    if (!found)
        throw Failure("comando non trovato: " + trigger);
    return commands_round(ctx, doc, table, trigger);
}

/// The editor's state: the table as loaded (after the load's own rewrite) and that file's stamp, owner-only.
int commands_load(const Context& ctx)
{
    ctx.max_words(3);
    const auto out = typed_path(ctx.cl.required("out"));
    const auto doc = load_commands();
    // Read after load_commands on purpose: the load may rewrite the file, and a stamp taken
    // earlier would describe the file before that.
    const auto stamp = checked(read_file_stamped(doc.path()), "commands load").stamp;
    const ojson state{{"stamp", stamp_json(stamp)},
                      {"state", bot::admin::commands_file_state_name(doc.state())},
                      {"table", doc.table()}};
    checked(write_private_file_atomic(out, json::write(state, json::document())), "commands load");
    return ctx.print(
        nlohmann::json{{"out", out.string()}, {"state", bot::admin::commands_file_state_name(doc.state())}},
        out.string());
}

ojson read_json_file(const fs::path& path, const std::string& what)
{
    // A file that cannot be read and one that is not JSON fail separately, both under the name of
    // the option, so the user knows which of the two files is meant.
    const auto bytes = checked(read_file(path), what);
    try {
        return ojson::parse(bytes);
    } catch (const std::exception& e) {
        throw Failure(what + ": JSON non valido: " + e.what());
    }
}

/// Without --state: the table as it stands, saved again. With --state and --table: the table of --table
/// saved as the editor of that state would, merged with what changed in the file since.
int commands_save(const Context& ctx)
{
    ctx.max_words(3);
    const auto state_path = ctx.cl.option("state");
    const auto table_path = ctx.cl.option("table");
    // One path without the other is refused: the state gives the base and the table gives the
    // edited result, and the merge needs both.
    if (state_path.has_value() != table_path.has_value())
        throw UsageError("--state and --table go together");
    if (!state_path) {
        // Here base and edited table are the same, so this brings no edit of its own. The copy
        // keeps the table apart from doc while doc is being saved.
        auto doc = load_commands();
        const ojson table = doc.table();
        return commands_round(ctx, doc, table, {});
    }
    const ojson state = read_json_file(typed_path(*state_path), "--state");
    if (!state.is_object() || !state.contains("table") || !state["table"].is_array())
        throw Failure("stato non valido: manca table");
    (void)stamp_from(state.value("stamp", ojson()));
    ojson table = read_json_file(typed_path(*table_path), "--table");
    // Accepts a bare array or an object with a table member, so a file written by commands load
    // can be edited and passed back as it is.
    if (table.is_object() && table.contains("table"))
        table = table["table"];
    if (!table.is_array())
        throw Failure("--table: atteso un array di comandi");
    // The document continues from the state's table, not from the file's present content. Loading
    // afresh here would make commands added by others since then look like rows the editor had
    // removed.
    auto doc = bot::admin::CommandTableDocument::resume(doc::get_commands_path(), state["table"]);
    return commands_round(ctx, doc, table, {});
}

} // namespace

// Picks the handler from the words after botadmin: word 1 is the command and word 2 the
// subcommand, where there is one. The handlers read their own arguments from the words that
// follow.
int run_botadmin(const Context& ctx)
{
    const auto& command = ctx.cl.word(1,
                                      "botadmin command (config, commands, media-path, catalog-test, "
                                      "membership-check, users, stats, outbox, cash, stars, broadcast, write)");
    // The user and cash handlers are asked first and return an empty optional for a command that
    // is not theirs. Any status they do return, 0 included, ends the dispatch.
    if (const auto done = run_botadmin_users(ctx, command))
        return *done;
    if (const auto done = run_botadmin_cash(ctx, command))
        return *done;
    if (command == "media-path")
        return media_path(ctx);
    if (command == "catalog-test")
        return catalog_test(ctx);
    if (command == "membership-check")
        return membership_check(ctx);
    if (command == "config") {
        // The names in this text, in the tests and in the error at the end of the block are
        // separate lists, so a new subcommand has to be added to all three.
        const auto& sub = ctx.cl.word(2, "config command (show, load, save, set)");
        if (sub == "show")
            return config_show(ctx);
        if (sub == "load")
            return config_load(ctx);
        if (sub == "save")
            return config_save(ctx);
        if (sub == "set")
            return config_set(ctx);
        throw UsageError("unknown config command (show, load, save, set)");
    }
    if (command == "commands") {
        const auto& sub = ctx.cl.word(2, "commands command (show, load, add, rm, save)");
        if (sub == "show")
            return commands_show(ctx);
        if (sub == "load")
            return commands_load(ctx);
        if (sub == "add")
            return commands_add(ctx);
        if (sub == "rm")
            return commands_rm(ctx);
        if (sub == "save")
            return commands_save(ctx);
        throw UsageError("unknown commands command (show, load, add, rm, save)");
    }
    // Reached when neither the two helpers nor the tests above recognised the command.
    throw UsageError("unknown botadmin command (config, commands, media-path, catalog-test, "
                     "membership-check, users, stats, outbox, cash, stars, broadcast, write)");
}

} // namespace qv::qvctl
