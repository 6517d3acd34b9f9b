#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

class QGridLayout;
class QPixmap;
class QPushButton;
class QWidget;

namespace qv::identities {
struct UserProfile;
} // namespace qv::identities

namespace qv::ui {
class Prompter;
} // namespace qv::ui

// The Settings page's small shared pieces: size and speed texts, the phone rule, the avatar circle, the
// profile card's texts and three button builders. Thread: the widget builders on the GUI thread only.
namespace qv::pages::settings {

/// n in B, KB, MB, GB, TB (dividing by 1024 while n >= 1024) with one decimal, else in PB: "1.5 KB".
[[nodiscard]] std::string fmt_size(double n);
/// "0 B/s" for bps <= 0, else fmt_size(bps) + "/s".
[[nodiscard]] std::string fmt_speed(double bps);
/// Empty for empty input; else the trimmed text's digits, "+" in front when it began with "+".
[[nodiscard]] std::string normalize_phone_local(std::string_view raw);

/// The card's name: first and last name joined by a blank, else "@" + user name, else "Account Telegram".
[[nodiscard]] QString profile_display_name(const identities::UserProfile* user);
/// "@user - +phone" of what is there, else "Account Telegram collegato".
[[nodiscard]] QString profile_meta_line(const identities::UserProfile* user);
/// The avatar's letter: the display name's first character in upper case.
[[nodiscard]] QString profile_initial(const QString& display_name);

/// A transparent size × size image with the source scaled to cover it, centred and clipped to the
/// inscribed circle; stays transparent for an empty source.
[[nodiscard]] QPixmap circular_pixmap(const QPixmap& source, int size);

/// Minimum width 0, expanding horizontally and fixed vertically, the tool tip when given.
QPushButton* compact_action_button(QPushButton* button, const QString& tooltip = {});
/// The buttons in rows of max(1, columns), no margins, spacing px(6, 5), every column stretched alike.
[[nodiscard]] QGridLayout* action_grid(const std::vector<QPushButton*>& buttons, int columns = 3);
/// An "i" button (object name infoDot, px(28, 24) square, tool tip `title`) that shows `text` in an
/// information box titled `title`.
[[nodiscard]] QPushButton*
info_button(ui::Prompter& prompter, const QString& title, const QString& text, QWidget* parent);

} // namespace qv::pages::settings
