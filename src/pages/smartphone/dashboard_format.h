#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include <QString>

class QSettings;

// What the phone backup dashboard shows that does not depend on the page's state: the interval table, the
// colours, the dashboard's own scale, asset paths, the texts made from device dictionaries, the palette
// memory, the card columns and the page's style sheet. Every text function takes any JSON value; one that
// is not a number where a number is needed counts as 0. Thread: the GUI thread (the scale reads the
// application).
namespace qv::pages::smartphone {

struct IntervalChoice
{
    const char* label;
    std::int64_t seconds;
};

inline constexpr std::array<IntervalChoice, 6> SMARTPHONE_INTERVALS{{
    {"Solo manuale", 0},
    {"Ogni ora", 3600},
    {"Ogni 3 ore", 10800},
    {"Ogni 6 ore", 21600},
    {"Ogni 12 ore", 43200},
    {"Ogni 24 ore", 86400},
}};

struct SmartphoneTheme
{
    const char* page = "#f8fbff";
    const char* surface = "#ffffff";
    const char* text = "#10143d";
    const char* muted = "#637297";
    const char* border = "#dbe6f4";
    const char* primary = "#2368f2";
    const char* primary_hover = "#1756d6";
    const char* active = "#eef3ff";
    const char* active_text = "#244bc4";
};

inline constexpr SmartphoneTheme SMARTPHONE_THEME{};

struct CardPalette
{
    const char* border;
    const char* surface_a;
    const char* surface_b;
    const char* disc;
    const char* accent;
    const char* button;
};

inline constexpr std::array<CardPalette, 3> DEVICE_CARD_PALETTES{{
    {"#7657ff", "#ffffff", "#f3efff", "#e7ddff", "#5b36ef", "#eee9ff"}, // violet
    {"#79caef", "#ffffff", "#edf9ff", "#d7f3ff", "#0878ed", "#e6f6ff"}, // sky
    {"#f4c17a", "#ffffff", "#fff6e9", "#ffebc8", "#cf6500", "#fff0d9"}, // amber
}};

inline constexpr char kPhoneIconAsset[] = "img/icons/apps/64/smartphone-media.svg";
inline constexpr char kFilesIconAsset[] = "img/icons/mimes/32/x-office-document.svg";
inline constexpr char kAlbumsIconAsset[] = "img/icons/mimes/32/image-x-generic.svg";
inline constexpr char kCalendarIconAsset[] = "img/icons/mimes/32/x-office-calendar.svg";

inline constexpr char kOnboardingKey[] = "desktop/smartphone_import_onboarding_v2";
inline constexpr char kPaletteKeyPrefix[] = "desktop/smartphone_device_palette/";

/// The dashboard grows at less than half the interface scale's rate: 1 + (ui - 1) × 0.46, 0.92 .. 1.45.
[[nodiscard]] double dashboard_scale();
[[nodiscard]] double dashboard_scale_for(double ui);
/// value × dashboard_scale(), halves to even, at least `minimum`.
[[nodiscard]] int sp(double value, int minimum = 1);

/// QUIVERLY_RES_DIR (trimmed) or, unset or empty, the application's folder, joined with the path.
[[nodiscard]] QString gui_asset(const QString& relative_path);

[[nodiscard]] QString interval_label(const nlohmann::json& seconds);
[[nodiscard]] QString readable_timestamp(const nlohmann::json& value);
[[nodiscard]] QString device_title(const nlohmann::json& device);
[[nodiscard]] QString friendly_device_name(const nlohmann::json& value);
[[nodiscard]] QString readable_count(const nlohmann::json& value);
[[nodiscard]] QString readable_size(const nlohmann::json& value);
[[nodiscard]] QString import_status_label(const nlohmann::json& value);
/// The card's message figure: `catalog_count` when present, else "first / latest".
[[nodiscard]] QString message_range(const nlohmann::json& device);

struct DeviceStatus
{
    QString text;
    QString foreground;
    QString background;
};

[[nodiscard]] DeviceStatus device_status(const nlohmann::json& last_result, bool active = false);

/// A JSON value as a whole number (numbers, numeric text, switches); 0 otherwise.
[[nodiscard]] std::int64_t json_int(const nlohmann::json& value);
[[nodiscard]] QString json_text(const nlohmann::json& value);

/// The device's palette key identity: its id, else its name, else "".
[[nodiscard]] QString device_identity(const nlohmann::json& device);
/// One rebuild's palettes in list order: a stored 0..2 stays; the rest take the first index not yet
/// given, then the identity's character-code sum modulo 3, and are stored at once.
[[nodiscard]] std::vector<int> choose_palettes(const std::vector<nlohmann::json>& devices,
                                               QSettings& settings);

/// Columns for the card area: the smaller of `area_width` and `page_width - sp(60)`; 3 from sp(1060), 2
/// from sp(680), else 1.
[[nodiscard]] int desired_card_columns(int area_width, int page_width);

/// The page's style sheet at the current dashboard scale.
[[nodiscard]] QString scaled_stylesheet();
/// The card's style sheet for its palette and badge.
[[nodiscard]] QString card_stylesheet(int palette_index, const DeviceStatus& status);

/// The activity line's key: case-folded, digit-and-punctuation runs made one blank, trimmed.
[[nodiscard]] QString activity_key(const QString& message);

} // namespace qv::pages::smartphone
