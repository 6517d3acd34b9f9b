// qv-tgsim: plays the user's other Telegram apps on the simulated Telegram's store.

#include "tool.h"

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/json_text.h"
#include "base/text/ascii.h"
#include "base/text/bool_text.h"
#include "base/text/utf8.h"
#include "base/time_format.h"
#include "command_line/command_line.h"
#include "mtproto/errors.h"
#include "mtproto/peer_id.h"
#include "mtproto/sim/admin.h"
#include "mtproto/sim/default_factory.h"
#include "mtproto/sim/fault_rules.h"
#include "mtproto/sim/server.h"
#include "mtproto/text_format.h"
#include "serve.h"
#include "storage/data_root.h"

namespace qv::tgsim {

namespace {

using nlohmann::json;
using tools::CommandLine;
using tools::CommandSpec;
using tools::Request;
using tools::UsageError;
namespace sim = ::mtproto::sim;

// Built once, on first use. A row reads: command, sub-command, required words, number of optional
// words, flags, options, required options. A required option must stand in the options list too.
// Tool depends on this table: its handlers dereference operands and required options without a
// test, and take the last sub-command without comparing its name. So a changed row needs a look at
// its handler.
const tools::Grammar& grammar()
{
    static const tools::Grammar kGrammar{
        "qv-tgsim",
        "command",
        true,
        {"json"},
        {"store"},
        {
            {"init", "", {}, 0, {}, {"api-id", "api-hash", "seed", "max-parts"}, {}},
            {"app", "add", {}, 0, {}, {"api-id", "api-hash", "title"}, {"api-id", "api-hash"}},
            {"app", "list", {}, 0, {}, {}, {}},
            {"app", "", {}, 0, {}, {}, {}},
            {"serve", "", {}, 0, {}, {"listen", "port", "layers", "botapi-port"}, {}},
            {"serve-botapi", "", {}, 0, {}, {"listen", "port"}, {}},
            {"stars", "pay", {}, 0, {}, {"as", "bot", "invoice", "amount"}, {"as", "bot", "invoice"}},
            {"stars", "balance", {"REF"}, 0, {}, {}, {}},
            {"stars", "transactions", {"REF"}, 0, {}, {}, {}},
            {"botapi", "features", {}, 0, {}, {"drafts", "rich"}, {}},
            {"gc", "", {}, 0, {}, {}, {}},
            {"user",
             "add",
             {},
             0,
             {"premium"},
             {"phone", "first", "last", "username", "password", "dc", "code-type"},
             {"phone", "first"}},
            {"user", "list", {}, 0, {}, {}, {}},
            {"user", "show", {"REF"}, 0, {}, {}, {}},
            {"user", "set", {"REF"}, 0, {"delete"}, {"premium", "password", "username"}, {}},
            {"code", "show", {}, 0, {}, {"phone"}, {"phone"}},
            {"bot", "add", {}, 0, {}, {"owner", "username", "first", "dc"}, {"owner", "username"}},
            {"bot", "token", {"REF"}, 0, {"revoke"}, {}, {}},
            {"channel", "add", {}, 0, {"megagroup"}, {"owner", "title", "username"}, {"owner", "title"}},
            {"group", "add", {}, 0, {}, {"owner", "title"}, {"owner", "title"}},
            {"group", "admin", {"CHAT", "REF"}, 0, {"remove"}, {}, {}},
            {"member", "add", {"CHAT", "REF"}, 0, {}, {}, {}},
            {"member", "remove", {"CHAT", "REF"}, 0, {}, {}, {}},
            {"member", "ban", {"CHAT", "REF"}, 0, {}, {}, {}},
            {"admin", "set", {"CHAT", "REF"}, 0, {}, {"rights", "rank"}, {}},
            {"admin", "remove", {"CHAT", "REF"}, 0, {}, {}, {}},
            {"admin", "list", {"CHAT"}, 0, {}, {}, {}},
            {"post",
             "file",
             {"CHAT", "PATH"},
             0,
             {"document", "streaming"},
             {"as", "caption", "caption-file", "name", "thumb"},
             {"as"}},
            {"post", "photo", {"CHAT", "PATH"}, 0, {}, {"as", "caption"}, {"as"}},
            {"post", "text", {"CHAT", "TEXT"}, 0, {}, {"as", "parse"}, {"as"}},
            {"send", "", {"TEXT"}, 0, {}, {"as", "to", "parse"}, {"as", "to"}},
            {"answer", "", {"QUERY_ID"}, 0, {}, {}, {}},
            {"activity", "", {"CHAT"}, 0, {}, {"as", "since"}, {"as"}},
            {"block", "", {"REF"}, 0, {}, {"as"}, {"as"}},
            {"unblock", "", {"REF"}, 0, {}, {"as"}, {"as"}},
            {"contact", "add", {"REF"}, 0, {}, {"as"}, {"as"}},
            {"contact", "remove", {"REF"}, 0, {}, {"as"}, {"as"}},
            {"messages",
             "",
             {"CHAT"},
             0,
             {"reverse"},
             {"as", "limit", "min-id", "offset-id", "search"},
             {"as"}},
            {"read", "", {"CHAT", "ID"}, 0, {}, {"as", "offset", "limit", "out"}, {"as"}},
            {"press", "", {"CHAT", "ID"}, 0, {}, {"as", "data", "button"}, {"as"}},
            {"session", "list", {}, 1, {}, {}, {}},
            {"session", "revoke", {"KEY"}, 0, {}, {}, {}},
            {"session", "duplicate", {"KEY"}, 0, {}, {}, {}},
            {"faults", "add", {}, 0, {}, {"account", "method", "action", "times", "peer"}, {"action"}},
            {"faults", "list", {}, 0, {}, {}, {}},
            {"faults", "clear", {}, 0, {}, {}, {}},
        }};
    return kGrammar;
}

// Written by hand, apart from the grammar, so a new option has to be added in both places. Goes to
// the standard output for --help, and to the error stream when the tool is started with no
// arguments.
constexpr const char* kUsage =
    "usage: qv-tgsim [--store DIR] [--json] COMMAND ...\n"
    "  init [--api-id N --api-hash H] [--seed N] [--max-parts FREE,PREMIUM]\n"
    "  app add --api-id N --api-hash H [--title T] | app list | app   (apps and the server key)\n"
    "  user add --phone P --first NAME [--last NAME] [--username U] [--premium] [--password PW] [--dc N]"
    " [--code-type app|sms|call|email|...]\n"
    "  user list | user show REF | user set REF [--premium on|off] [--password PW] [--username U] "
    "[--delete]\n"
    "  code show --phone P\n"
    "  bot add --owner REF --username NAME_bot [--first NAME] [--dc N] | bot token REF [--revoke]\n"
    "  channel add --owner REF --title T [--username U] [--megagroup]\n"
    "  group add --owner REF --title T | group admin CHAT REF [--remove]   a basic group (-<id>), its\n"
    "                               admins\n"
    "  member add|remove|ban CHAT REF\n"
    "  admin set CHAT REF [--rights post,edit,delete,...|all] [--rank R] | admin remove CHAT REF | "
    "admin list CHAT\n"
    "  post file CHAT PATH --as REF [--caption TEXT|--caption-file F] [--document] [--streaming] [--name "
    "NAME] [--thumb JPG]\n"
    "  post photo CHAT PATH --as REF [--caption TEXT]   a picture as a photo, with its sizes\n"
    "  post text CHAT TEXT --as REF [--parse markdown|html]\n"
    "  send --as REF --to REF TEXT [--parse markdown|html]   a private message; prints its id\n"
    "  answer QUERY_ID   a bot's answer to a press\n"
    "  activity CHAT --as REF [--since SEQ]   chat actions and drafts REF sees in CHAT\n"
    "  block --as REF REF | unblock --as REF REF   REF's own block list\n"
    "  contact add|remove REF --as REF   the contact list of the account --as (contacts.getContacts)\n"
    "  messages CHAT --as REF [--limit N] [--offset-id N] [--reverse] [--min-id N] [--search TEXT]\n"
    "  read CHAT ID --as REF [--offset N] [--limit N] [--out FILE]   one upload.getFile (default limit "
    "524288)\n"
    "  press CHAT ID --as REF (--data TEXT | --button ROW,COL)   press an inline button (ROW,COL from 1,1)\n"
    "  session list [REF] | session revoke KEY | session duplicate KEY\n"
    "  faults add [--account REF|bots|users] [--method M|prefix.*|botapi.M] [--peer CHAT] --action ACTION"
    " [--times N|-1]\n"
    "             ACTION: flood:S, rpc:CODE:NAME, delay:MS, stall, disconnect, transport:CODE, ...\n"
    "  faults list | faults clear   faults every process on the store applies\n"
    "  serve [--listen 127.0.0.1] [--port 24001] [--layers DIR]   MTProto on consecutive ports, one per DC,"
    " until stopped (--port 0: any free ports; layers 198 and 144 built in; DIR: .tl files of more API "
    "layers)\n"
    "  serve ... [--botapi-port N]   also the Bot API face on N (0: any): prints botapi "
    "http://127.0.0.1:<port>\n"
    "  serve-botapi [--listen 127.0.0.1] [--port N]   only the Bot API face, until stopped "
    "(<store>/botapi.port"
    " while it serves)\n"
    "  stars pay --as REF --bot REF --invoice ID [--amount N]   pay an invoice (ID as the payer sees it)\n"
    "  stars balance REF | stars transactions REF   a bot's Stars\n"
    "  botapi features [--drafts on|off] [--rich on|off]   sendMessageDraft and sendRichMessage on every "
    "face\n"
    "  gc   removes uploads never sent and keys no account signed in with, both a day old (serve does it"
    " at start)\n"
    "  --help | --version\n"
    "REF: +phone, @username or user:<id>; CHAT: -100<id>, -<id>, @username (a private chat when it names an"
    " account) or me:<REF> (REF's Saved Messages)\n"
    "Exit status: 0 done, 1 refused by Telegram's rules or failed, 2 bad argument or unknown reference.\n";

/// A refusal from the store or from Telegram's rules.
struct Failure
{
    // The code chooses between exit status 1 and 2 in run_tool() and helps error_name() find the
    // printed name. The struct does not derive from std::exception, so run_tool() needs a handler
    // of its own for it.
    qv::Error error;
};

// Turns a Result into a plain value or a thrown Failure, so the handlers can be written as
// straight lines with one place that reports errors. The value is moved out of the parameter,
// which is this function's own copy.
template <class T> T take(qv::Result<T> result)
{
    if (!result.ok())
        throw Failure{result.error()};
    return std::move(result).value();
}

// The overload for calls that give no value. Leaving it out around such a call would drop the
// refusal, and the handler would go on to answer "ok".
void take(qv::Result<void> result)
{
    if (!result.ok())
        throw Failure{result.error()};
}

/// What a command prints, and whether it changed the store (then its status stays 0 whatever happens to
/// the answer). A raw answer is written as its bytes, without a line end.
struct Answer
{
    // Printed under --json; `text` is printed otherwise. Handlers fill both without asking which
    // mode is on, and Reporter::deliver() chooses.
    json value;
    std::string text;
    bool changed = false;
    // Matters only in text mode, because deliver() looks at --json first.
    bool raw = false;
};

/// Every JSON text goes through the one writer that replaces ill-formed UTF-8 instead of failing on it.
std::string json_line(const json& value)
{
    return qv::json::write(value, qv::json::compact());
}

std::string iso_time(::mtproto::SysTime time)
{
    return qv::format_utc_time(time, "%Y-%m-%dT%H:%M:%SZ");
}

// Without a line break find() gives npos and substr() returns the whole text. "one\ntwo" becomes
// "one", which keeps a listing at one line per item.
std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Most keys are there for both kinds of account, but "phone" appears only for users and "owner"
// only when an owner is known. A reader has to test for these two keys, not for null.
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

// The view points at string literals, so it stays valid for as long as the program runs.
std::string_view style_name(::mtproto::ButtonStyle style)
{
    switch (style) {
    case ::mtproto::ButtonStyle::primary:
        return "primary";
    case ::mtproto::ButtonStyle::success:
        return "success";
    case ::mtproto::ButtonStyle::danger:
        return "danger";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point at a style that was added but not handled here.
    return "primary";
}

/// A keyboard as a user sees it: inline rows of buttons, or a reply keyboard with its settings.
json buttons_json(const ::mtproto::ReplyMarkup& markup)
{
    // Rows stay nested, so a button's place can be read from the arrays. Counting from 1, that
    // place is the ROW,COL that `press --button` takes.
    if (const auto* keyboard = std::get_if<::mtproto::InlineKeyboard>(&markup)) {
        json rows = json::array();
        for (const auto& row : keyboard->rows) {
            json buttons = json::array();
            for (const auto& b : row) {
                json button{{"text", b.text}};
                // Callback data is bytes and need not be UTF-8; json_line() replaces what is
                // ill-formed when the text is written. A kind that is neither callback nor url is
                // shown as text to copy.
                if (b.kind == ::mtproto::InlineButton::Kind::callback)
                    button["data"] = std::string(b.data.begin(), b.data.end());
                else if (b.kind == ::mtproto::InlineButton::Kind::url)
                    button["url"] = b.value;
                else
                    button["copy_text"] = b.value;
                // The key is there for each inline button, as null when the button has no style of
                // its own.
                button["style"] = b.style ? json(style_name(*b.style)) : json(nullptr);
                buttons.push_back(std::move(button));
            }
            rows.push_back(std::move(buttons));
        }
        return json{{"inline", std::move(rows)}};
    }
    if (const auto* reply = std::get_if<::mtproto::ReplyKeyboard>(&markup))
        return json{{"keyboard", reply->rows},
                    {"placeholder", reply->placeholder},
                    {"persistent", reply->persistent},
                    {"resize", reply->resize}};
    if (std::holds_alternative<::mtproto::RemoveKeyboard>(markup))
        return json{{"remove", true}};
    // A message without a keyboard has "buttons": null.
    return nullptr;
}

/// The keyboard on one line: "[Text=data] [Link->url] | next row".
std::string buttons_line(const ::mtproto::ReplyMarkup& markup)
{
    std::string out;
    // Each piece brings its own leading space, because messages() appends the result straight to
    // its line. Rows [Yes, data y] and [Site, url u] give " [Yes=y] | [Site->u]": the first row
    // finds `out` empty and adds no bar, the second adds " |" before its button.
    if (const auto* keyboard = std::get_if<::mtproto::InlineKeyboard>(&markup)) {
        for (const auto& row : keyboard->rows) {
            out += out.empty() ? "" : " |";
            for (const auto& b : row) {
                out += " [" + b.text;
                if (b.kind == ::mtproto::InlineButton::Kind::callback)
                    out += "=" + std::string(b.data.begin(), b.data.end());
                else if (b.kind == ::mtproto::InlineButton::Kind::url)
                    out += "->" + b.value;
                else
                    out += " copy:" + b.value;
                if (b.style)
                    out += " " + std::string(style_name(*b.style));
                out += "]";
            }
        }
    } else if (const auto* reply = std::get_if<::mtproto::ReplyKeyboard>(&markup)) {
        for (const auto& row : reply->rows) {
            out += out.empty() ? "" : " |";
            for (const auto& label : row)
                out += " <" + label + ">";
        }
        // The persistent and resize settings are left out of the line; they are found only in the
        // JSON form.
        if (!reply->placeholder.empty())
            out += " placeholder:" + reply->placeholder;
    } else if (std::holds_alternative<::mtproto::RemoveKeyboard>(markup)) {
        out = " (keyboard removed)";
    }
    return out;
}

// The JSON form of a message, shared by the post, send and messages commands. "media",
// "edit_date", "invoice" and "buttons" are present even when they are null, while "service" is
// added only for a service message.
json message_json(const ::mtproto::Message& m)
{
    json out{{"id", m.id},
             {"chat", m.chat},
             {"date", iso_time(m.date)},
             {"sender", m.sender},
             {"out", m.out},
             {"text", m.text.text}};
    // Serves both a document's thumbnails and a photo's sizes, so the two lists have the same
    // shape.
    const auto sizes_json = [](const std::vector<::mtproto::PhotoSize>& sizes) {
        json list = json::array();
        for (const auto& size : sizes)
            list.push_back({{"type", size.type}, {"w", size.w}, {"h", size.h}, {"size", size.size}});
        return list;
    };
    if (const auto* doc = m.document())
        out["media"] = {{"type", "document"},
                        {"name", doc->attributes.file_name},
                        {"size", doc->size},
                        {"mime_type", doc->mime_type},
                        {"dc", doc->dc_id},
                        {"thumbs", sizes_json(doc->thumbs)}};
    else if (const auto* photo = m.photo())
        out["media"] = {{"type", "photo"}, {"dc", photo->dc_id}, {"sizes", sizes_json(photo->sizes)}};
    else
        out["media"] = nullptr;
    if (m.is_service)
        out["service"] = {{"action", m.service_action}, {"title", m.service_title}};
    json entities = json::array();
    for (const auto& e : m.text.entities) {
        // Type, offset and length are common to all entities; "url" and "language" follow only
        // when they hold something.
        json item{{"type", ::mtproto::name_of(e.type)}, {"offset", e.offset}, {"length", e.length}};
        if (!e.url.empty())
            item["url"] = e.url;
        if (!e.language.empty())
            item["language"] = e.language;
        entities.push_back(std::move(item));
    }
    out["entities"] = std::move(entities);
    out["buttons"] = buttons_json(m.buttons);
    out["edit_date"] = m.edit_date ? json(iso_time(*m.edit_date)) : json(nullptr);
    out["forwarded"] = m.forwarded;
    if (m.invoice)
        out["invoice"] = {{"title", m.invoice->title},
                          {"currency", m.invoice->currency},
                          {"amount", m.invoice->amount},
                          {"payload", m.invoice->payload}};
    else
        out["invoice"] = nullptr;
    return out;
}

// Puts line breaks between items and none at the end, since deliver() adds the last one. An empty
// list gives an empty text, for which deliver() prints nothing at all.
std::string lines(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : "\n") + item;
    return text;
}

/// The Telegram name of a refusal ("CHAT_WRITE_FORBIDDEN"), else the kind of failure ("NOT_FOUND").
std::string error_name(const qv::Error& error)
{
    // Only these two codes carry a Telegram name in their message; other codes go straight to the
    // fallback at the end.
    if (error.code == qv::ErrorCode::telegram || error.code == qv::ErrorCode::flood_wait) {
        // RpcError::what() starts with the raw name: "CHAT_WRITE_FORBIDDEN: this account cannot ..."
        const auto colon = error.message.find(':');
        // With "CHAT_WRITE_FORBIDDEN: this account cannot ..." the colon is at index 20, and the
        // 20 characters before it are the name. A message that starts "Peer: ..." fails the check
        // below on its small letters and gets the name of its code instead.
        const auto name = error.message.substr(0, colon);
        if (colon != std::string::npos && !name.empty() &&
            std::all_of(name.begin(), name.end(), [](unsigned char c) {
                // The lambda takes unsigned char because isupper() and isdigit() are undefined for
                // negative values, which a plain char may have for bytes above 127.
                return std::isupper(c) || std::isdigit(c) || c == '_';
            }))
            return name;
    }
    return qv::text::to_upper_ascii(qv::error_code_name(error.code));
}

// Reads "4000,8000" as 4000 for free and 8000 for premium accounts. A part that is missing or not
// a number becomes 0, so a single valid() check covers bad syntax and bad ranges alike, with one
// message for both.
sim::UploadLimits parse_max_parts(const std::string& text)
{
    const auto comma = text.find(',');
    const auto free = qv::parse_int64(text.substr(0, comma));
    // The test for npos is needed: npos + 1 wraps to 0, so a bare "4000" would be read a second
    // time and pass as "4000,4000".
    const auto premium = comma == std::string::npos ? std::nullopt : qv::parse_int64(text.substr(comma + 1));
    sim::UploadLimits limits;
    limits.max_parts_free = free.value_or(0);
    limits.max_parts_premium = premium.value_or(0);
    if (!limits.valid())
        throw UsageError("--max-parts is FREE,PREMIUM: part counts with 1 <= FREE <= PREMIUM <= " +
                         std::to_string(sim::UploadLimits::kMaxParts));
    return limits;
}

// Runs one parsed command against the store. run() picks the handler, the handler reads its
// options from m_cl, calls the store through admin(), and returns an Answer without printing. Bad
// arguments leave as UsageError and refusals as Failure, which run_tool() turns into messages and
// exit statuses.
class Tool
{
public:
    // Keeps a reference, so the CommandLine has to outlive the Tool.
    explicit Tool(const CommandLine& cl)
        : m_cl(cl)
    {}

