// qv-tgsim: plays the user's other Telegram apps on the simulated Telegram's store.

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "command_line.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/default_factory.h"
#include "mtproto/sim/server.h"

namespace {

using nlohmann::json;
using qv::tgsim::CommandLine;
using qv::tgsim::UsageError;
namespace sim = mtproto::sim;

const std::set<std::string> kFlags{
    "json", "premium", "megagroup", "document", "streaming", "revoke", "delete"};

constexpr const char* kUsage =
    "usage: qv-tgsim [--store DIR] [--json] COMMAND ...\n"
    "  init [--api-id N --api-hash H] [--seed N]\n"
    "  app add --api-id N --api-hash H [--title T] | app list\n"
    "  user add --phone P --first NAME [--last NAME] [--username U] [--premium] [--password PW] [--dc N]"
    " [--code-type app|sms|call|email|...]\n"
    "  user list | user show REF | user set REF [--premium on|off] [--password PW] [--username U] "
    "[--delete]\n"
    "  code show --phone P\n"
    "  bot add --owner REF --username NAME_bot [--first NAME] [--dc N] | bot token REF [--revoke]\n"
    "  channel add --owner REF --title T [--username U] [--megagroup]\n"
    "  member add|remove|ban CHAT REF\n"
    "  admin set CHAT REF [--rights post,edit,delete,...|all] [--rank R] | admin remove CHAT REF\n"
    "  post file CHAT PATH --as REF [--caption TEXT|--caption-file F] [--document] [--streaming] [--name "
    "NAME]\n"
    "  post text CHAT TEXT --as REF\n"
    "  messages CHAT --as REF [--limit N] [--min-id N] [--search TEXT]\n"
    "  session list [REF] | session revoke KEY | session duplicate KEY\n"
    "REF: +phone, @username or user:<id>; CHAT: -100<id>, -<id>, @username or me:<REF>\n";

/// A refusal from the store or from Telegram's rules.
struct Failure
{
    qv::Error error;
};

template <class T> T take(qv::Result<T> result)
{
    if (!result.ok())
        throw Failure{result.error()};
    return std::move(result).value();
}

void take(qv::Result<void> result)
{
    if (!result.ok())
        throw Failure{result.error()};
}

std::string iso_time(mtproto::SysTime time)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buffer;
}

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

json account_json(const sim::AccountInfo& a)
{
    json out{{"id", a.id},
             {"kind", a.is_bot ? "bot" : "user"},
             {"first_name", a.first_name},
             {"last_name", a.last_name},
             {"username", a.username},
             {"premium", a.premium},
             {"password", a.has_password},
             {"deleted", a.deleted},
             {"dc", a.home_dc}};
    if (!a.is_bot)
        out["phone"] = a.phone;
    if (a.bot_owner)
        out["owner"] = *a.bot_owner;
    return out;
}

json message_json(const mtproto::Message& m)
{
    json out{{"id", m.id},
             {"chat", m.chat},
             {"date", iso_time(m.date)},
             {"sender", m.sender},
             {"out", m.out},
             {"text", first_line(m.text.text)}};
    if (const auto* doc = m.document())
        out["media"] = {{"type", "document"},
                        {"name", doc->attributes.file_name},
                        {"size", doc->size},
                        {"mime_type", doc->mime_type},
                        {"dc", doc->dc_id}};
    else
        out["media"] = nullptr;
    return out;
}

class Tool
{
public:
    Tool(const CommandLine& cl, std::ostream& out)
        : m_cl(cl)
        , m_out(out)
        , m_json(cl.flag("json"))
    {}

    int run()
    {
        const auto& command = m_cl.word(0, "command");
        if (command == "init")
            return init();
        open_store(false);
        if (command == "app")
            return app();
        if (command == "user")
            return user();
        if (command == "code")
            return code();
        if (command == "bot")
            return bot();
        if (command == "channel")
            return channel();
        if (command == "member")
            return member();
        if (command == "admin")
            return admin_command();
        if (command == "post")
            return post();
        if (command == "messages")
            return messages();
        if (command == "session")
            return session();
        throw UsageError("unknown command \"" + command + "\"");
    }

private:
    std::filesystem::path store_dir() const
    {
        if (const auto dir = m_cl.option("store"); dir && !dir->empty())
            return *dir;
        return mtproto::simulator_store_dir();
    }

    void open_store(bool create)
    {
        auto store = take(sim::Store::open(store_dir(), create));
        sim::ServerOptions options;
        m_server = std::make_shared<sim::Server>(std::move(store), options);
    }

    sim::Admin& admin() { return m_server->admin(); }

