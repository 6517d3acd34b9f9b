#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <QIcon>
#include <QSize>

class QPushButton;

/// File-type and folder icons, and the command icons by short key, from the resource directory. Thread:
/// the GUI thread.
namespace qv::ui {

/// The resource directory: QUIVERLY_RES_DIR as the launcher exported it, else the executable's folder.
[[nodiscard]] std::filesystem::path resource_dir();

/// The icon file (under img/icons/mimes/32/) for a file name's extension: the part from its last dot, in
/// lower case, unless that dot starts the name; application-octet-stream.svg for anything unknown.
[[nodiscard]] std::string_view icon_file_for_name(std::string_view filename);

/// The icon of a file under the resource directory ("img/icons/find.svg"); an empty icon when the file does
/// not exist.
[[nodiscard]] QIcon resource_icon(const std::filesystem::path& relative);

/// The icon for the file name's extension; `size` does not change it (the icons are scalable). An empty
/// icon when the file does not exist.
[[nodiscard]] QIcon get_icon_for_file(std::string_view filename, QSize size = QSize(64, 64));
[[nodiscard]] QIcon get_icon_for_folder();

/// The command icons' table: key -> path under img/icons of the resource directory. Several keys share a
/// file.
struct IconKey
{
    std::string_view key;
    std::string_view path;
};

[[nodiscard]] const std::vector<IconKey>& icon_map();

/// The file of the key under the resource directory's img/icons; empty for a key the table lacks.
[[nodiscard]] std::filesystem::path icon_path(std::string_view key);
/// The key's icon; a null icon for an unknown key or a missing file.
[[nodiscard]] QIcon make_icon(std::string_view key);
/// Puts the key's icon on the button at px(size, 14) square; a null icon leaves the button as it was.
void set_button_icon(QPushButton* button, std::string_view key, int size = 18);

} // namespace qv::ui