    // A chain of comparisons with the names in grammar(). The serve commands have no branch here
    // because run_tool() handles them before it calls this.
    Answer run()
    {
        const auto& command = m_cl.command();
        if (command == "init")
            return init();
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
        if (command == "group")
            return group();
        if (command == "member")
            return member();
        if (command == "admin")
            return admin_command();
        if (command == "faults")
            return faults();
        if (command == "gc")
            return gc();
        if (command == "post")
            return post();
        if (command == "messages")
            return messages();
        if (command == "read")
            return read();
        if (command == "press")
            return press();
        if (command == "send")
            return send();
        if (command == "answer")
            return answer();
        if (command == "activity")
            return activity();
        if (command == "block" || command == "unblock")
            return block(command == "block");
        if (command == "contact")
            return contact();
        if (command == "stars")
            return stars();
        if (command == "botapi")
            return botapi();
        // The branch for whatever is left, which today is "session" alone. A new grammar row
        // without its own test above would end up here and run as a session command.
        return session();
    }

    // Public because run_tool() needs the folder for the serve commands, which open the store by
    // themselves. An empty --store counts as not given and leads to the default folder.
    [[nodiscard]] std::filesystem::path store_dir() const
    {
        if (const auto dir = m_cl.option("store"); dir && !dir->empty())
            return qv::storage::expand_user(*dir);
        return default_store_dir();
    }

private:
    /// Opens the store on first use, so that every mistake on the command line is found before it.
    sim::Admin& admin(bool create = false)
    {
        // `create` counts only on the call that opens the store; later calls get the same server
        // whatever they pass. If opening fails, take() throws before m_server is set.
        if (!m_server) {
            auto store = take(sim::Store::open(store_dir(), create));
            m_server = std::make_shared<sim::Server>(std::move(store), sim::ServerOptions{});
        }
        return m_server->admin();
    }

