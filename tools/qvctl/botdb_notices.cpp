// qvctl botdb notify ..., ticket ...: the administrators' notices and the help tickets' activity.

#include "botdb_commands.h"
#include "storage/bot/admin_records.h"

namespace qv::qvctl::botdb {

namespace {

namespace bot = storage::bot;

// Adds, lists, counts and marks the administrators' notices, and opens and updates help tickets.
// run_notify and run_ticket choose by word 2, check the options and words for that choice, and
// call the store through checked. Marking notices read ends with a fresh unread count, and a
// ticket command other than open ends by reading the ticket again, so the output shows the state
// after the change.
std::vector<std::string> split_ids(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    // Empty pieces are kept: "4,,9" gives "4", "" and "9", and an empty text gives one empty
    // piece. Nothing is judged here; the store refuses a bad id, and notify_read reports that
    // refusal.
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return out;
}

// The key names the number in the JSON output; the plain output is the bare number, easy for a
// script to read.
int count_line(const Context& ctx, const char* key, std::int64_t value)
{
    return ctx.print(nlohmann::json{{key, value}}, std::to_string(value));
}

int notify_read(const Context& ctx)
{
    ctx.cl.allow_only({"ids", "ref", "kind"});
    const auto ids = ctx.cl.option("ids");
    const auto ref_kind = ctx.cl.option("ref");
    const auto kind = ctx.cl.option("kind");
    // Adds up the options present and demands exactly one, so neither a bare read nor a mix such
    // as --ids with --kind reaches the store.
    if (int(ids.has_value()) + int(ref_kind.has_value()) + int(kind.has_value()) != 1)
        throw UsageError("notify read needs one of --ids I,J | --ref KIND REF | --kind KIND");
    if (ids) {
        ctx.max_words(3);
        const auto done = bot::mark_admin_notifications_read(split_ids(*ids));
        // An invalid_argument error comes from the ids that were typed, so it becomes a usage
        // error with the store's own message. Other errors go on to checked as failures.
        if (!done.ok() && done.error().code == ErrorCode::invalid_argument)
            throw UsageError(done.error().message);
        checked(done, "notify read");
    } else if (ref_kind) {
        // The option holds the kind and the reference itself is word 3, which is why this form
        // allows one word more than the other two.
        ctx.max_words(4);
        checked(bot::mark_admin_notifications_read_by_ref(*ref_kind, ctx.cl.word(3, "reference")),
                "notify read");
    } else {
        ctx.max_words(3);
        checked(bot::mark_admin_notifications_read_by_kind(*kind), "notify read");
    }
    // The count covers the kind that was just marked, from --kind or --ref. With --ids no kind is
    // known, so the count is asked for without one.
    const std::string counted = kind ? *kind : ref_kind ? *ref_kind : std::string();
    return count_line(ctx, "unread", checked(bot::count_unread_admin_notifications(counted), "notify read"));
}

} // namespace

int run_notify(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb notify command (add, list, count, read)");
    if (command == "add") {
        ctx.cl.allow_only({"ref"});
        ctx.max_words(6);
        // The reference is passed as an optional, so leaving out --ref stays distinct from giving
        // an empty one.
        const auto id = checked(bot::create_admin_notification(ctx.cl.word(3, "kind"),
                                                               ctx.cl.word(4, "title"),
                                                               ctx.cl.word(5, "message"),
                                                               ctx.cl.option("ref")),
                                "notify add");
        return count_line(ctx, "id", id);
    }
    if (command == "list") {
        ctx.cl.allow_only({"limit"});
        ctx.max_words(3);
        // Twenty notices are asked for unless --limit gives another number.
        const auto limit = ctx.cl.integer("limit").value_or(20);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (auto& row :
             checked(bot::fetch_unread_admin_notifications(static_cast<int>(limit)), "notify list"))
            list.push_back(std::move(row));
        return print_row(ctx, list);
    }
    if (command == "count") {
        ctx.cl.allow_only({"kind"});
        ctx.max_words(3);
        return count_line(ctx,
                          "unread",
                          checked(bot::count_unread_admin_notifications(ctx.cl.option("kind").value_or("")),
                                  "notify count"));
    }
    if (command == "read")
        return notify_read(ctx);
    throw UsageError("unknown botdb notify command (add, list, count, read)");
}

int run_ticket(const Context& ctx)
{
    const auto& command = ctx.cl.word(2, "botdb ticket command (open, message, read, close, show)");
    // Handled first because its word 3 is a user id; for the sub-commands below the same word is a
    // ticket id.
    if (command == "open") {
        ctx.cl.allow_only({"bot"});
        ctx.max_words(5);
        const auto user = id_word(ctx, 3, "user id");
        return count_line(
            ctx,
            "id",
            checked(bot::create_help_ticket(user, ctx.cl.word(4, "text"), ctx.cl.option("bot").value_or("")),
                    "ticket open"));
    }
    // Unknown names are refused before word 3 is read, so the error is about the command and not
    // about a missing id. The else branch below relies on this: there the command can only be
    // read, close or show.
    if (command != "message" && command != "read" && command != "close" && command != "show")
        throw UsageError("unknown botdb ticket command (open, message, read, close, show)");
    const auto id = id_word(ctx, 3, "ticket id");
    if (command == "message") {
        ctx.cl.allow_only({"at"});
        ctx.max_words(5);
        checked(bot::record_help_ticket_message(id, id_word(ctx, 4, "sender id"), ctx.cl.option("at")),
                "ticket message");
    } else {
        ctx.cl.allow_only({});
        ctx.max_words(4);
        // show matches neither test and changes nothing; it goes straight to the read below.
        if (command == "read")
            checked(bot::mark_help_ticket_admin_read(id), "ticket read");
        else if (command == "close")
            checked(bot::close_help_ticket(id), "ticket close");
    }
    // Shared by message, read, close and show. A successful query may still find no ticket, and
    // that case becomes a failure naming the id.
    const auto ticket = checked(bot::get_help_ticket(id), "ticket");
    if (!ticket)
        throw Failure("ticket: no ticket " + std::to_string(id));
    return print_row(ctx, *ticket);
}

} // namespace qv::qvctl::botdb
