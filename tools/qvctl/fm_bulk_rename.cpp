// qvctl fm bulk-rename ...: one rename rule over selected files, previewed or written, and its presets.

#include <iostream>

#include "base/json_text.h"
#include "base/stop_token.h"
#include "file_manager/organiser/bulk_rename.h"
#include "file_manager/organiser/bulk_rename_settings.h"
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

// Both unparsable text and valid JSON of another kind are usage errors: `[]` and `3` parse, but
// fail the object test.
json settings_of(const Context& ctx)
{
    const auto parsed = qv::json::parse(ctx.cl.required("settings"));
    if (!parsed || !parsed->is_object())
        throw UsageError("--settings takes a JSON object");
    return *parsed;
}

/// --folder ID (its files in name order) or --item CH:MID, repeated.
std::vector<org::BulkRenameSelection> selection_of(const Context& ctx, const fm::IndexRef& index)
{
    const auto items = ctx.cl.option_values("item");
    const auto folder = ctx.cl.option("folder");
    // The two sides are equal exactly when both sources are given (true == true) or neither is
    // (false == false), so one comparison refuses both cases and leaves one source to handle
    // below.
    if (folder.has_value() == !items.empty())
        throw UsageError("fm bulk-rename takes --folder ID or --item CH:MID ...");
    if (folder) {
        const auto selected = org::bulk_rename_folder_selection(index, FolderId{*folder});
        if (!selected.ok())
            throw Failure("fm bulk-rename: " + selected.error().message);
        return *selected;
    }
    std::vector<org::BulkRenameSelection> out;
    for (const auto& item : items) {
        // The channel comes first: a split file's message id ("qvmulti:<token>") holds a colon itself.
        const auto colon = item.find(':');
        // Splits at the first colon: `12:qvmulti:ab` gives channel `12` and message `qvmulti:ab`.
        // The three tests refuse no colon, an empty channel (`:5`) and an empty message (`12:`).
        if (colon == std::string::npos || colon == 0 || colon + 1 == item.size())
            throw UsageError("--item takes CHANNEL:MESSAGE");
        out.push_back({"file", item.substr(colon + 1), item.substr(0, colon), ""});
    }
    return out;
}

/// The journal's run, when the preview finishes one: "resume: N of T already renamed".
std::string resume_note(const org::BulkRenamePreview& plan)
{
    // Without a `resumed_run` entry the note is empty, so `preview` can print it unconditionally.
    const auto run = plan.stats.find("resumed_run");
    if (run == plan.stats.end())
        return {};
    // The count of renamed files comes from the stats, the total from the run inside them; a
    // number that is absent reads as 0.
    return "resume: " + std::to_string(plan.stats.value("already_renamed", std::int64_t{0})) + " of " +
           std::to_string(run->value("total", std::int64_t{0})) +
           " already renamed by the last run of this rename\n";
}

int preview(const Context& ctx)
{
    ctx.cl.allow_only({"db", "media-db", "folder", "item", "settings"});
    ctx.max_words(3);
    const auto index = rename_index(ctx);
    const ServerLinks links;
    // Handed on by address in the rename context, so it has to stay alive until the call below
    // returns.
    const auto journal = media_db_option(ctx);
    const auto plan = org::preview_bulk_renames(index,
                                                selection_of(ctx, index),
                                                settings_of(ctx),
                                                org::MediaRenameContext{links, system_clock(), &journal});
    if (!plan.ok())
        throw Failure("fm bulk-rename preview: " + plan.error().message);
    // The JSON form is the whole plan in one piece; the resume note belongs to the text form
    // alone.
    if (ctx.json) {
        print_compact_json(ctx, org::to_json(*plan));
        return 0;
    }
    ctx.out << resume_note(*plan);
    for (const auto& action : plan->actions)
        ctx.out << action.status << '\t' << action.original_name << " -> " << action.final_name << '\t'
                << action.key << '\n';
    ctx.out << qv::json::write(plan->stats, qv::json::compact()) << std::endl;
    return 0;
}