    // Marks the store as changed, so it suits only handlers that have already done their work.
    static Answer ok_answer() { return Answer{json{{"ok", true}}, "ok", true}; }

    // Options are read and --max-parts is checked before admin(true) creates anything, so a
    // mistake in them leaves no half-made store behind.
    Answer init()
    {
        const auto seed = m_cl.integer("seed");
        const auto api_id_wanted = m_cl.integer("api-id");
        std::optional<sim::UploadLimits> limits;
        if (const auto text = m_cl.option("max-parts"))
            limits = parse_max_parts(*text);
        // The standard fixes the output of mt19937_64, so the same --seed gives the same api_id
        // and hash on any machine. Without a seed the start comes from random_device.
        std::mt19937_64 random(seed ? static_cast<std::uint64_t>(*seed) : std::random_device{}());
        // The made-up id lies between 100000 and 999999: a draw of 1234567 leaves 334567 and gives
        // 434567. The argument of value_or() is computed even when --api-id is given, so one
        // number is always drawn here and the hash for a given seed does not depend on that
        // option.
        const int api_id =
            static_cast<int>(api_id_wanted.value_or(100000 + static_cast<long long>(random() % 900000)));
        std::string api_hash = m_cl.option("api-hash").value_or("");
        if (api_hash.empty()) {
            static constexpr char kHex[] = "0123456789abcdef";
            // One draw for each of the 32 digits. Sixteen divides the generator's range evenly, so
            // no digit is favoured.
            for (int i = 0; i < 32; ++i)
                api_hash += kHex[random() % 16];
        }
        // The one call that may create the store. The key and the limits come after it because
        // they need the store to be there.
        take(admin(true).add_app(api_id, api_hash, "qv-tgsim"));
        (void)server_key_json(store_dir()); // the wire front end's key pair, made once with the store
        if (limits)
            take(admin().set_upload_limits(*limits));
        const auto dir = store_dir().string();
        json value{{"store", dir}, {"api_id", api_id}, {"api_hash", api_hash}};
        std::string text = "store " + dir + "\napi_id " + std::to_string(api_id) + "\napi_hash " + api_hash;
        if (limits) {
            // Two plain numbers in braces become a JSON array, such as [4000,8000]; pairs that
            // start with a string would become an object.
            value["max_parts"] = {limits->max_parts_free, limits->max_parts_premium};
            text += "\nmax_parts " + std::to_string(limits->max_parts_free) + "," +
                    std::to_string(limits->max_parts_premium);
        }
        return Answer{value, text, true};
    }

