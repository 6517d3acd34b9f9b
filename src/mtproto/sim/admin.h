#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "mtproto/sim/faults.h"
#include "mtproto/sim/store.h"
#include "mtproto/types.h"

namespace mtproto::sim {

class Server;

struct AppInfo
{
    int api_id = 0;
    std::string api_hash, title;
};

struct UserSpec
{
    std::string phone, first_name, last_name, username;
    bool premium = false;
    std::string password; // empty: no two-step verification
    int dc = 2;
    std::string code_type = "app";
};

struct UserChanges
{
    std::optional<bool> premium;
    std::optional<std::string> password; // empty text removes it
    std::optional<std::string> username; // empty text removes it
    bool remove = false;
};

struct AccountInfo
{
    std::int64_t id = 0;
    bool is_bot = false;
    std::string phone, first_name, last_name, username;
    bool premium = false, has_password = false, deleted = false;
    int home_dc = 0;
    std::optional<std::int64_t> bot_owner;
};

struct BotSpec
{
    std::string owner; // REF
    std::string username;
    std::string first_name;
    std::optional<int> dc;
};

struct BotCreated
{
    std::int64_t id = 0;
    std::string token;
};

struct ChannelSpec
{
    std::string owner; // REF
    std::string title, username;
    bool megagroup = false;
};

/// A basic group (not a supergroup): its marked id is -<id>.
struct GroupSpec
{
    std::string owner; // REF
    std::string title;
};

struct CodeInfo
{
    std::string phone, code, type, state;
    SysTime issued_at, expires_at;
};

struct SessionInfo
{
    std::string key_id;
    int dc_id = 0;
    std::optional<std::int64_t> account_id;
    std::string state;
    nlohmann::json device;
    SysTime created_at, last_used_at;
};

struct PostFileSpec
{
    std::string chat; // CHAT
    std::filesystem::path path;
    std::string as; // REF
    std::string caption;
    bool document = false, streaming = false;
    std::string name; // empty: the file's own name
    std::filesystem::path thumb; // empty: no thumbnail; else a picture, kept as the document's "m" thumb
};

/// A picture to post as a photo: its sizes are made from it as the user's apps make them.
struct PostPhotoSpec
{
    std::string chat; // CHAT
    std::filesystem::path path;
    std::string as; // REF
    std::string caption;
};

/// A page of `messages`: newest first, older than `offset_id` when it is set; oldest first (after
/// `offset_id`) with `oldest_first`.
struct MessagesQuery
{
    int limit = 50;
    MessageId min_id = 0, offset_id = 0;
    bool oldest_first = false;
    std::string search;
};

/// A press of an inline button: the button at `row`, `column` (counted from 1) of the message's keyboard,
/// or, as a modified app may send, any `data`.
struct PressSpec
{
    std::string chat; // CHAT, as the presser sees it
    MessageId id = 0; // in the presser's numbering
    std::string as;   // REF
    std::optional<std::string> data;
    int row = 0, column = 0;
};

/// A bot's answer to a press, as the store keeps it.
struct CallbackAnswer
{
    bool answered = false;
    std::string text;
    bool alert = false;
};

/// A chat action or a draft someone showed in a chat, as the chat_activity table keeps it.
struct ActivityEntry
{
    std::int64_t seq = 0;
    std::string actor;  // REF
    std::string kind;   // "action" / "draft"
    std::string action; // typing / upload_document / cancel
    std::string text;   // a draft's text
    std::optional<std::int64_t> draft_id;
    SysTime at;
};

/// A payment of an invoice, as the payer's app makes it.
struct PaymentSpec
{
    std::string as;                        // REF, the payer
    std::string bot;                       // REF
    MessageId invoice = 0;                 // the invoice message in the payer's numbering
    std::optional<std::int64_t> amount;    // unset: the invoice's
    std::chrono::milliseconds wait{10000}; // how long the bot has to answer the pre-checkout query
};

struct PaymentDone
{
    std::string query_id, charge_id;
    std::int64_t amount = 0, balance = 0;
    MessageId message_id = 0; // the successful_payment service message, in the payer's numbering
};

struct StarTransaction
{
    std::string id; // the charge id
    std::int64_t amount = 0;
    std::string user; // REF of the payer
    std::string payload;
    SysTime date;
};

/// "post,edit,delete" or "all" into rights; an unknown word is an invalid_argument error.
[[nodiscard]] qv::Result<AdminRights> parse_admin_rights(std::string_view text);
/// The rights in the words parse_admin_rights takes, comma-separated, in its order ("" for none).
[[nodiscard]] std::string admin_rights_text(const AdminRights& rights);

/// One creator or admin of a channel.
struct AdminEntry
{
    std::string user; // REF: "@username", else "+phone", else "user:<id>"
    std::string role; // creator / admin
    AdminRights rights;
    std::string rank;
};

/// A fault kept in the store (qv-tgsim faults): every running server on the store applies it.
struct FaultEntry
{
    std::int64_t id = 0;
    std::string account, method;
    std::string action; // the text form, "flood:30"
    int times = 1;      // -1: unlimited
    int hits = 0;
};

/// The operations of the command-line tool, for test fixtures too: what the user's other Telegram apps do.
/// Every operation is one transaction: on an error nothing is written. A text that is not UTF-8 is refused
/// (invalid_argument); Telegram's own refusals are RpcErrors (ErrorCode::telegram, the message starting with
/// the raw name).
/// REF is "+phone", "@username" or "user:<id>"; CHAT is "-100<id>", "-<id>", "@username" (a channel or
/// group, else the private chat with that account) or "me:<REF>" (REF's Saved Messages, acting as REF).
class Admin
{
public:
    explicit Admin(Server& server);

