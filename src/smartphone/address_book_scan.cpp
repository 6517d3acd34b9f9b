#include "smartphone/address_book_scan.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <set>

#include "base/async_timeout.h"
#include "base/blocking_runner.h"
#include "base/clock.h"
#include "base/text/ascii.h"
#include "identities/profile_cache.h"

namespace qv::smartphone {

namespace {

std::string trimmed(const std::string& text)
{
    return std::string(text::trim_ascii(text));
}

/// "contacts+dialogs": the parts of both sources, trimmed, without repeats, sorted.
std::string united_sources(const std::string& stored, const std::string& added)
{
    std::set<std::string> parts;
    std::size_t start = 0;
    while (start <= stored.size()) {
        const auto cut = stored.find('+', start);
        const auto part =
            trimmed(stored.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
        if (!part.empty())
            parts.insert(part);
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    const auto extra = trimmed(added);
    parts.insert(extra.empty() ? "telegram" : extra);
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : "+") + p;
    return out;
}

void fill(std::string& stored, const std::string& added)
{
    if (stored.empty() && !added.empty())
        stored = added;
}

/// A Telegram call that has not answered within `bound` is cancelled and fails with a text to show.
template <class T>
mtproto::Task<T> bounded(Clock& clock, std::chrono::milliseconds bound, mtproto::Task<T> call)
{
    bool late = false;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await with_timeout(clock, bound, std::move(call));
            co_return;
        } else {
            co_return co_await with_timeout(clock, bound, std::move(call));
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::timed_out)
            throw;
        late = true;
    }
    if (late)
        throw std::runtime_error("Telegram non ha risposto entro " +
                                 (bound.count() % 1000 == 0 ? std::to_string(bound.count() / 1000) + " s."
                                                            : std::to_string(bound.count()) + " ms."));
    throw std::logic_error("unreachable");
}

mtproto::Task<std::vector<ab::AddressBookRow>> save_and_list(BlockingRunner& runner,
                                                             std::string account,
                                                             std::string kind,
                                                             std::vector<ab::AddressBookEntry> entries)
{
    co_return co_await run_blocking<std::vector<ab::AddressBookRow>>(
        runner, [&]() -> std::vector<ab::AddressBookRow> {
            if (account.empty())
                return {};
            if (auto saved = ab::save_entries(account, kind, entries); !saved.ok())
                throw std::runtime_error(saved.error().message);
            auto listed = ab::list_entries(account, kind);
            if (!listed.ok())
                throw std::runtime_error(listed.error().message);
            return std::move(*listed);
        });
}

void tell(const AddressBookProgress& progress, int percent, const std::string& text)
{
    if (progress)
        progress(percent, text);
}

bool stopped(const AddressBookStop& stop)
{
    return stop && stop();
}

} // namespace

ab::AddressBookEntry user_entry(const mtproto::User& user, const std::string& source)
{
    ab::AddressBookEntry e;
    e.peer_id = std::to_string(user.id);
    e.entity_type = "user";
    e.access_hash = user.access_hash != 0 ? std::to_string(user.access_hash) : std::string();
    e.username = user.username;
    e.phone = user.phone;
    e.first_name = user.first_name;
    e.last_name = user.last_name;
    ab::AddressBookEntry names; // the rule over the names, the username and the id alone
    names.first_name = e.first_name;
    names.last_name = e.last_name;
    names.username = e.username;
    names.peer_id = e.peer_id;
    e.display_name = ab::display_name(names);
    e.is_bot = user.is_bot;
    e.source = source;
    return e;
}

std::optional<ab::AddressBookEntry> group_entry(const mtproto::Dialog& dialog)
{
    ab::AddressBookEntry e;
    std::string own_title;
    if (const auto* chat = std::get_if<mtproto::Chat>(&dialog.entity)) {
        e.peer_id = std::to_string(chat->id);
        e.entity_type = "chat";
        own_title = chat->title;
    } else if (const auto* channel = std::get_if<mtproto::Channel>(&dialog.entity);
               channel && channel->megagroup) {
        e.peer_id = std::to_string(channel->id);
        e.entity_type = "megagroup";
        e.access_hash = channel->access_hash != 0 ? std::to_string(channel->access_hash) : std::string();
        e.username = channel->username;
        own_title = channel->title;
    } else {
        return std::nullopt;
    }
    e.title = trimmed(dialog.name.empty() ? own_title : dialog.name);
    if (e.title.empty())
        e.title = trimmed(own_title);
    e.display_name = e.title.empty() ? e.peer_id : e.title;
    e.source = "dialogs";
    return e;
}