    Answer app()
    {
        if (m_cl.sub() == "add") {
            // The grammar requires --api-id here, which is why the optional is dereferenced
            // without a test.
            const auto id = m_cl.integer("api-id");
            const auto added = take(admin().add_app(
                static_cast<int>(*id), m_cl.required("api-hash"), m_cl.option("title").value_or("")));
            return Answer{json{{"api_id", added.api_id}, {"api_hash", added.api_hash}},
                          "api_id " + std::to_string(added.api_id) + "\napi_hash " + added.api_hash,
                          true};
        }
        json list = json::array();
        std::vector<std::string> text;
        for (const auto& a : take(admin().list_apps())) {
            list.push_back({{"api_id", a.api_id}, {"api_hash", a.api_hash}, {"title", a.title}});
            text.push_back(std::to_string(a.api_id) + " " + a.api_hash + " " + a.title);
        }
        // `app list` ends here. The bare `app` goes on to add the server key, and its JSON is then
        // an object with "apps" and "server_key" instead of a plain array.
        if (m_cl.sub() == "list")
            return Answer{list, lines(text)};
        const json key = server_key_json(store_dir());
        // The fingerprint and the PEM block go in as one item, so they stay together after the
        // list of apps.
        text.push_back("server key fingerprint " + key["fingerprint"].get<std::string>() + "\n" +
                       key["pem"].get<std::string>());
        return Answer{json{{"apps", list}, {"server_key", key}}, lines(text)};
    }

    Answer user()
    {
        const auto& sub = m_cl.sub();
        if (sub == "add") {
            // Options left out become fixed values here: DC 2, code type "app", and empty text for
            // the names and the password that were not given.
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
            return Answer{json{{"id", id}}, std::to_string(id), true};
        }
        if (sub == "list") {
            json list = json::array();
            std::vector<std::string> text;
            for (const auto& a : take(admin().list_users())) {
                list.push_back(account_json(a));
                // A bot is shown by its username and a user by the phone number, each after the
                // id.
                text.push_back(std::to_string(a.id) + " " +
                               (a.is_bot ? "bot @" + a.username : "user " + a.phone) + " " + a.first_name +
                               (a.deleted ? " (deleted)" : ""));
            }
            return Answer{list, lines(text)};
        }
        if (sub == "show") {
            const auto a = take(admin().show_user(*m_cl.operand(0)));
            // The text answer is itself JSON, indented by two and with letters outside ASCII left
            // readable. Under --json the same object is printed on one line.
            qv::json::Style pretty;
            pretty.ensure_ascii = false;
            pretty.indent = 2;
            return Answer{account_json(a), qv::json::write(account_json(a), pretty)};
        }
        // Reached for `user set`, the only sub-command left. A field whose option was not given
        // stays unset, so the store can tell "leave it" from a new value.
        sim::UserChanges changes;
        if (const auto premium = m_cl.option("premium")) {
            const auto on = qv::text::parse_bool(*premium);
            // The extra test refuses an empty value whatever parse_bool() makes of it, so
            // `--premium ""` cannot switch the setting by accident.
            if (!on || premium->empty())
                throw UsageError("--premium is on or off, not \"" + *premium + "\"");
            changes.premium = *on;
        }
        // Passed on as an optional, without value_or(): an empty password that was given differs
        // from no --password at all.
        changes.password = m_cl.option("password");
        changes.username = m_cl.option("username");
        // "@ann" and "ann" both name the same user, so the sign is dropped before the name goes to
        // the store.
        if (changes.username && changes.username->starts_with('@'))
            changes.username->erase(0, 1);
        changes.remove = m_cl.flag("delete");
        take(admin().set_user(*m_cl.operand(0), changes));
        return ok_answer();
    }

    Answer code()
    {
        const auto c = take(admin().last_code(m_cl.required("phone")));
        return Answer{json{{"phone", c.phone},
                           {"code", c.code},
                           {"type", c.type},
                           {"state", c.state},
                           {"issued_at", iso_time(c.issued_at)},
                           {"expires_at", iso_time(c.expires_at)}},
                      c.code + " (" + c.type + ", " + c.state + ", expires " + iso_time(c.expires_at) + ")"};
    }

    Answer bot()
    {
        if (m_cl.sub() == "add") {
            sim::BotSpec wanted;
            wanted.owner = m_cl.required("owner");
            wanted.username = m_cl.required("username");
            // Dropped before the call, so the name stored and the "username" printed below are the
            // same bare text.
            if (wanted.username.starts_with('@'))
                wanted.username.erase(0, 1);
            wanted.first_name = m_cl.option("first").value_or("");
            // Set only when given; otherwise the default inside BotSpec stands, and this function
            // does not need to know it.
            if (const auto dc = m_cl.integer("dc"))
                wanted.dc = static_cast<int>(*dc);
            const auto created = take(admin().add_bot(wanted));
            return Answer{json{{"id", created.id}, {"username", wanted.username}, {"token", created.token}},
                          created.token,
                          true};
        }
        // Reading a token and replacing it share one call. Only --revoke changes the store, so the
        // same flag becomes the answer's `changed`: a plain read that cannot be printed may fail
        // with status 1, while a revocation that has been done may not.
        const bool revoke = m_cl.flag("revoke");
        const auto token = take(admin().bot_token(*m_cl.operand(0), revoke));
        return Answer{json{{"token", token}}, token, revoke};
    }

