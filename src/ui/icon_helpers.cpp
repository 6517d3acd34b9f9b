#include "ui/icon_helpers.h"

#include <string>

#include "base/env.h"
#include "base/text/ascii.h"
#include "storage/data_root.h"

namespace qv::ui {

namespace {

namespace fs = std::filesystem;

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

QIcon icon_if_present(const fs::path& file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return {};
    return QIcon(QString::fromStdString(file.string()));
}

} // namespace

fs::path resource_dir()
{
    const std::string env(text::trim_ascii(env_text("QUIVERLY_RES_DIR").value_or("")));
    if (!env.empty())
        return env;
    return storage::executable_dir();
}

std::string_view icon_file_for_name(std::string_view filename)
{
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
    return icon_if_present(resource_dir() / relative);
}

QIcon get_icon_for_file(std::string_view filename, QSize /*size*/)
{
    return icon_if_present(resource_dir() / "img" / "icons" / "mimes" / "32" /
                           std::string(icon_file_for_name(filename)));
}

QIcon get_icon_for_folder()
{
    return icon_if_present(resource_dir() / "img" / "icons" / "places" / "32" / "folder.svg");
}

} // namespace qv::ui
