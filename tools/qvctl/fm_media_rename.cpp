// qvctl fm media-rename ...: the media rename's plan, its apply and its presets.

#include <iostream>

#include "base/json_text.h"
#include "base/stop_token.h"
#include "file_manager/organiser/media_rename.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "qvctl.h"
#include "rename_options.h"
#include "server_links.h"
#include "storage/data_root.h"
#include "storage/index/identifier_keys.h"
#include "storage/media/media_db.h"

namespace qv::qvctl {

namespace {

namespace fm = qv::file_manager;
namespace org = qv::file_manager::organiser;
using nlohmann::json;
using nlohmann::ordered_json;

// Settings come as inline JSON text, and a missing option yields an empty object, so callers never
// have to tell "absent" from "empty". Text that doesn't parse, or parses to something other than
// an object, such as [1], is a usage error.
json settings_of(const Context& ctx)
{
    const auto text = ctx.cl.option("settings");
    if (!text)
        return json::object();
    auto parsed = qv::json::parse(*text);
    if (!parsed || !parsed->is_object())
        throw UsageError("--settings takes a JSON object");
    return *parsed;
}

// An absent --folder becomes an empty id, and folder_or_root settles which folder that means.
// Preview and apply both go through here, so the same option selects the same folder in each.
FolderId folder_of(const Context& ctx)
{
    return fm::folder_or_root(FolderId{ctx.cl.option("folder").value_or("")});
}

// Computes the plan and prints it without calling apply_media_renames. The word limit of 3 counts
// the command itself, which sits at index 2, so extra words are not accepted after it.
int preview(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "settings"});
    ctx.max_words(3);
    const ServerLinks links;
    const auto plan = org::preview_media_renames(rename_index(ctx),
                                                 folder_of(ctx),
                                                 settings_of(ctx),
                                                 org::MediaRenameContext{links},
                                                 StopToken{},
                                                 null_progress());
    // Errors from the organiser become Failure, while bad command-line input is reported as
    // UsageError; keep the two apart when adding checks.
    if (!plan.ok())
        throw Failure("fm media-rename preview: " + plan.error().message);
    if (ctx.json) {
        print_compact_json(ctx, org::to_json(*plan));
        return 0;
    }
    for (const auto& action : plan->actions)
        ctx.out << action.status << '\t' << action.source_path << " -> " << action.target_path << '\t'
                << action.key << '\n';
    // Items needing review have no target path to show, so their rows start with the literal
    // "review" and end with the missing fields. The separator is added only once the string is
    // non-empty: fields a and b give "a, b".
    for (const auto& item : plan->needs_review) {
        std::string missing;
        for (const auto& field : item.missing_fields)
            missing += (missing.empty() ? "" : ", ") + field;
        ctx.out << "review\t" << item.key << '\t' << item.original_name << '\t' << missing << '\n';
    }
    ctx.out << qv::json::write(plan->stats, qv::json::compact()) << std::endl;
    return 0;
}

// Takes the same folder and settings as preview, plus the keys read by rename_keys. It passes
// these inputs to apply_media_renames directly, not a plan saved by an earlier preview.
int apply(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "settings", "keys"});
    ctx.max_words(3);
    const auto keys = rename_keys(ctx);
    const ServerLinks links;
    const auto done = org::apply_media_renames(rename_index(ctx),
                                               folder_of(ctx),
                                               settings_of(ctx),
                                               keys,
                                               org::MediaRenameContext{links},
                                               StopToken{},
                                               null_progress());
    if (!done.ok())
        throw Failure("fm media-rename apply: " + done.error().message);
    const auto result = org::to_json(*done);
    // The text summary has two "renamed" counts: the first is done->renamed, the one after
    // "folders created" is renamed_folders. Changed keys appear here only as a number.
    if (ctx.json)
        print_compact_json(ctx, result);
    else
        ctx.out << "planned " << done->planned << ", processed " << done->processed << ", renamed "
                << done->renamed << ", moved " << done->moved << ", folders created " << done->created_folders
                << ", renamed " << done->renamed_folders << ", skipped " << done->skipped
                << ", changed meanwhile " << done->changed_keys.size() << std::endl;
    return 0;
}

// Lists presets, or saves one first and then lists the result. Both paths fill the same variable,
// so the output format does not depend on which ran.
int presets(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "settings"});
    const auto media = media_db_option(ctx);
    org::MediaRenamePresets listed;
    // Three words mean a plain listing. Saving uses index 3 for "save" and index 4 for the name,
    // hence the limit of 5; without --settings, the preset is saved with an empty object.
    if (ctx.cl.words().size() > 3) {
        if (ctx.cl.word(3, "presets command (save)") != "save")
            throw UsageError("unknown presets command (save)");
        ctx.max_words(5);
        auto saved = org::save_media_rename_preset(media, ctx.cl.word(4, "preset name"), settings_of(ctx));
        if (!saved.ok())
            throw Failure("fm media-rename presets save: " + saved.error().message);
        listed = std::move(*saved);
    } else {
        listed = org::get_media_rename_presets(media);
    }
    if (ctx.json) {
        print_compact_json(ctx, ordered_json{{"presets", listed.presets}, {"current", listed.current}});
        return 0;
    }
    // Only a name equal to the current one gets the star; the others get two spaces so the names
    // line up.
    for (const auto& [name, _] : listed.presets.items())
        ctx.out << (name == listed.current ? "* " : "  ") << name << '\n';
    ctx.out.flush();
    return 0;
}

} // namespace

// Picks the handler from the third word. Handlers return 0 on success and report errors by
// throwing, and each one checks its own options because the permitted sets differ.
int run_fm_media_rename(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "media-rename command (preview, apply, presets)");
    if (command == "preview")
        return preview(ctx);
    if (command == "apply")
        return apply(ctx);
    if (command == "presets")
        return presets(ctx);
    throw UsageError("unknown media-rename command (preview, apply, presets)");
}

} // namespace qv::qvctl