    Answer channel()
    {
        // The values are matched to the fields by position, so this order has to follow the
        // declaration of ChannelSpec.
        sim::ChannelSpec wanted{m_cl.required("owner"),
                                m_cl.required("title"),
                                m_cl.option("username").value_or(""),
                                m_cl.flag("megagroup")};
        if (wanted.username.starts_with('@'))
            wanted.username.erase(0, 1);
        const auto bare = take(admin().add_channel(wanted));
        // CHAT arguments take the marked id, so that is the one printed: the text answer can be
        // handed directly to `post` or `member`. The JSON carries the bare id as well.
        const auto marked = ::mtproto::marked_channel(bare);
        return Answer{
            json{{"id", marked}, {"bare_id", bare}, {"title", wanted.title}}, std::to_string(marked), true};
    }

    Answer group()
    {
        if (m_cl.sub() == "add") {
            const sim::GroupSpec wanted{m_cl.required("owner"), m_cl.required("title")};
            const auto bare = take(admin().add_group(wanted));
            // Basic groups are written as the negative id: bare 42 is printed as -42, the form
            // that CHAT accepts.
            const auto marked = -bare;
            return Answer{json{{"id", marked}, {"bare_id", bare}, {"title", wanted.title}},
                          std::to_string(marked),
                          true};
        }
        // One call both gives and takes the right; --remove turns its last argument to false.
        take(admin().set_group_admin(*m_cl.operand(0), *m_cl.operand(1), !m_cl.flag("remove")));
        return ok_answer();
    }

    Answer member()
    {
        // The grammar demands both CHAT and REF for each member command, so the two operands are
        // there. Any sub-command other than add and remove is taken as ban.
        const auto chat = *m_cl.operand(0);
        const auto ref = *m_cl.operand(1);
        const auto& sub = m_cl.sub();
        if (sub == "add")
            take(admin().member_add(chat, ref));
        else if (sub == "remove")
            take(admin().member_remove(chat, ref));
        else
            take(admin().member_ban(chat, ref));
        return ok_answer();
    }

    // Has a longer name than the other handlers because admin() is already the function that opens
    // the store.
    Answer admin_command()
    {
        if (m_cl.sub() == "list") {
            json list = json::array();
            std::vector<std::string> text;
            for (const auto& a : take(admin().list_admins(*m_cl.operand(0)))) {
                const auto rights = sim::admin_rights_text(a.rights);
                list.push_back({{"user", a.user}, {"role", a.role}, {"rights", rights}, {"rank", a.rank}});
                // A dash stands for empty rights, so the column is never blank; the rank is quoted
                // and appears only when there is one.
                text.push_back(a.user + " " + a.role + " " + (rights.empty() ? "-" : rights) +
                               (a.rank.empty() ? "" : " \"" + a.rank + "\""));
            }
            return Answer{list, lines(text)};
        }
        if (m_cl.sub() == "set") {
            // Without --rights the new admin may post, edit and delete. The list is parsed before
            // the store is opened, and a wrong word in it is a usage error with status 2.
            auto rights = sim::parse_admin_rights(m_cl.option("rights").value_or("post,edit,delete"));
            if (!rights.ok())
                throw UsageError(rights.error().message);
            take(admin().set_admin(
                *m_cl.operand(0), *m_cl.operand(1), *rights, m_cl.option("rank").value_or("")));
            return ok_answer();
        }
        take(admin().remove_admin(*m_cl.operand(0), *m_cl.operand(1)));
        return ok_answer();
    }

    /// Abandoned uploads (a day old) and keys no account signed in with (a day old) go.
    Answer gc()
    {
        (void)admin(); // opens the store
        // m_server is set only because admin() ran on the line above; the collecting is done by
        // the server, not by the Admin object.
        const auto collected = m_server->collect_garbage(std::chrono::hours(24), std::chrono::hours(24));
        return Answer{json{{"uploads", collected.uploads}, {"keys", collected.keys}},
                      std::to_string(collected.uploads) + " uploads, " + std::to_string(collected.keys) +
                          " keys removed",
                      true};
    }

    Answer faults()
    {
        const auto& sub = m_cl.sub();
        if (sub == "add") {
            // The action is checked here, so a misspelt one is refused before the store is opened.
            const auto action = sim::parse_action(m_cl.required("action"));
            if (!action.ok())
                throw UsageError(action.error().message);
            const auto times = m_cl.integer("times").value_or(1);
            // Allows -1 and 1 to INT32_MAX. Zero would make a rule that never applies, and the
            // upper bound is what makes the cast to int below lossless.
            if (times == 0 || times < -1 || times > INT32_MAX)
                throw UsageError("--times is a count of calls from 1, or -1 for every call");
            // Comes after the other checks because turning CHAT into an id needs the open store.
            // Without --peer the optional stays empty.
            std::optional<::mtproto::PeerId> peer;
            if (const auto chat = m_cl.option("peer"))
                peer = take(admin().chat_id(*chat));
            const auto id = take(admin().add_fault(m_cl.option("account").value_or(""),
                                                   m_cl.option("method").value_or(""),
                                                   *action,
                                                   static_cast<int>(times),
                                                   peer));
            return Answer{json{{"id", id}}, std::to_string(id), true};
        }
        if (sub == "clear") {
            const auto removed = take(admin().clear_faults());
            return Answer{json{{"cleared", removed}}, std::to_string(removed) + " cleared", true};
        }
        json list = json::array();
        std::vector<std::string> text;
        for (const auto& f : take(admin().list_faults())) {
            list.push_back({{"id", f.id},
                            {"account", f.account},
                            {"method", f.method},
                            {"action", f.action},
                            {"times", f.times},
                            {"hits", f.hits}});
            // An empty account or method is shown as "*". The last column is hits out of times: a
            // rule hit once with --times 2 shows "1/2", and one with --times -1 that was hit four
            // times shows "4/always".
            text.push_back(std::to_string(f.id) + " " + (f.account.empty() ? "*" : f.account) + " " +
                           (f.method.empty() ? "*" : f.method) + " " + f.action + " " +
                           std::to_string(f.hits) + "/" +
                           (f.times < 0 ? std::string("always") : std::to_string(f.times)));
        }
        return Answer{list, lines(text)};
    }

    Answer post()
    {
        if (m_cl.sub() == "file") {
            sim::PostFileSpec wanted;
            wanted.chat = *m_cl.operand(0);
            wanted.path = *m_cl.operand(1);
            wanted.as = m_cl.required("as");
            // Looks at whether the options were given, not at their contents, so even an empty
            // --caption next to --caption-file is refused.
            if (m_cl.option("caption") && m_cl.option("caption-file"))
                throw UsageError("give --caption or --caption-file, not both");
            wanted.caption = m_cl.option("caption").value_or("");
            if (const auto file = m_cl.option("caption-file")) {
                // Opened as binary so that the caption keeps its exact bytes and line ends.
                std::ifstream in(*file, std::ios::binary);
                std::stringstream text;
                text << in.rdbuf();
                // Tests the file and not `text`: copying an empty file sets the fail bit on `text`
                // although nothing went wrong. An empty caption file is therefore accepted, while
                // one that could not be opened is refused.
                if (!in || in.bad())
                    throw UsageError("cannot read " + *file);
                wanted.caption = text.str();
            }
            wanted.document = m_cl.flag("document");
            wanted.streaming = m_cl.flag("streaming");
            wanted.name = m_cl.option("name").value_or("");
            wanted.thumb = m_cl.option("thumb").value_or("");
            // The text answer is only the new message's id, ready for commands such as `read` and
            // `press`; the JSON answer is the whole message.
            const auto m = take(admin().post_file(wanted));
            return Answer{message_json(m), std::to_string(m.id), true};
        }
        if (m_cl.sub() == "photo") {
            sim::PostPhotoSpec wanted;
            wanted.chat = *m_cl.operand(0);
            wanted.path = *m_cl.operand(1);
            wanted.as = m_cl.required("as");
            wanted.caption = m_cl.option("caption").value_or("");
            const auto m = take(admin().post_photo(wanted));
            return Answer{message_json(m), std::to_string(m.id), true};
        }
        // Serves `post text`, the sub-command that is left once file and photo are handled.
        const auto m =
            take(admin().post_text(*m_cl.operand(0), formatted(*m_cl.operand(1)), m_cl.required("as")));
        return Answer{message_json(m), std::to_string(m.id), true};
    }