    [[nodiscard]] qv::Result<AppInfo>
    add_app(int api_id, const std::string& api_hash, const std::string& title = {});
    [[nodiscard]] qv::Result<std::vector<AppInfo>> list_apps();

    [[nodiscard]] qv::Result<std::int64_t> add_user(const UserSpec& wanted);
    [[nodiscard]] qv::Result<std::vector<AccountInfo>> list_users();
    [[nodiscard]] qv::Result<AccountInfo> show_user(const std::string& ref);
    [[nodiscard]] qv::Result<void> set_user(const std::string& ref, const UserChanges& changes);
    [[nodiscard]] qv::Result<void> set_profile_photo(const std::string& ref,
                                                     const std::filesystem::path& image);
    [[nodiscard]] qv::Result<CodeInfo> last_code(const std::string& phone);

    [[nodiscard]] qv::Result<BotCreated> add_bot(const BotSpec& wanted);
    /// The bot's current token; with `revoke` a new one replaces it and the old one reads as expired.
    [[nodiscard]] qv::Result<std::string> bot_token(const std::string& ref, bool revoke);

    [[nodiscard]] qv::Result<std::int64_t> add_channel(const ChannelSpec& wanted); // bare id
    [[nodiscard]] qv::Result<void> member_add(const std::string& chat, const std::string& ref);
    [[nodiscard]] qv::Result<void> member_remove(const std::string& chat, const std::string& ref);
    [[nodiscard]] qv::Result<void> member_ban(const std::string& chat, const std::string& ref);
    /// As the channel owner's app: the rules of channels.editAdmin apply with the creator acting.
    [[nodiscard]] qv::Result<void> set_admin(const std::string& chat,
                                             const std::string& ref,
                                             const AdminRights& rights,
                                             const std::string& rank = {});
    [[nodiscard]] qv::Result<void> remove_admin(const std::string& chat, const std::string& ref);
    [[nodiscard]] qv::Result<std::int64_t> add_group(const GroupSpec& wanted); // bare id
    /// Makes a member of a basic group one of its admins (every right), or a plain member again.
    [[nodiscard]] qv::Result<void>
    set_group_admin(const std::string& chat, const std::string& ref, bool admin);
    /// The channel's creator and admins, creator first, then in the order they became admins.
    [[nodiscard]] qv::Result<std::vector<AdminEntry>> list_admins(const std::string& chat);

