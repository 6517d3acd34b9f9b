// qvctl addressbook: the address book of users and groups the account sends files to, as the window's
// "Rubriche" keeps it: a live scan through the saved login, the stored rows of an account, and the
// selection offered to the File Manager's send.

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <iostream>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/text/ascii.h"
#include "qvctl/qvctl.h"
#include "smartphone/address_book_scan.h"
#include "storage/address_book/address_book_db.h"

namespace qv::qvctl {

namespace {

using nlohmann::json;
namespace ab = qv::storage::address_book;
namespace sp = qv::smartphone;

// The loop's own bound sits above the scan's (300 s), which ends the scan first with its own text.
constexpr auto kScanLoopBound = std::chrono::seconds(330);

std::string kind_option(const Context& ctx)
{
    const std::string kind = ctx.cl.required("kind");
    if (kind != "user" && kind != "group")
        throw UsageError("--kind is user or group");
    return kind;
}

int selected_count(const std::vector<ab::AddressBookRow>& rows)
{
    int n = 0;
    for (const auto& r : rows)
        n += r.selected;
    return n;
}

int scan(const Context& ctx)
{
    ctx.cl.allow_only({"phone", "kind", "json"});
    ctx.max_words(2);
    const std::string phone = ctx.cl.required("phone");
    const std::string kind = kind_option(ctx);
    std::optional<sp::AddressBookScanResult> out;
    const AccountTask task = [&](std::shared_ptr<mtproto::Client> client,
                                 BlockingRunner& runner,
                                 std::shared_ptr<mtproto::ClientFactory>) -> mtproto::Task<void> {
        auto progress = [](int percent, const std::string& text) {
            print_progress(percent, text);
        };
        out.emplace(
            co_await sp::scan_address_book(std::move(client), runner, system_clock(), kind, progress, {}));
    };
    const auto done = on_account_loop(phone, task, kScanLoopBound);
    if (!done.ok())
        throw Failure("addressbook scan: " + done.error().message);
    const int rows = static_cast<int>(out->rows.size());
    const int selected = selected_count(out->rows);
    (void)ctx.print(json{{"rows", rows}, {"selected", selected}, {"account", out->account_id}},
                    "rows " + std::to_string(rows) + " selected " + std::to_string(selected) + " account " +
                        out->account_id);
    return 0;
}

int list(const Context& ctx)
{
    ctx.cl.allow_only({"kind", "account", "selected", "json"});
    ctx.max_words(2);
    const std::string kind = kind_option(ctx);
    const auto rows = checked(ab::list_entries(ctx.cl.required("account"), kind, ctx.cl.flag("selected")),
                              "addressbook list");
    json all = json::array();
    std::string text;
    for (const auto& r : rows) {
        all.push_back(ab::row_json(r));
        text += r.peer_id + "\t" + r.display_name + "\t" + (r.selected ? "selected" : "-") + "\t" + r.source +
                "\n";
    }
    if (!text.empty())
        text.pop_back();
    (void)ctx.print(all, text);
    return 0;
}

int select(const Context& ctx)
{
    ctx.cl.allow_only({"kind", "account", "peer", "json"});
    ctx.max_words(2);
    const std::string kind = kind_option(ctx);
    const std::string account = ctx.cl.required("account");
    if (std::string(text::trim_ascii(account)).empty())
        throw UsageError("--account is the account's user id");
    const int given =
        checked(ab::set_selected(account, kind, ctx.cl.option_values("peer")), "addressbook select");
    (void)ctx.print(json{{"selected", given}}, std::to_string(given));
    return 0;
}

} // namespace

int run_addressbook(const Context& ctx)
{
    const auto& command = ctx.cl.word(1, "addressbook command (scan, list, select)");
    if (command == "scan")
        return scan(ctx);
    if (command == "list")
        return list(ctx);
    if (command == "select")
        return select(ctx);
    throw UsageError("unknown addressbook command (scan, list, select)");
}

} // namespace qv::qvctl