// Builds the selection and settings again from the same options as `preview` and adds `--keys`;
// the last column of a text preview shows the key of an action.
int apply(const Context& ctx)
{
    ctx.cl.allow_only({"db", "media-db", "folder", "item", "settings", "keys"});
    ctx.max_words(3);
    const auto index = rename_index(ctx);
    const ServerLinks links;
    const auto journal = media_db_option(ctx);
    const auto done = org::apply_bulk_renames(index,
                                              selection_of(ctx, index),
                                              settings_of(ctx),
                                              rename_keys(ctx),
                                              org::MediaRenameContext{links, system_clock(), &journal});
    // Two levels of failure: an error result throws and prints no report, while a run that
    // finished with `ok` false still prints its outcomes and counts and then exits 1.
    if (!done.ok())
        throw Failure("fm bulk-rename apply: " + done.error().message);
    if (ctx.json) {
        print_compact_json(ctx, org::to_json(*done));
        return done->ok ? 0 : 1;
    }
    for (const auto& outcome : done->outcomes)
        ctx.out << outcome.outcome << '\t' << outcome.original_name << '\t' << outcome.reason << '\n';
    // Goes to standard error, so the tab-separated outcomes and the summary on standard output
    // keep their form.
    if (!done->error.empty())
        std::cerr << "fm bulk-rename apply: " << done->error << '\n';
    ctx.out << "planned " << done->planned << ", processed " << done->processed << ", renamed "
                << done->renamed << ", skipped " << done->skipped << " (changed meanwhile "
                << done->changed_keys.size() << "), warnings " << done->warnings << ", errors "
                << done->errors << std::endl;
    return done->ok ? 0 : 1;
}

int presets(const Context& ctx)
{
    const auto media = media_db_option(ctx);
    // Read first as the plain listing; save and delete replace it with their own result, so the
    // printing below shows the presets as they stand after the change.
    Result<org::BulkRenamePresets> listed = org::get_bulk_rename_presets(media);
    if (ctx.cl.words().size() > 3) {
        const auto& command = ctx.cl.word(3, "presets command (save, delete)");
        // `fm bulk-rename presets save NAME` is five words. The name is read before the command is
        // compared, so leaving it out is reported ahead of an unknown command.
        ctx.max_words(5);
        const auto& name = ctx.cl.word(4, "preset name");
        if (command == "save") {
            // The allowed options are checked before the write, and `--settings` is accepted for
            // save alone.
            ctx.cl.allow_only({"media-db", "settings"});
            listed = org::save_bulk_rename_preset(media, name, settings_of(ctx));
        } else if (command == "delete") {
            ctx.cl.allow_only({"media-db"});
            listed = org::delete_bulk_rename_preset(media, name);
        } else {
            throw UsageError("unknown presets command (save, delete)");
        }
        if (!listed.ok())
            throw Failure("fm bulk-rename presets " + command + ": " + listed.error().message);
    } else {
        ctx.cl.allow_only({"media-db"});
    }
    if (ctx.json) {
        print_compact_json(ctx, org::to_json(*listed));
        return 0;
    }
    // A star marks the preset whose name equals `current`; the others get two spaces so the names
    // line up.
    for (const auto& [name, _] : listed->presets.items())
        ctx.out << (name == listed->current ? "* " : "  ") << name << '\n';
    ctx.out.flush();
    return 0;
}

} // namespace

// Words 0 and 1 are `fm` and `bulk-rename`, which puts the command at word 2 and a presets command
// at word 3.
int run_fm_bulk_rename(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "bulk-rename command (preview, apply, presets)");
    if (command == "preview")
        return preview(ctx);
    if (command == "apply")
        return apply(ctx);
    if (command == "presets")
        return presets(ctx);
    throw UsageError("unknown bulk-rename command (preview, apply, presets)");
}

} // namespace qv::qvctl