    /// TEXT under --parse: entities parsed as the user's app parses them; invalid markup adds nothing.
    ::mtproto::FormattedText formatted(const std::string& text) const
    {
        // "none" is what a missing --parse means, and it is also accepted when typed.
        const auto mode = m_cl.option("parse").value_or("none");
        if (mode != "none" && mode != "markdown" && mode != "html")
            throw UsageError("--parse is markdown or html, not \"" + mode + "\"");
        // Checked before format() so that the parser gets only well-formed text; the mistake lies
        // in the argument, hence status 2.
        if (!qv::text::is_valid_utf8(text))
            throw UsageError("the text is not valid UTF-8");
        try {
            // Broken markup makes format() throw ClientError. It is turned into a Failure and not
            // a UsageError, because the code `unsupported` leads to status 1, the one for refusals
            // by Telegram's rules.
            return ::mtproto::format(text,
                                     mode == "markdown" ? ::mtproto::ParseMode::markdown
                                     : mode == "html"   ? ::mtproto::ParseMode::html
                                                        : ::mtproto::ParseMode::none);
        } catch (const ::mtproto::ClientError& e) {
            throw Failure{
                qv::Error{qv::ErrorCode::unsupported, e.what()}}; // refused as Telegram refuses it: status 1
        }
    }

    Answer send()
    {
        // The text is parsed before admin() is called, so bad markup or bad UTF-8 is reported
        // without opening the store. From there on it is a text post with --to in the place of the
        // chat.
        auto text = formatted(*m_cl.operand(0));
        const auto m = take(admin().post_text(m_cl.required("to"), text, m_cl.required("as")));
        return Answer{message_json(m), std::to_string(m.id), true};
    }

    Answer answer()
    {
        // The number is the one `press` prints, so the two commands can be chained.
        const auto id = qv::parse_int64(*m_cl.operand(0));
        if (!id)
            throw UsageError("QUERY_ID is a number, not \"" + *m_cl.operand(0) + "\"");
        const auto a = take(admin().callback_answer(*id));
        // Tells three cases apart: no answer yet gives "(no answer)", an alert saying Hi gives
        // "alert: Hi", and an answer with empty text gives an empty line of text that deliver()
        // does not print. The JSON has "answered" to separate the first from the last.
        const std::string text = !a.answered ? "(no answer)" : (a.alert ? "alert: " : "") + a.text;
        return Answer{json{{"answered", a.answered}, {"text", a.text}, {"alert", a.alert}}, text};
    }

    Answer activity()
    {
        // Starts from 0 when --since is not given, and a negative number is refused before the
        // store is opened.
        const auto since = m_cl.integer("since").value_or(0);
        if (since < 0)
            throw UsageError("--since is a sequence number");
        const auto entries = take(admin().activity(*m_cl.operand(0), m_cl.required("as"), since));
        json list = json::array();
        std::vector<std::string> text;
        for (const auto& e : entries) {
            json item{{"seq", e.seq}, {"actor", e.actor}, {"kind", e.kind}, {"at", iso_time(e.at)}};
            // A draft carries text and a draft id, other kinds carry an action. Readers of the
            // JSON should look at "kind" first, since the two sets of keys do not overlap.
            if (e.kind == "draft") {
                item["text"] = e.text;
                item["draft_id"] = e.draft_id ? json(*e.draft_id) : json(nullptr);
            } else {
                item["action"] = e.action;
            }
            list.push_back(std::move(item));
            // Only the first line of a draft is listed, so one entry stays one line; the JSON
            // keeps the full text.
            text.push_back(std::to_string(e.seq) + "  " + iso_time(e.at) + "  " + e.actor + "  " + e.kind +
                           " " + (e.kind == "draft" ? first_line(e.text) : e.action));
        }
        return Answer{json{{"activity", list}}, lines(text)};
    }

    Answer stars()
    {
        if (m_cl.sub() == "pay") {
            sim::PaymentSpec payment;
            payment.as = m_cl.required("as");
            payment.bot = m_cl.required("bot");
            // Read through required() and then parsed by hand, so that a word, a zero and a number
            // too big for a message id all get the same message. The upper bound keeps the cast
            // below from cutting the value.
            const auto invoice = qv::parse_int64(m_cl.required("invoice"));
            if (!invoice || *invoice < 1 || *invoice > INT32_MAX)
                throw UsageError("--invoice is the invoice's message id, as the payer sees it");
            payment.invoice = static_cast<::mtproto::MessageId>(*invoice);
            // The field is touched only when --amount is given; otherwise the payment keeps
            // PaymentSpec's own default.
            if (m_cl.option("amount")) {
                const auto amount = m_cl.integer("amount");
                if (!amount || *amount < 1)
                    throw UsageError("--amount is a positive number of Stars");
                payment.amount = *amount;
            }
            const auto done = take(admin().pay_invoice(payment));
            return Answer{json{{"query_id", done.query_id},
                               {"charge_id", done.charge_id},
                               {"amount", done.amount},
                               {"balance", done.balance},
                               {"message_id", done.message_id}},
                          "paid " + std::to_string(done.amount) + " (message " +
                              std::to_string(done.message_id) + ")",
                          true};
        }
        if (m_cl.sub() == "balance") {
            // Only reads, so the answer is not marked as changed and a failed write to the output
            // counts as a failure.
            const auto balance = take(admin().star_balance(*m_cl.operand(0)));
            return Answer{json{{"balance", balance}}, std::to_string(balance)};
        }
        json list = json::array();
        std::vector<std::string> text;
        for (const auto& t : take(admin().star_transactions(*m_cl.operand(0)))) {
            list.push_back({{"id", t.id},
                            {"amount", t.amount},
                            {"user", t.user},
                            {"payload", t.payload},
                            {"date", iso_time(t.date)}});
            text.push_back(t.id + "  " + iso_time(t.date) + "  " + t.user + "  " + std::to_string(t.amount) +
                           "  " + t.payload);
        }
        return Answer{json{{"transactions", list}}, lines(text)};
    }

    Answer botapi()
    {
        // Has three results: on, off, or not given. The last is passed on as nullopt, so `--rich
        // on` alone says nothing about drafts.
        const auto switch_of = [&](const char* name) -> std::optional<bool> {
            const auto value = m_cl.option(name);
            if (!value)
                return std::nullopt;
            if (*value != "on" && *value != "off")
                throw UsageError(std::string("--") + name + " is on or off");
            return *value == "on";
        };
        const auto drafts = switch_of("drafts");
        const auto rich = switch_of("rich");
        // The call returns the state of both switches, so without options the command simply
        // reports them.
        const auto [drafts_on, rich_on] = take(admin().botapi_features(drafts, rich));
        // The last field tests whether an option was given, not its value: `--drafts off` counts
        // as a change, and a call with no options does not.
        return Answer{json{{"drafts", drafts_on}, {"rich", rich_on}},
                      std::string("drafts ") + (drafts_on ? "on" : "off") + ", rich " +
                          (rich_on ? "on" : "off"),
                      drafts || rich};
    }

