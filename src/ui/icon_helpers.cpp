/*
 * Finds icon files by two routes: command keys go through kIconMap to a path, file names go
 * through kIcons by extension. Both routes start from resource_dir and end in icon_if_present, so
 * an absent file always comes out as a null icon. Nothing is cached: each request resolves the
 * directory and checks the disk again.
 */
#include "ui/icon_helpers.h"

#include <string>

#include <QPushButton>

#include "base/env.h"
#include "base/text/ascii.h"
#include "storage/data_root.h"
#include "ui/theme/theme_tokens.h"

namespace qv::ui {

namespace {

namespace fs = std::filesystem;

// The extension is compared exactly with lower-cased text that includes the dot, so a row must be
// written the same way.
struct IconRow
{
    std::string_view extension;
    std::string_view file;
};

constexpr IconRow kIcons[] = {
    {".ai", "application-illustrator.svg"}, {".js", "application-javascript.svg"},
    {".json", "application-json.svg"},      {".doc", "application-msword.svg"},
    {".docx", "application-msword.svg"},    {".bin", "application-octet-stream.svg"},
    {".mp3", "audio-x-generic.svg"},        {".ogg", "audio-x-generic.svg"},
    {".flac", "audio-x-generic.svg"},       {".jpg", "image-x-generic.svg"},
    {".jpeg", "image-x-generic.svg"},       {".png", "image-x-generic.svg"},
    {".gif", "image-x-generic.svg"},        {".txt", "text-x-readme.svg"},
    {".csv", "text-x-readme.svg"},          {".mp4", "video-x-generic.svg"},
    {".m4v", "video-x-generic.svg"},        {".mkv", "video-x-generic.svg"},
    {".avi", "video-x-generic.svg"},        {".mov", "video-x-generic.svg"},
    {".wmv", "video-x-generic.svg"},        {".flv", "video-x-generic.svg"},
    {".webm", "video-x-generic.svg"},       {".mpg", "video-x-generic.svg"},
    {".mpeg", "video-x-generic.svg"},
};
constexpr std::string_view kDefaultIcon = "application-octet-stream.svg";

// The check comes before the QIcon because one built from a file name is not null even if the file
// is missing, and set_button_icon relies on isNull. The error_code overload turns a failed lookup
// into "not there" instead of an exception.
QIcon icon_if_present(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return {};
    return QIcon(QString::fromStdString(file.string()));
}

// Searched from the top by exact, case-sensitive key, so a second row with the same key would
// never be reached. Paths are relative to img/icons, and the views point at literals that last as
// long as the program.
const std::vector<IconKey> kIconMap = {
    {"add", "actions/32/folder-new.svg"},
    {"allow", "status/32/changes-allow.svg"},
    {"backup", "backup.svg"},
    {"blacklist", "status/32/security-high.svg"},
    {"bot", "actions/32/telegram.png"},
    {"clear", "clear.svg"},
    {"commands", "actions/32/open-menu.svg"},
    {"config", "mimes/32/application-json.svg"},
    {"database", "mimes/32/office-database.svg"},
    {"delete", "places/32/user-trash.svg"},
    {"download", "status/32/download.svg"},
    {"edit", "actions/32/tag.svg"},
    {"file", "actions/32/file-manager.svg"},
    {"folder", "places/32/folder.svg"},
    {"folder_open", "places/32/folder-open.svg"},
    {"image", "apps/32/multimedia-photo-viewer.svg"},
    {"info", "status/32/dialog-information.svg"},
    {"library", "apps/32/multimedia-photo-viewer.svg"},
    {"master", "status/32/security-high.svg"},
    {"next", "actions/32/go-next.svg"},
    {"refresh", "actions/32/view-refresh.svg"},
    {"restore", "actions/32/go-next-rtl.svg"},
    {"scan", "status/32/sync-synchronizing.svg"},
    {"search", "find.svg"},
    {"security", "status/32/security-high.svg"},
    {"settings", "actions/32/preferences-system-linux.svg"},
    {"start", "status/32/process-completed.svg"},
    {"stop", "status/32/dialog-error.svg"},
    {"stream", "actions/32/network-wireless.svg"},
    {"sync", "status/32/sync.svg"},
    {"telegram", "telegram.png"},
    {"users", "apps/32/system-users.svg"},
};

} // namespace

const std::vector<IconKey>& icon_map()
{
    return kIconMap;
}

// The path is returned without a look at the disk; only an unknown key gives an empty one.
fs::path icon_path(std::string_view key)
{
    for (const IconKey& row : kIconMap)
        if (row.key == key)
            return resource_dir() / "img" / "icons" / fs::path(std::string(row.path));
    return {};
}

QIcon make_icon(std::string_view key)
{
    const fs::path file = icon_path(key);
    // An empty path is the unknown key; a known key whose file is missing becomes null one step
    // later.
    return file.empty() ? QIcon() : icon_if_present(file);
}

void set_button_icon(QPushButton* button, std::string_view key, int size)
{
    const QIcon icon = make_icon(key);
    // Leaving early keeps an icon set before, and the icon size with it.
    if (button == nullptr || icon.isNull())
        return;
    button->setIcon(icon);
    const int side = px(size, 14);
    button->setIconSize(QSize(side, side));
}

fs::path resource_dir()
{
    // Trimmed first, so a value of blanks alone counts as unset and the executable's folder is
    // used.
    const std::string env(text::trim_ascii(env_text("QUIVERLY_RES_DIR").value_or("")));
    if (!env.empty())
        return env;
    return storage::executable_dir();
}

std::string_view icon_file_for_name(std::string_view filename)
{
    // "clip.old.MKV" is cut at the last dot and lower-cased to ".mkv", giving video-x-generic.svg.
    // ".png" has its dot at 0 and takes the default, and so does "name.", whose extension "."
    // matches no row. The result points into the static tables, so it outlives the argument.
    const std::size_t dot = filename.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return kDefaultIcon;
    const std::string extension = text::to_lower_ascii(filename.substr(dot));
    for (const IconRow& row : kIcons)
        if (row.extension == extension)
            return row.file;
    return kDefaultIcon;
}

QIcon resource_icon(const fs::path& relative)
{
    // An absolute argument would replace the resource directory, since that is how the path
    // operator joins.
    return icon_if_present(resource_dir() / relative);
}

QIcon get_icon_for_file(std::string_view filename, QSize /*size*/)
{
    return icon_if_present(resource_dir() / "img" / "icons" / "mimes" / "32" /
                           std::string(icon_file_for_name(filename)));
}

QIcon get_icon_for_folder()
{
    // The same file as the command key "folder", spelled out a second time: if the file moves,
    // both places must change.
    return icon_if_present(resource_dir() / "img" / "icons" / "places" / "32" / "folder.svg");
}

} // namespace qv::ui
