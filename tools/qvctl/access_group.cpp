// qvctl access ...: the bot permission registry (bot_access.db).

#include "identities/bot_access.h"
#include "qvctl.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;

/// "rsedamp": read, send, edit, delete, admin, member, primary; "-" where the right is missing.
std::string rights_text(const json& row)
{
    // The array's order fixes each letter's position in the output: a row with only can_read and
    // is_admin set gives "r---a--".
    static constexpr std::pair<const char*, char> kRights[] = {{"can_read", 'r'},
                                                               {"can_send", 's'},
                                                               {"can_edit", 'e'},
                                                               {"can_delete", 'd'},
                                                               {"is_admin", 'a'},
                                                               {"is_member", 'm'},
                                                               {"is_primary", 'p'}};
    std::string out;
    // A missing column counts as 0, but one holding null or text makes value() throw a type error,
    // so the rows must carry these columns as numbers.
    for (const auto& [column, letter] : kRights)
        out += row.value(column, 0) != 0 ? letter : '-';
    return out;
}

// An absent, null or non-string column gives empty text instead of an exception, so such a row
// still prints with a gap.
std::string text_of(const json& row, const char* column)
{
    const auto it = row.find(column);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int list(const Context& ctx)
{
    ctx.cl.allow_only({"channel"});
    ctx.max_words(2);
    const storage::bot_access::BotAccessDb db;
    const auto rows = identities::list_channel_access(db, ctx.cl.option("channel"));
    if (!rows.ok())
        throw Failure("access list: " + rows.error().message);
    std::string text;
    for (const auto& row : *rows) {
        // The separator goes before each row except the first, so the text has no trailing newline
        // and is empty when there are no rows.
        if (!text.empty())
            text += '\n';
        text += text_of(row, "channel_id") + "  " + rights_text(row) + "  " + text_of(row, "display_name") + "  " +
                text_of(row, "status");
    }
    // The JSON answer carries the rows whole, while the text shows only the channel, the rights,
    // the name and the status.
    return ctx.print(json(*rows), text);
}

} // namespace

int run_access(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "access command (list)");
    if (command == "list")
        return list(ctx);
    throw UsageError("unknown access command (list)");
}

} // namespace qv::qvctl