    Answer contact()
    {
        // --as names the account whose list is edited, and the operand is the one put on it or
        // taken off. These two are easy to swap, since both are references of the same form.
        take(admin().set_contact(m_cl.required("as"), *m_cl.operand(0), m_cl.sub() == "add"));
        return ok_answer();
    }

    // Serves two commands: run() passes true for `block` and false for `unblock`. As in contact(),
    // --as is the owner of the list.
    Answer block(bool blocked)
    {
        take(admin().set_blocked(m_cl.required("as"), *m_cl.operand(0), blocked));
        return ok_answer();
    }

    Answer messages()
    {
        sim::MessagesQuery query;
        // 50 messages by default. A number outside 1 to 100 is refused and not cut to fit, so a
        // caller never gets a shorter page than it asked for without being told.
        const auto limit = m_cl.integer("limit").value_or(50);
        if (limit < 1 || limit > 100)
            throw UsageError("--limit is 1 to 100");
        query.limit = static_cast<int>(limit);
        // Pairs each option name with a pointer to its field, so both ids go through the same
        // check. A missing option gives 0, which is why 0 is allowed here while `read` and `press`
        // demand at least 1.
        for (const auto& [name, field] :
             {std::pair{"min-id", &query.min_id}, std::pair{"offset-id", &query.offset_id}}) {
            const auto id = m_cl.integer(name).value_or(0);
            if (id < 0 || id > INT32_MAX)
                throw UsageError(std::string("--") + name + " is a message id");
            *field = static_cast<::mtproto::MessageId>(id);
        }
        query.oldest_first = m_cl.flag("reverse");
        query.search = m_cl.option("search").value_or("");
        const auto page = take(admin().messages(*m_cl.operand(0), m_cl.required("as"), query));
        json list = json::array();
        std::vector<std::string> text;
        for (const auto& m : page.messages) {
            list.push_back(message_json(m));
            // Builds one line per message in a fixed order: id, date, sender, media, marks, first
            // line of the text, entities, buttons. The full text is found only in the JSON.
            std::string line =
                std::to_string(m.id) + "  " + iso_time(m.date) + "  " + std::to_string(m.sender);
            if (const auto* doc = m.document())
                line += "  document " + doc->attributes.file_name + " " + std::to_string(doc->size);
            else if (m.photo())
                line += "  photo";
            if (m.is_service)
                line += "  service " + m.service_action + " " + first_line(m.service_title);
            if (m.forwarded)
                line += "  forwarded";
            // A service message that carries an invoice gets no invoice part in its line;
            // message_json() still includes it.
            if (m.invoice && !m.is_service)
                line += "  invoice " + m.invoice->title + " " + std::to_string(m.invoice->amount) + " " +
                        m.invoice->currency;
            if (m.edit_date)
                line += "  edited " + iso_time(*m.edit_date);
            line += "  " + first_line(m.text.text);
            // Adds one group for each entity as name, offset+length, and the link if there is one:
            // an entity named bold over the first five units reads "{bold 0+5}".
            for (const auto& e : m.text.entities)
                line += "  {" + std::string(::mtproto::name_of(e.type)) + " " + std::to_string(e.offset) +
                        "+" + std::to_string(e.length) + (e.url.empty() ? "" : " " + e.url) + "}";
            // No separator is needed here because buttons_line() starts with its own space or
            // returns nothing.
            text.push_back(line + buttons_line(m.buttons));
        }
        // "total" is the count reported with the page and may be larger than the number of
        // messages listed.
        return Answer{json{{"total", page.total_count}, {"messages", list}}, lines(text)};
    }

    Answer read()
    {
        const auto id = qv::parse_int64(*m_cl.operand(1));
        // A value that does not parse is tested first, so the two comparisons never read an empty
        // optional. The bounds make the later cast to MessageId exact.
        if (!id || *id < 1 || *id > INT32_MAX)
            throw UsageError("ID is a message id, not \"" + *m_cl.operand(1) + "\"");
        const auto offset = m_cl.integer("offset").value_or(0);
        const auto limit = m_cl.integer("limit").value_or(524288);
        // Only makes sure that the cast to int32 keeps the value. A limit such as 0 passes this
        // test and goes on to read_file() as it is.
        if (limit < INT32_MIN || limit > INT32_MAX)
            throw UsageError("--limit is a number of bytes up to 1048576");
        const auto out = m_cl.option("out");
        // The file's bytes go to the standard output when --out is missing, and they would mix
        // with the JSON line a caller expects there. Refused before the store is opened.
        if (m_cl.flag("json") && !out)
            throw UsageError("read --json needs --out FILE: the bytes are not JSON");
        if (out && out->empty())
            throw UsageError("--out needs a file name");
        const auto bytes = take(admin().read_file(*m_cl.operand(0),
                                                  static_cast<::mtproto::MessageId>(*id),
                                                  m_cl.required("as"),
                                                  offset,
                                                  static_cast<std::int32_t>(limit)));
        std::string data(bytes.begin(), bytes.end());
        // Braces evaluate from left to right, so the size is taken before `data` is moved away.
        // The last two values say: the store is unchanged, and the text is raw bytes to be written
        // without a line end.
        if (!out)
            return Answer{json{{"bytes", data.size()}}, std::move(data), false, true};
        const auto target = qv::storage::expand_user(*out);
        // The target is replaced as a whole, so a write that fails does not leave half a download
        // under that name. The store itself is not changed, and the answer says so by leaving
        // `changed` false.
        if (auto written = qv::write_file_atomic(target, data); !written.ok())
            throw Failure{written.error()};
        return Answer{json{{"bytes", data.size()}, {"out", target.string()}},
                      std::to_string(data.size()) + " bytes written to " + target.string()};
    }

    Answer press()
    {
        sim::PressSpec wanted;
        wanted.chat = *m_cl.operand(0);
        const auto id = qv::parse_int64(*m_cl.operand(1));
        if (!id || *id < 1 || *id > INT32_MAX)
            throw UsageError("ID is a message id, not \"" + *m_cl.operand(1) + "\"");
        wanted.id = static_cast<::mtproto::MessageId>(*id);
        wanted.as = m_cl.required("as");
        const auto data = m_cl.option("data");
        const auto button = m_cl.option("button");
        // Equal means both or neither were given, and both cases are refused. An empty --data
        // still counts as given.
        if (data.has_value() == button.has_value())
            throw UsageError("give --data TEXT or --button ROW,COL");
        if (data) {
            wanted.data = *data;
        } else {
            // "2,1" is row 2, column 1. Without a comma the column stays empty and the test below
            // refuses it. The numbers are passed on as typed, counted from 1, so nothing may
            // subtract one here.
            const auto comma = button->find(',');
            const auto row = qv::parse_int64(button->substr(0, comma));
            const auto column =
                comma == std::string::npos ? std::nullopt : qv::parse_int64(button->substr(comma + 1));
            if (!row || !column || *row < 1 || *column < 1 || *row > 100 || *column > 100)
                throw UsageError("--button is ROW,COL counted from 1,1, not \"" + *button + "\"");
            wanted.row = static_cast<int>(*row);
            wanted.column = static_cast<int>(*column);
        }
        const auto q = take(admin().press_button(wanted));
        const std::string pressed(q.data.begin(), q.data.end());
        // The text answer is the query id alone, which is what `answer QUERY_ID` takes to show the
        // bot's reply.
        return Answer{
            json{{"query_id", q.query_id}, {"chat", q.chat}, {"message_id", q.message_id}, {"data", pressed}},
            std::to_string(q.query_id),
            true};
    }