    /// Prints `value` as JSON, or `text` for people.
    int print(const json& value, const std::string& text)
    {
        m_out << (m_json ? value.dump() : text) << "\n";
        return 0;
    }

    int init()
    {
        m_cl.allow_only({"api-id", "api-hash", "seed"});
        m_cl.max_words(1);
        const auto seed = m_cl.integer("seed");
        std::mt19937_64 random(seed ? static_cast<std::uint64_t>(*seed) : std::random_device{}());
        int api_id = static_cast<int>(
            m_cl.integer("api-id").value_or(100000 + static_cast<long long>(random() % 900000)));
        std::string api_hash = m_cl.option("api-hash").value_or("");
        if (api_hash.empty()) {
            static constexpr char kHex[] = "0123456789abcdef";
            for (int i = 0; i < 32; ++i)
                api_hash += kHex[random() % 16];
        }
        open_store(true);
        take(admin().add_app(api_id, api_hash, "qv-tgsim"));
        return print(json{{"store", store_dir().string()}, {"api_id", api_id}, {"api_hash", api_hash}},
                     "store " + store_dir().string() + "\napi_id " + std::to_string(api_id) + "\napi_hash " +
                         api_hash);
    }

    int app()
    {
        const auto& sub = m_cl.word(1, "app command (add, list)");
        if (sub == "add") {
            m_cl.allow_only({"api-id", "api-hash", "title"});
            m_cl.max_words(2);
            const auto id = m_cl.integer("api-id");
            if (!id)
                throw UsageError("--api-id is required");
            const auto added = take(admin().add_app(
                static_cast<int>(*id), m_cl.required("api-hash"), m_cl.option("title").value_or("")));
            return print(json{{"api_id", added.api_id}, {"api_hash", added.api_hash}},
                         "api_id " + std::to_string(added.api_id) + "\napi_hash " + added.api_hash);
        }
        if (sub == "list") {
            m_cl.allow_only({});
            m_cl.max_words(2);
            json list = json::array();
            std::string text;
            for (const auto& a : take(admin().list_apps())) {
                list.push_back({{"api_id", a.api_id}, {"api_hash", a.api_hash}, {"title", a.title}});
                text += std::to_string(a.api_id) + " " + a.api_hash + " " + a.title + "\n";
            }
            if (!text.empty())
                text.pop_back();
            return print(list, text);
        }
        throw UsageError("unknown app command \"" + sub + "\"");
    }

    int user()
    {
        const auto& sub = m_cl.word(1, "user command (add, list, show, set)");
        if (sub == "add") {
            m_cl.allow_only({"phone", "first", "last", "username", "premium", "password", "dc", "code-type"});
            m_cl.max_words(2);
            sim::UserSpec wanted;
            wanted.phone = m_cl.required("phone");
            wanted.first_name = m_cl.required("first");
            wanted.last_name = m_cl.option("last").value_or("");
            wanted.username = m_cl.option("username").value_or("");
            wanted.premium = m_cl.flag("premium");
            wanted.password = m_cl.option("password").value_or("");
            wanted.dc = static_cast<int>(m_cl.integer("dc").value_or(2));
            wanted.code_type = m_cl.option("code-type").value_or("app");
            const auto id = take(admin().add_user(wanted));
            return print(json{{"id", id}}, std::to_string(id));
        }
        if (sub == "list") {
            m_cl.allow_only({});
            m_cl.max_words(2);
            json list = json::array();
            std::string text;
            for (const auto& a : take(admin().list_users())) {
                list.push_back(account_json(a));
                text += std::to_string(a.id) + " " + (a.is_bot ? "bot " : "user ") +
                        (a.is_bot ? "@" + a.username : a.phone) + " " + a.first_name + "\n";
            }
            if (!text.empty())
                text.pop_back();
            return print(list, text);
        }
        if (sub == "show") {
            m_cl.allow_only({});
            m_cl.max_words(3);
            const auto a = take(admin().show_user(m_cl.word(2, "REF")));
            return print(account_json(a), account_json(a).dump(2));
        }
        if (sub == "set") {
            m_cl.allow_only({"premium", "password", "username", "delete"});
            m_cl.max_words(3);
            sim::UserChanges changes;
            if (const auto premium = m_cl.option("premium")) {
                if (*premium != "on" && *premium != "off")
                    throw UsageError("--premium is on or off");
                changes.premium = *premium == "on";
            }
            changes.password = m_cl.option("password");
            changes.username = m_cl.option("username");
            changes.remove = m_cl.flag("delete");
            take(admin().set_user(m_cl.word(2, "REF"), changes));
            return print(json{{"ok", true}}, "ok");
        }
        throw UsageError("unknown user command \"" + sub + "\"");
    }

