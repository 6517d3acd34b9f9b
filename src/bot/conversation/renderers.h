#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mtproto/types.h"

// The texts and keyboards many views share: a page of a list, list headers, content cards (plain and the
// Bot API's rich form), status texts, file icons, the persistent reply keyboard. Every value is escaped
// for its markup, so a name such as "<b>" or "a & b" shows as written.
namespace qv::bot {

struct PageWindow
{
    std::int64_t offset = 0, end = 0, total = 0, page_size = 1;

    [[nodiscard]] bool has_previous() const { return offset > 0; }

    [[nodiscard]] bool has_next() const { return end < total; }

    [[nodiscard]] std::int64_t previous_offset() const
    {
        return std::max<std::int64_t>(0, offset - page_size);
    }

    [[nodiscard]] std::int64_t next_offset() const { return end; }

    /// "1-15 di 40", or "0 elementi".
    [[nodiscard]] std::string position() const;
};

[[nodiscard]] PageWindow
page_window(std::int64_t offset, std::int64_t count, std::int64_t total, std::int64_t page_size);

/// HTML.
[[nodiscard]] std::string
render_list_header(std::string_view title,
                   const PageWindow& window,
                   std::string_view icon = "📂",
                   std::string_view context = {},
                   std::string_view empty_text = "Qui non ci sono elementi da mostrare.");

/// HTML within max(160, limit) characters; the first line (icon, bold title) always there.
/// "512 B", "1.5 MB": bytes in the largest unit of 1024 that keeps the value at 1 or more.
[[nodiscard]] std::string human_size(std::int64_t bytes);
[[nodiscard]] std::string render_content_card(const nlohmann::json& descriptor, std::size_t limit = 920);

/// The HTML of a Bot API rich message for a film or series.
[[nodiscard]] std::string render_rich_content_card(const nlohmann::json& descriptor,
                                                   std::string_view poster_url,
                                                   std::string_view availability_label,
                                                   std::string_view availability_value,
                                                   std::string_view bot_label,
                                                   std::string_view bot_username);

/// Plain text: "<icon> <title>", and, for a body that is not blank, an empty line and the body.
[[nodiscard]] std::string
render_status(std::string_view icon, std::string_view title, std::string_view body = {});

/// 🎬 🎵 🖼️ 🗜️ 📄 by extension, else 📦.
[[nodiscard]] std::string file_icon(std::string_view name);

/// The six shortcuts in three rows of two, resized, persistent, placeholder "Scegli una sezione".
[[nodiscard]] mtproto::ReplyKeyboard global_reply_keyboard();

/// The callback data of an inline button (empty for one without).
[[nodiscard]] std::string inline_button_data(const mtproto::InlineButton& button);

} // namespace qv::bot
