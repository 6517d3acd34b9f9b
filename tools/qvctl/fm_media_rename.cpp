// qvctl fm media-rename ...: the media rename's plan, its apply and its presets.

#include <iostream>

#include "base/json_text.h"
#include "base/stop_token.h"
#include "file_manager/organiser/media_rename.h"
#include "file_manager/organiser/media_rename_settings.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/index/identifier_keys.h"
#include "storage/media/media_db.h"
#include "streaming/http/server_config.h"
#include "streaming/strm/stream_link.h"

namespace qv::qvctl {

namespace {

namespace fm = qv::file_manager;
namespace org = qv::file_manager::organiser;
using nlohmann::json;
using nlohmann::ordered_json;

/// The links of the local streaming server as its settings configure it.
class ServerLinks final : public org::StreamLinkPort
{
public:
    ServerLinks()
        : m_bases(streaming::strm::LinkBases::from(
              streaming::http::Config(streaming::http::Config::load_values())))
    {}

    [[nodiscard]] std::string local_link(std::string_view message_id,
                                         std::string_view channel_id) const override
    {
        return streaming::strm::generate_link(
            {std::string(message_id), std::string(channel_id), {}}, m_bases, true);
    }

    [[nodiscard]] bool is_own_local_link(std::string_view url) const override
    {
        return url.starts_with(m_bases.local_base + "/");
    }

private:
    streaming::strm::LinkBases m_bases;
};

fm::IndexRef index_of(const Context& ctx)
{
    const auto db = ctx.cl.option("db") ? typed_path(storage::expand_user(*ctx.cl.option("db")))
                                        : storage::data_root() / "database.db";
    return fm::IndexRef{db, storage::index::IdentifierKeys::current()};
}

storage::media::MediaDb media_of(const Context& ctx)
{
    if (const auto given = ctx.cl.option("media-db"))
        return storage::media::MediaDb(typed_path(storage::expand_user(*given)));
    return storage::media::MediaDb(storage::data_root() / storage::media::kMediaDbFileName);
}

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

FolderId folder_of(const Context& ctx)
{
    return fm::folder_or_root(FolderId{ctx.cl.option("folder").value_or("")});
}

void print_json(const Context& ctx, const ordered_json& value)
{
    ctx.out << qv::json::write(value, qv::json::compact()) << std::endl;
}

int preview(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "settings"});
    ctx.max_words(3);
    const ServerLinks links;
    const auto plan = org::preview_media_renames(index_of(ctx),
                                                 folder_of(ctx),
                                                 settings_of(ctx),
                                                 org::MediaRenameContext{links},
                                                 StopToken{},
                                                 null_progress());
    if (!plan.ok())
        throw Failure("fm media-rename preview: " + plan.error().message);
    if (ctx.json) {
        print_json(ctx, org::to_json(*plan));
        return 0;
    }
    for (const auto& action : plan->actions)
        ctx.out << action.status << '\t' << action.source_path << " -> " << action.target_path << '\t'
                << action.key << '\n';
    for (const auto& item : plan->needs_review) {
        std::string missing;
        for (const auto& field : item.missing_fields)
            missing += (missing.empty() ? "" : ", ") + field;
        ctx.out << "review\t" << item.key << '\t' << item.original_name << '\t' << missing << '\n';
    }
    ctx.out << qv::json::write(plan->stats, qv::json::compact()) << std::endl;
    return 0;
}

int apply(const Context& ctx)
{
    ctx.cl.allow_only({"db", "folder", "settings", "keys"});
    ctx.max_words(3);
    std::vector<std::string> keys;
    for (const auto& value : ctx.cl.option_values("keys")) {
        std::size_t start = 0;
        while (start <= value.size()) {
            const auto end = std::min(value.find(',', start), value.size());
            if (end > start)
                keys.push_back(value.substr(start, end - start));
            start = end + 1;
        }
    }
    const ServerLinks links;
    const auto done = org::apply_media_renames(index_of(ctx),
                                               folder_of(ctx),
                                               settings_of(ctx),
                                               keys,
                                               org::MediaRenameContext{links},
                                               StopToken{},
                                               null_progress());
    if (!done.ok())
        throw Failure("fm media-rename apply: " + done.error().message);
    const auto result = org::to_json(*done);
    if (ctx.json)
        print_json(ctx, result);
    else
        ctx.out << "planned " << done->planned << ", processed " << done->processed << ", renamed "
                << done->renamed << ", moved " << done->moved << ", folders created " << done->created_folders
                << ", renamed " << done->renamed_folders << ", skipped " << done->skipped << std::endl;
    return 0;
}

int presets(const Context& ctx)
{
    ctx.cl.allow_only({"media-db", "settings"});
    const auto media = media_of(ctx);
    org::MediaRenamePresets listed;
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
        print_json(ctx, ordered_json{{"presets", listed.presets}, {"current", listed.current}});
        return 0;
    }
    for (const auto& [name, _] : listed.presets.items())
        ctx.out << (name == listed.current ? "* " : "  ") << name << '\n';
    ctx.out.flush();
    return 0;
}

} // namespace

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