EntryMerge::EntryMerge(std::string account_id)
    : m_account(std::move(account_id))
{}

void EntryMerge::add(ab::AddressBookEntry entry)
{
    if (entry.peer_id.empty() || entry.peer_id == m_account)
        return; // the account itself, Saved Messages included, is never a recipient
    const auto it = m_index.find(entry.peer_id);
    if (it == m_index.end()) {
        m_index.emplace(entry.peer_id, m_entries.size());
        m_entries.push_back(std::move(entry));
        return;
    }
    auto& stored = m_entries[it->second];
    stored.source = united_sources(stored.source, entry.source);
    for (auto [to, from] : {std::pair{&stored.entity_type, &entry.entity_type},
                            std::pair{&stored.access_hash, &entry.access_hash},
                            std::pair{&stored.username, &entry.username},
                            std::pair{&stored.phone, &entry.phone},
                            std::pair{&stored.first_name, &entry.first_name},
                            std::pair{&stored.last_name, &entry.last_name},
                            std::pair{&stored.title, &entry.title},
                            std::pair{&stored.display_name, &entry.display_name},
                            std::pair{&stored.avatar_path, &entry.avatar_path}})
        fill(*to, *from);
    stored.is_bot = stored.is_bot || entry.is_bot;
}

mtproto::Task<std::string>
address_book_account_id(std::shared_ptr<mtproto::Client> client, Clock& clock, AddressBookBounds bounds)
{
    co_await bounded<void>(clock, bounds.call, identities::ensure_client_connected(client.get()));
    const mtproto::User me = co_await bounded<mtproto::User>(clock, bounds.call, client->get_me());
    co_return me.id != 0 ? std::to_string(me.id) : std::string();
}

mtproto::Task<AddressBookScanResult> scan_address_book(std::shared_ptr<mtproto::Client> client,
                                                       BlockingRunner& runner,
                                                       Clock& clock,
                                                       std::string kind,
                                                       AddressBookProgress progress,
                                                       AddressBookStop stop,
                                                       AddressBookBounds bounds)
{
    kind = ab::normal_kind(kind);
    AddressBookScanResult out;
    out.account_id = co_await address_book_account_id(client, clock, bounds);
    EntryMerge merge(out.account_id);
    if (kind == "user") {
        const auto contacts =
            co_await bounded<std::vector<mtproto::User>>(clock, bounds.call, client->get_contacts());
        const int total = std::max<int>(1, static_cast<int>(contacts.size()));
        int n = 0;
        for (const auto& user : contacts) {
            if (stopped(stop))
                break;
            ++n;
            if (user.deleted)
                continue;
            merge.add(user_entry(user, "contacts"));
            if (n % 50 == 0)
                tell(progress,
                     std::min(95, n * 95 / total),
                     "Contatti letti: " + std::to_string(n) + "/" + std::to_string(contacts.size()));
        }
        tell(progress, -1, "Cerco anche le chat private gia' aperte…");
        const auto dialogs =
            co_await bounded<std::vector<mtproto::Dialog>>(clock, bounds.call, client->get_dialogs(0));
        int position = 0, private_chats = 0;
        for (const auto& dialog : dialogs) {
            if (stopped(stop))
                break;
            ++position;
            const auto* user = std::get_if<mtproto::User>(&dialog.entity);
            if (!user || user->deleted)
                continue;
            ++private_chats;
            merge.add(user_entry(*user, "dialogs"));
            if (position % 50 == 0)
                tell(progress, -1, "Chat private rilevate: " + std::to_string(private_chats));
        }
    } else {
        const auto dialogs =
            co_await bounded<std::vector<mtproto::Dialog>>(clock, bounds.call, client->get_dialogs(0));
        int position = 0, groups = 0;
        for (const auto& dialog : dialogs) {
            if (stopped(stop))
                break;
            ++position;
            auto entry = group_entry(dialog);
            if (!entry)
                continue;
            ++groups;
            merge.add(std::move(*entry));
            if (position % 25 == 0)
                tell(progress, -1, "Gruppi rilevati: " + std::to_string(groups));
        }
    }
    out.rows = co_await save_and_list(runner, out.account_id, kind, merge.entries());
    co_return out;
}

} // namespace qv::smartphone
