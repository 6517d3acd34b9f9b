#include "bot/conversation/search_scope.h"

#include "base/text/unicode.h"
#include "bot/conversation/renderers.h"
#include "bot/ports/bot_services.h"
#include "storage/bot/bot_tree.h"

namespace qv::bot {
namespace {

constexpr std::size_t kMaxPackageSubfolders = 120;

std::string context_media_type(const std::string& folder_id)
{
    auto context = storage::bot::get_monitored_folder_context(folder_id);
    if (!context.ok())
        return {};
    std::string type = text::casefold(text::trimmed_unicode(context.value().media_type));
    return type == "tv" ? "series" : type;
}

bool is_monitored_root(const std::string& folder_id)
{
    auto record = storage::bot::get_monitored_folder_record(folder_id);
    return record.ok() && !record.value().empty();
}

std::pair<std::string, std::optional<int>> title_year(std::string_view title, TmdbCardServices* cards)
{
    if (cards != nullptr)
        return cards->parse_folder_title_year(title);
    return {std::string(title), std::nullopt};
}

} // namespace

std::string format_position(std::int64_t start, std::int64_t end, std::int64_t total)
{
    if (total <= 0)
        return "0 elementi";
    return std::to_string(start + 1) + "-" + std::to_string(end) + " di " + std::to_string(total);
}

std::string format_browse_message(
    std::string_view title, std::int64_t start, std::int64_t end, std::int64_t total, std::string_view mode)
{
    const std::int64_t count = std::max<std::int64_t>(0, end - start);
    const auto window = page_window(start, count, total, count > 0 ? count : 15);
    return render_list_header(title.empty() ? std::string_view("Cartella") : title,
                              window,
                              mode == "monitored" ? "🗂️" : "📂",
                              "Scegli un elemento dai pulsanti qui sotto.");
}

std::string format_compact_browse_summary(
    std::string_view title, std::int64_t start, std::int64_t end, std::int64_t total, std::string_view label)
{
    const std::int64_t count = std::max<std::int64_t>(0, end - start);
    const auto window = page_window(start, count, total, count > 0 ? count : 15);
    const std::string context = std::string(label) + ": scegli dai pulsanti qui sotto.";
    return render_list_header(title, window, "📂", context);
}

bool is_season_folder_title(std::string_view title, TmdbCardServices* cards)
{
    if (cards != nullptr)
        if (auto parsed = cards->parse_season_number(title); parsed.ok())
            return parsed.value().has_value();
    return library::bot_season_number(std::string(title), nullptr) > 0;
}

bool is_season_items_page(const std::vector<std::pair<std::string, std::string>>& page,
                          TmdbCardServices* cards)
{
    if (page.empty())
        return false;
    for (const auto& [ident, name] : page)
        if (ident.starts_with("file:") || !is_season_folder_title(name, cards))
            return false;
    return true;
}

bool app_package_exportable_folder(const std::string& folder_id,
                                   const std::string& title_given,
                                   const std::optional<std::vector<library::FolderPair>>& subs_given,
                                   const std::optional<std::vector<library::FileRow>>& files_given,
                                   TmdbCardServices* cards)
{
    if (folder_id.empty() || folder_id == "monitored" || is_monitored_root(folder_id))
        return false;
    std::string media_type = context_media_type(folder_id);
    std::vector<library::FolderPair> subs;
    std::vector<library::FileRow> files;
    if (subs_given && files_given) {
        subs = *subs_given;
        files = *files_given;
    } else if (auto contents = library::get_folder_contents(folder_id); contents.ok()) {
        subs = subs_given ? *subs_given : std::move(contents.value().folders);
        files = files_given ? *files_given : std::move(contents.value().files);
    }
    std::string title = text::trimmed_unicode(title_given);
    if (title.empty()) {
        auto name = storage::bot::get_folder_public_name(folder_id, folder_id);
        title = name.ok() ? name.value() : folder_id;
    }
    if (subs.size() > kMaxPackageSubfolders && files.empty())
        return false;
    bool season_children = false;
    for (const auto& sub : subs)
        season_children = season_children || is_season_folder_title(sub.second, cards);
    const auto [title_part, year] = title_year(title, cards);
    const bool named = !text::trimmed_unicode(title_part).empty();
    if (media_type != "movie" && media_type != "series") {
        if (season_children)
            media_type = "series";
        else if (!files.empty() && subs.empty() && named)
            media_type = year ? "movie" : "series";
        else
            return false;
    }
    if (media_type == "series") {
        if (is_season_folder_title(title, cards))
            return false;
        return season_children || (!files.empty() && named);
    }
    return !season_children && subs.empty() && !files.empty() && named;
}

bool app_package_exportable_file(const std::string& parent_folder_id, TmdbCardServices* cards)
{
    if (parent_folder_id.empty() || parent_folder_id == "monitored" || is_monitored_root(parent_folder_id))
        return false;
    const auto media_type = context_media_type(parent_folder_id);
    if (media_type == "movie" || media_type == "series")
        return true;
    auto name = storage::bot::get_folder_public_name(parent_folder_id, parent_folder_id);
    return is_season_folder_title(name.ok() ? name.value() : parent_folder_id, cards);
}

} // namespace qv::bot
