#pragma once

#include <filesystem>
#include <string_view>

#include <QIcon>
#include <QSize>

/// File-type and folder icons from the resource directory. Thread: the GUI thread.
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

} // namespace qv::ui