    /// Posts as the account `as`, under the same rules as its own client (a bot needs post rights).
    [[nodiscard]] qv::Result<Message> post_file(const PostFileSpec& wanted);
    [[nodiscard]] qv::Result<Message> post_photo(const PostPhotoSpec& wanted);
    [[nodiscard]] qv::Result<Message>
    post_text(const std::string& chat, const std::string& text, const std::string& as);
    /// A formatted text (entities already parsed) under the same rules.
    [[nodiscard]] qv::Result<Message>
    post_text(const std::string& chat, const FormattedText& text, const std::string& as);
    /// The account `as` blocks (or unblocks) `ref`: a bot it blocked gets USER_IS_BLOCKED for sends,
    /// forwards and chat actions to it until the unblock.
    [[nodiscard]] qv::Result<void> set_blocked(const std::string& as, const std::string& ref, bool blocked);
    /// What others showed in `chat` as `as` sees it (chat actions and drafts), oldest first, after `since`.
    [[nodiscard]] qv::Result<std::vector<ActivityEntry>>
    activity(const std::string& chat, const std::string& as, std::int64_t since = 0);
    /// Pays an invoice in Stars: a pre_checkout_query reaches the bot's Bot API queue, then the bot has
    /// `wait` to answer. On ok one transaction posts the successful_payment service messages (a `message`
    /// update on the Bot API, a service NewMessage on MTProto), credits the bot and records the transaction.
    /// A refusal is a telegram error with the bot's error_message; no answer in time is a timeout error
    /// "pre-checkout senza risposta", and a later answer is refused.
    [[nodiscard]] qv::Result<PaymentDone> pay_invoice(const PaymentSpec& payment);
    [[nodiscard]] qv::Result<std::int64_t> star_balance(const std::string& bot);
    /// Newest first.
    [[nodiscard]] qv::Result<std::vector<StarTransaction>> star_transactions(const std::string& bot);
    /// The store's switches of the Bot API's draft and rich-message methods (unset: unchanged); the
    /// switches as they now are.
    [[nodiscard]] qv::Result<std::pair<bool, bool>> botapi_features(std::optional<bool> drafts,
                                                                    std::optional<bool> rich);
    /// The account `as` saves `ref` among its contacts (or drops it): contacts.getContacts lists it, with
    /// its phone.
    [[nodiscard]] qv::Result<void> set_contact(const std::string& as, const std::string& ref, bool contact);
    /// History as the account `as` sees it (bots are refused, as Telegram refuses them).
    [[nodiscard]] qv::Result<HistoryPage>
    messages(const std::string& chat, const std::string& as, const MessagesQuery& query);
    /// Presses an inline button of a bot's message: records the callback query and hands it to the bot's
    /// running clients (the query as the bot sees it). A message without inline keyboard, a button that is
    /// not a callback one or out of range is an invalid_argument error; data over 64 bytes is
    /// BUTTON_DATA_INVALID.
    [[nodiscard]] qv::Result<CallbackQuery> press_button(const PressSpec& press);
    /// The answer a bot gave to a query; not_found for an unknown query.
    [[nodiscard]] qv::Result<CallbackAnswer> callback_answer(std::int64_t query_id);

    /// One upload.getFile of message `id`'s document (or the largest size of its photo) as the account `as`,
    /// on the document's DC and under Telegram's rules: the answer's bytes, or the raw refusal.
    [[nodiscard]] qv::Result<Bytes> read_file(const std::string& chat,
                                              MessageId id,
                                              const std::string& as,
                                              std::int64_t offset,
                                              std::int32_t limit);
    /// Ends every file reference issued so far; each later answer issues fresh ones.
    [[nodiscard]] qv::Result<void> expire_file_references();

    [[nodiscard]] qv::Result<std::vector<SessionInfo>> sessions(const std::string& ref = {});
    [[nodiscard]] qv::Result<void> revoke_session(const std::string& key_id);    // SESSION_REVOKED
    [[nodiscard]] qv::Result<void> duplicate_session(const std::string& key_id); // AUTH_KEY_DUPLICATED

    [[nodiscard]] qv::Result<std::int64_t> account_id(const std::string& ref);

    /// Scales the store's upload limits (for tests that meet them with a few MiB).
    [[nodiscard]] qv::Result<void> set_upload_limits(const UploadLimits& limits);

    /// Stored faults (the fault_rules table): checked after the in-process ones, by every server on the
    /// store. `times` -1 is unlimited; an account outside Match's forms is an invalid_argument error.
    [[nodiscard]] qv::Result<std::int64_t> add_fault(const std::string& account,
                                                     const std::string& method,
                                                     const Action& action,
                                                     int times,
                                                     std::optional<PeerId> peer = std::nullopt);
    /// The marked id of CHAT as calls name it: a channel's or group's, or the account of a private chat.
    [[nodiscard]] qv::Result<PeerId> chat_id(const std::string& chat);
    [[nodiscard]] qv::Result<std::vector<FaultEntry>> list_faults();
    /// Returns the number removed.
    [[nodiscard]] qv::Result<int> clear_faults();

private:
    Server& m_server;
};

} // namespace mtproto::sim