    Answer session()
    {
        const auto& sub = m_cl.sub();
        if (sub == "list") {
            json list = json::array();
            std::vector<std::string> text;
            // The only command with an optional word: without REF an empty string is passed in its
            // place.
            for (const auto& s : take(admin().sessions(m_cl.operand(0).value_or("")))) {
                json entry{{"key", s.key_id},
                           {"dc", s.dc_id},
                           {"state", s.state},
                           {"device", s.device},
                           {"created_at", iso_time(s.created_at)}};
                entry["account"] = s.account_id ? json(*s.account_id) : json(nullptr);
                list.push_back(entry);
                // The default is a json value and not a string, so value() does not try to convert
                // what it finds. A model that is no string would otherwise throw; here it is just
                // left blank in the line.
                const auto model = s.device.value("device_model", json(""));
                text.push_back(s.key_id + " dc" + std::to_string(s.dc_id) + " " + s.state + " " +
                               (s.account_id ? std::to_string(*s.account_id) : "-") + " " +
                               (model.is_string() ? model.get<std::string>() : ""));
            }
            return Answer{list, lines(text)};
        }
        // Both remaining sub-commands take the KEY that `session list` prints first on each line.
        // Anything but revoke is taken as duplicate.
        const auto key = *m_cl.operand(0);
        if (sub == "revoke")
            take(admin().revoke_session(key));
        else
            take(admin().duplicate_session(key));
        return ok_answer();
    }

    const CommandLine& m_cl;
    // Null until admin() is first called, and then kept for the rest of the command.
    std::shared_ptr<sim::Server> m_server;
};

// Writes the one result of a run, either an answer or a refusal, in the form that --json selects,
// and returns the exit status, so run_tool() can return its calls directly. Answers go to `out`,
// refusals to `err`.
class Reporter
{
public:
    Reporter(std::ostream& out, std::ostream& err, bool json_mode)
        : m_out(out)
        , m_err(err)
        , m_json(json_mode)
    {}

    int refuse(const std::string& name, const std::string& message, int status)
    {
        // The two branches handle bad bytes in different places: json_line() replaces ill-formed
        // UTF-8 by itself, while the plain message has to pass through valid_utf8().
        if (m_json)
            m_err << json_line(json{{"error", name}, {"message", message}}) << '\n';
        else
            m_err << "qv-tgsim: " << qv::text::valid_utf8(message) << '\n';
        m_err.flush();
        return status;
    }

    // Picks the form, writes it, and only then decides the status, because a write can fail after
    // the command has done its work.
    int deliver(const Answer& answer)
    {
        if (m_json)
            m_out << json_line(answer.value) << '\n';
        else if (answer.raw)
            m_out.write(answer.text.data(), static_cast<std::streamsize>(answer.text.size()));
        else if (!answer.text.empty()) // an empty listing prints nothing
            m_out << answer.text << '\n';
        // A buffered stream may accept text that it cannot write later. The flush brings such a
        // failure out before the stream is tested; main() ignores SIGPIPE, so a closed pipe shows
        // up here as well.
        m_out.flush();
        if (m_out)
            return 0;
        if (!answer.changed)
            return refuse("IO", "cannot write the answer to the standard output", 1);
        // The change is committed: a failure now must not read as "nothing happened", or a retry repeats it.
        const std::string note = "done, but the answer could not be written to the standard output";
        // The answer is repeated on the error stream because it may hold something the caller
        // cannot get by asking again, such as the id of a new message. Raw bytes do not reach this
        // point: `read` never marks its answer as changed.
        if (m_json)
            m_err << json_line(json{{"done", true}, {"message", note}, {"answer", answer.value}}) << '\n';
        else
            m_err << "qv-tgsim: " << note << "; the answer: " << answer.text << '\n';
        m_err.flush();
        return 0;
    }

private:
    std::ostream& m_out;
    std::ostream& m_err;
    bool m_json;
};

} // namespace

// The folder used when --store is not given. The input is fixed to an installed build, so the
// result does not depend on where the tool itself was built.
std::filesystem::path default_store_dir()
{
    qv::storage::DataRootInputs inputs;
    inputs.installed_build = true;
    return ::mtproto::simulator_store_dir(qv::storage::resolve_data_root(inputs));
}

int run_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    // Known before parsing, so that even a mistake on the command line is reported as JSON.
    const bool json_mode = std::find(args.begin(), args.end(), "--json") != args.end();
    Reporter report(out, err, json_mode);
    // No arguments at all is a mistake: the usage goes to the error stream with status 2, whereas
    // --help prints the same text to the output with status 0.
    if (args.empty()) {
        err << kUsage;
        return 2;
    }
    try {
        const auto cl = CommandLine::parse(args, grammar());
        if (cl.request() == Request::help) {
            out << kUsage;
            return 0;
        }
        if (cl.request() == Request::version) {
            out << "qv-tgsim " << QV_VERSION << '\n';
            return 0;
        }
        // Creating the Tool opens nothing yet; the serve branches below use it only for
        // store_dir().
        Tool tool(cl);
        // Handled apart from Tool::run() because serving prints its own lines and blocks until a
        // signal, so there is no single Answer to deliver. Its return value is the exit status.
        if (cl.command() == "serve") {
            // Filled by position, following ServeOptions: store, listen, port, json, layers. The
            // Bot API port is not listed and keeps its default of -1, which means no face.
            ServeOptions serve{tool.store_dir(),
                               cl.option("listen").value_or("127.0.0.1"),
                               24001,
                               json_mode,
                               cl.option("layers").value_or("")};
            if (const auto port = cl.integer("port")) {
                // The ports are consecutive, so the first may be at most 65535 - 4 = 65531, which
                // makes the last one 65535.
                if (*port < 0 || *port > 65535 - 4)
                    throw UsageError(
                        "--port is the first of five consecutive ports (1..65531), or 0 for any");
                serve.port = static_cast<int>(*port);
            }
            if (const auto port = cl.integer("botapi-port")) {
                if (*port < 0 || *port > 65535)
                    throw UsageError("--botapi-port is a port (1..65535), or 0 for any");
                serve.botapi_port = static_cast<int>(*port);
            }
            return run_serve(serve, out, err);
        }
        if (cl.command() == "serve-botapi") {
            // --port means the Bot API port in this command, so it goes into botapi_port; the
            // MTProto port is set to 0 and run_serve_botapi() does not read it.
            ServeOptions serve{tool.store_dir(), cl.option("listen").value_or("127.0.0.1"), 0, json_mode, {}};
            // Zero when not given, which lets the system choose. The number chosen is then printed
            // and kept in the port file.
            const auto port = cl.integer("port").value_or(0);
            if (port < 0 || port > 65535)
                throw UsageError("--port is a port (1..65535), or 0 for any");
            serve.botapi_port = static_cast<int>(port);
            return run_serve_botapi(serve, out, err);
        }
        return report.deliver(tool.run());
    } catch (const UsageError& e) {
        // Has to stand before the std::exception handler: UsageError derives from it, and the
        // broader handler would report it as UNKNOWN with status 1.
        return report.refuse("INVALID_ARGUMENT", e.what(), 2);
    } catch (const Failure& f) {
        const auto code = f.error.code;
        // A malformed value or an unknown reference found by the store counts as the caller's
        // mistake and gives 2, the same as a usage error. Other refusals, such as a missing right
        // to write, give 1.
        const int status =
            code == qv::ErrorCode::invalid_argument || code == qv::ErrorCode::not_found ? 2 : 1;
        return report.refuse(error_name(f.error), f.error.message, status);
    } catch (const std::exception& e) {
        // The last resort for exceptions that are neither of the two kinds above, for example the
        // runtime_error that server_key_json() throws when the key cannot be read.
        return report.refuse("UNKNOWN", e.what(), 1);
    }
}

} // namespace qv::tgsim