    int code()
    {
        const auto& sub = m_cl.word(1, "code command (show)");
        if (sub != "show")
            throw UsageError("unknown code command \"" + sub + "\"");
        m_cl.allow_only({"phone"});
        m_cl.max_words(2);
        const auto c = take(admin().last_code(m_cl.required("phone")));
        return print(json{{"phone", c.phone},
                          {"code", c.code},
                          {"type", c.type},
                          {"state", c.state},
                          {"issued_at", iso_time(c.issued_at)},
                          {"expires_at", iso_time(c.expires_at)}},
                     c.code + " (" + c.type + ", " + c.state + ", expires " + iso_time(c.expires_at) + ")");
    }

    int bot()
    {
        const auto& sub = m_cl.word(1, "bot command (add, token)");
        if (sub == "add") {
            m_cl.allow_only({"owner", "username", "first", "dc"});
            m_cl.max_words(2);
            sim::BotSpec wanted;
            wanted.owner = m_cl.required("owner");
            wanted.username = m_cl.required("username");
            if (wanted.username.starts_with('@'))
                wanted.username.erase(0, 1);
            wanted.first_name = m_cl.option("first").value_or("");
            if (const auto dc = m_cl.integer("dc"))
                wanted.dc = static_cast<int>(*dc);
            const auto created = take(admin().add_bot(wanted));
            return print(json{{"id", created.id}, {"username", wanted.username}, {"token", created.token}},
                         created.token);
        }
        if (sub == "token") {
            m_cl.allow_only({"revoke"});
            m_cl.max_words(3);
            const auto token = take(admin().bot_token(m_cl.word(2, "REF"), m_cl.flag("revoke")));
            return print(json{{"token", token}}, token);
        }
        throw UsageError("unknown bot command \"" + sub + "\"");
    }

    int channel()
    {
        const auto& sub = m_cl.word(1, "channel command (add)");
        if (sub != "add")
            throw UsageError("unknown channel command \"" + sub + "\"");
        m_cl.allow_only({"owner", "title", "username", "megagroup"});
        m_cl.max_words(2);
        sim::ChannelSpec wanted{m_cl.required("owner"),
                                m_cl.required("title"),
                                m_cl.option("username").value_or(""),
                                m_cl.flag("megagroup")};
        if (wanted.username.starts_with('@'))
            wanted.username.erase(0, 1);
        const auto bare = take(admin().add_channel(wanted));
        const auto marked = std::to_string(mtproto::marked_channel(bare));
        return print(json{{"id", mtproto::marked_channel(bare)}, {"bare_id", bare}, {"title", wanted.title}},
                     marked);
    }

    int member()
    {
        const auto& sub = m_cl.word(1, "member command (add, remove, ban)");
        m_cl.allow_only({});
        m_cl.max_words(4);
        const auto& chat = m_cl.word(2, "CHAT");
        const auto& ref = m_cl.word(3, "REF");
        if (sub == "add")
            take(admin().member_add(chat, ref));
        else if (sub == "remove")
            take(admin().member_remove(chat, ref));
        else if (sub == "ban")
            take(admin().member_ban(chat, ref));
        else
            throw UsageError("unknown member command \"" + sub + "\"");
        return print(json{{"ok", true}}, "ok");
    }

    int admin_command()
    {
        const auto& sub = m_cl.word(1, "admin command (set, remove)");
        if (sub == "set") {
            m_cl.allow_only({"rights", "rank"});
            m_cl.max_words(4);
            auto rights =
                mtproto::sim::parse_admin_rights(m_cl.option("rights").value_or("post,edit,delete"));
            if (!rights.ok())
                throw UsageError(rights.error().message);
            take(admin().set_admin(
                m_cl.word(2, "CHAT"), m_cl.word(3, "REF"), *rights, m_cl.option("rank").value_or("")));
            return print(json{{"ok", true}}, "ok");
        }
        if (sub == "remove") {
            m_cl.allow_only({});
            m_cl.max_words(4);
            take(admin().remove_admin(m_cl.word(2, "CHAT"), m_cl.word(3, "REF")));
            return print(json{{"ok", true}}, "ok");
        }
        throw UsageError("unknown admin command \"" + sub + "\"");
    }

