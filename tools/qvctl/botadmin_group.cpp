// qvctl botadmin ...: the bot plug-in's configuration as the window's Bot page edits it: shown with its
// secrets masked, loaded into a state file, saved from it merged with what other writers stored since.

#include <iostream>

#include "base/atomic_file.h"
#include "base/guarded_replace.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "bot/admin/bot_paths.h"
#include "bot/admin/catalog_url.h"
#include "identities/bot_tokens.h"
#include "qvctl.h"
#include "storage/settings/bot_plugin_config.h"
#include "storage/settings/bot_plugin_document.h"

namespace qv::qvctl {

namespace {

namespace doc = storage::settings;
using ojson = nlohmann::ordered_json;

bool is_secret(std::string_view key)
{
    return key == "api_hash" || key == "telegraph_access_token" || key == "tmdb_api_key";
}

bool is_key(std::string_view key)
{
    for (const auto k : doc::plugin_config_keys())
        if (k == key)
            return true;
    return false;
}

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
    try {
        return ojson::parse(text);
    } catch (const std::exception&) {
        throw UsageError(what + " is not JSON (a text needs its quotes: '\"testo\"')");
    }
}

/// The editor's check of the catalogue base before any write; the field becomes its normalised form.
void check_fields(ojson& fields)
{
    if (!fields.contains("BOT_CATALOG_PUBLIC_BASE_URL"))
        return;
    const ojson& raw = fields["BOT_CATALOG_PUBLIC_BASE_URL"];
    const auto check = bot::admin::validate_catalog_public_url(raw.is_string() ? raw.get<std::string>() : "");
    if (!check.valid)
        throw Failure(check.text);
    fields["BOT_CATALOG_PUBLIC_BASE_URL"] = check.text;
}

int config_show(const Context& ctx)
{
    ctx.max_words(3);
    const auto path = doc::get_config_path();
    const auto loaded = doc::load_for_edit(path, false);
    ojson shown = ojson::object();
    std::string text = std::string("state: ") + doc::plugin_file_state_name(loaded.state);
    if (!loaded.invalid_reason.empty())
        text += " (" + loaded.invalid_reason + ")";
    for (const auto& [key, value] : loaded.config.items()) {
        ojson out = value;
        if (key == "bot_token")
            out = identities::mask_token(value.is_string() ? value.get<std::string>() : std::string());
        else if (is_secret(key))
            out = value.is_string() && !value.get<std::string>().empty() ? "<set>" : "<empty>";
        shown[key] = out;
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
    const auto loaded = doc::load_for_edit(doc::get_config_path());
    const ojson state{{"stamp", stamp_json(loaded.stamp)},
                      {"state", doc::plugin_file_state_name(loaded.state)},
                      {"config", loaded.config}};
    // The state holds the token and the other secrets as the file does: owner-only, like the file.
    checked(write_private_file_atomic(out, json::write(state, json::document())), "config load");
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
    if (!state.is_object() || !state.contains("config") || !state["config"].is_object())
        throw Failure("stato non valido: manca config");
    doc::LoadedPluginConfig loaded;
    loaded.config = state["config"];
    loaded.stamp = stamp_from(state.value("stamp", ojson()));
    loaded.state = state_from(state.value("state", std::string("ok")));
    ojson fields = loaded.config;
    for (const auto& pair : ctx.cl.option_values("set")) {
        const auto eq = pair.find('=');
        if (eq == std::string::npos)
            throw UsageError("--set takes KEY=JSON");
        const std::string key = pair.substr(0, eq);
        if (!is_key(key))
            throw UsageError("--set: unknown key " + key);
        fields[key] = parse_value(pair.substr(eq + 1), "--set " + key);
    }
    check_fields(fields);
    doc::SaveWholeOptions options;
    options.replace_invalid = ctx.cl.flag("replace-invalid");
    const auto saved =
        checked(doc::save_whole(doc::get_config_path(), loaded, fields, options), "config save");
    // The hand-off of the token: the application's primary bot token and its start-up switch.
    const std::string token = saved.written.value("bot_token", std::string());
    bool synced = true;
    if (!token.empty())
        synced = identities::save_primary_bot_token(token, saved.written.value("auto_start", true), false);
    if (!synced)
        log::get("bot")->warn("Registry bot token non sincronizzato completamente.");
    ojson result{{"saved", true}, {"token_synced", synced}};
    if (!saved.invalid_copy.empty())
        result["invalid_copy"] = saved.invalid_copy.string();
    return ctx.print(nlohmann::json::parse(result.dump()),
                     saved.invalid_copy.empty() ? "salvato"
                                                : "salvato; copia: " + saved.invalid_copy.string());
}

int config_set(const Context& ctx)
{
    ctx.max_words(5);
    const std::string key = ctx.cl.word(3, "KEY");
    if (!is_key(key))
        throw UsageError("unknown key " + key);
    ojson value = parse_value(ctx.cl.word(4, "JSON"), key);
    if (key == "BOT_CATALOG_PUBLIC_BASE_URL") {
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
    const auto found = bot::admin::resolve_media_path(text, bot::admin::default_media_path_bases());
    if (!found)
        throw Failure("nessun file per: " + text);
    return ctx.print(nlohmann::json{{"path", found->string()}}, found->string());
}

int catalog_test(const Context& ctx)
{
    ctx.max_words(3);
    const auto tested = bot::admin::test_catalog_url(ctx.cl.word(2, "URL"));
    if (!tested.ok)
        throw Failure(tested.message);
    return ctx.print(nlohmann::json{{"ok", true}, {"message", tested.message}}, tested.message);
}

} // namespace

int run_botadmin(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "botadmin command (config, media-path, catalog-test)");
    if (command == "media-path")
        return media_path(ctx);
    if (command == "catalog-test")
        return catalog_test(ctx);
    if (command == "config") {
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
    throw UsageError("unknown botadmin command (config, media-path, catalog-test)");
}

} // namespace qv::qvctl