    int post()
    {
        const auto& sub = m_cl.word(1, "post command (file, text)");
        if (sub == "file") {
            m_cl.allow_only({"as", "caption", "caption-file", "document", "streaming", "name"});
            m_cl.max_words(4);
            sim::PostFileSpec wanted;
            wanted.chat = m_cl.word(2, "CHAT");
            wanted.path = m_cl.word(3, "PATH");
            wanted.as = m_cl.required("as");
            if (m_cl.option("caption") && m_cl.option("caption-file"))
                throw UsageError("give --caption or --caption-file, not both");
            wanted.caption = m_cl.option("caption").value_or("");
            if (const auto file = m_cl.option("caption-file")) {
                std::ifstream in(*file, std::ios::binary);
                if (!in)
                    throw UsageError("cannot read " + *file);
                std::stringstream text;
                text << in.rdbuf();
                wanted.caption = text.str();
            }
            wanted.document = m_cl.flag("document");
            wanted.streaming = m_cl.flag("streaming");
            wanted.name = m_cl.option("name").value_or("");
            const auto m = take(admin().post_file(wanted));
            return print(message_json(m), std::to_string(m.id));
        }
        if (sub == "text") {
            m_cl.allow_only({"as"});
            m_cl.max_words(4);
            const auto m =
                take(admin().post_text(m_cl.word(2, "CHAT"), m_cl.word(3, "TEXT"), m_cl.required("as")));
            return print(message_json(m), std::to_string(m.id));
        }
        throw UsageError("unknown post command \"" + sub + "\"");
    }

    int messages()
    {
        m_cl.allow_only({"as", "limit", "min-id", "search"});
        m_cl.max_words(2);
        const auto limit = m_cl.integer("limit").value_or(50);
        if (limit < 1 || limit > 100)
            throw UsageError("--limit is 1 to 100");
        const auto min_id = m_cl.integer("min-id").value_or(0);
        if (min_id < 0 || min_id > INT32_MAX)
            throw UsageError("--min-id is a message id");
        const auto page = take(admin().messages(m_cl.word(1, "CHAT"),
                                                m_cl.required("as"),
                                                static_cast<int>(limit),
                                                static_cast<mtproto::MessageId>(min_id),
                                                m_cl.option("search").value_or("")));
        json list = json::array();
        std::string text;
        for (const auto& m : page.messages) {
            list.push_back(message_json(m));
            text += std::to_string(m.id) + "  " + iso_time(m.date) + "  " + std::to_string(m.sender);
            if (const auto* doc = m.document())
                text += "  document " + doc->attributes.file_name + " " + std::to_string(doc->size);
            text += "  " + first_line(m.text.text) + "\n";
        }
        if (!text.empty())
            text.pop_back();
        return print(json{{"total", page.total_count}, {"messages", list}}, text);
    }

    int session()
    {
        const auto& sub = m_cl.word(1, "session command (list, revoke, duplicate)");
        m_cl.allow_only({});
        if (sub == "list") {
            m_cl.max_words(3);
            const auto ref = m_cl.words().size() > 2 ? m_cl.words()[2] : std::string();
            json list = json::array();
            std::string text;
            for (const auto& s : take(admin().sessions(ref))) {
                json entry{{"key", s.key_id},
                           {"dc", s.dc_id},
                           {"state", s.state},
                           {"device", s.device},
                           {"created_at", iso_time(s.created_at)}};
                entry["account"] = s.account_id ? json(*s.account_id) : json(nullptr);
                list.push_back(entry);
                text += s.key_id + " dc" + std::to_string(s.dc_id) + " " + s.state + " " +
                        (s.account_id ? std::to_string(*s.account_id) : "-") + " " +
                        s.device.value("device_model", "") + "\n";
            }
            if (!text.empty())
                text.pop_back();
            return print(list, text);
        }
        m_cl.max_words(3);
        const auto& key = m_cl.word(2, "KEY");
        if (sub == "revoke")
            take(admin().revoke_session(key));
        else if (sub == "duplicate")
            take(admin().duplicate_session(key));
        else
            throw UsageError("unknown session command \"" + sub + "\"");
        return print(json{{"ok", true}}, "ok");
    }

    const CommandLine& m_cl;
    std::ostream& m_out;
    bool m_json;
    std::shared_ptr<sim::Server> m_server;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    try {
        const CommandLine cl(args, kFlags);
        return Tool(cl, std::cout).run();
    } catch (const UsageError& e) {
        std::cerr << "qv-tgsim: " << e.what() << "\n";
        return 2;
    } catch (const Failure& f) {
        std::cerr << "qv-tgsim: " << f.error.message << "\n";
        const auto code = f.error.code;
        return code == qv::ErrorCode::invalid_argument || code == qv::ErrorCode::not_found ? 2 : 1;
    } catch (const std::exception& e) {
        std::cerr << "qv-tgsim: " << e.what() << "\n";
        return 1;
    }
}
