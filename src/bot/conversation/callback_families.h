#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mtproto/types.h"

// Every callback family the bot accepts, as one table: its prefix, how its fields are laid out, which of
// them are integers, whether it passes the membership gate and whether its answer is a file. Data from
// Telegram is parsed against it once; handlers read the parsed form, never the raw text.
namespace qv::bot {

inline constexpr std::size_t kCallbackDataLimit = 64;

enum class CallbackFamily
{
    ui_start_recent,
    membership_check,
    cfg,
    pay,
    admin,
    help,
    lib_open,
    lib_browse,
    lib_copy,
    lib_app,
    lib_favourite,
    browse_ref,
    search_root,
    send_all_ref,
    scope,
    fav_root,
    fav_list,
    fav_open,
    fav_remove,
    cw_list,
    cw_open,
    profile_recent,
    close,
    card_close,
    cmd,
    cust_text,
    cust_media,
    browse,
    search,
    search_open,
    search_close,
    search_nav,
    app_package_file,
    app_package_file_key,
    app_package,
    app_package_key,
    send_file,
    send_virtual_file,
    send_all,
    forward_all,
    cleanup,
    list_scope,
    catalog_ref,
    list_catalog_ref,
    catalog,
    full_list,
};

enum class FieldLayout
{
    none,         // the data is the prefix itself
    rest,         // one field, the whole rest (colons kept)
    split,        // exactly `fields` fields, split on every colon
    split_max,    // `fields` fields at most, the last keeps any further colons (at least 1)
    last_colon,   // two fields, split at the last colon
    one_or_three, // one or three fields, split on every colon
    prefix_only,  // the family's own Part reads the rest
};

enum class MembershipExempt
{
    no,
    yes,
    start_only, // cmd:/start
};

struct CallbackFamilyInfo
{
    CallbackFamily family;
    std::string_view prefix;
    FieldLayout layout;
    int fields = 0;
    /// Bit i: field i must be a decimal integer.
    std::uint32_t integer_fields = 0;
    MembershipExempt exempt = MembershipExempt::no;
    bool upload_action = false;
    /// False: the family exists only as the rewrite of a resolved cfg: token, never from the wire.
    bool from_wire = true;
};

[[nodiscard]] std::span<const CallbackFamilyInfo> callback_families();
[[nodiscard]] const CallbackFamilyInfo& family_info(CallbackFamily family);

struct ParsedCallback
{
    enum class Status
    {
        ok,
        invalid, // over 64 bytes, an empty field, a wrong layout, a bad integer, a family not for the wire
        foreign, // no family of this table: the registration handler's, or nobody's
    };
    Status status = Status::foreign;
    /// Set for ok and for invalid data of a known family.
    const CallbackFamilyInfo* info = nullptr;
    /// The decoded data (bad bytes dropped).
    std::string data;
    /// The fields after the prefix (prefix_only: the rest, unsplit, when there is one).
    std::vector<std::string> fields;

    [[nodiscard]] bool ok() const { return status == Status::ok; }

    [[nodiscard]] bool is(CallbackFamily family) const { return info != nullptr && info->family == family; }

    /// Field i as an integer (only for integer fields of ok data).
    [[nodiscard]] std::int64_t integer(std::size_t i) const;
};

/// UTF-8 with every undecodable byte dropped.
[[nodiscard]] std::string decode_callback_bytes(std::string_view bytes);

/// The wire's data against the table.
[[nodiscard]] ParsedCallback parse_callback(std::string_view bytes);

[[nodiscard]] inline ParsedCallback parse_callback(const mtproto::Bytes& bytes)
{
    return parse_callback(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// The parsed form of a family the dispatcher itself makes from a resolved token (cust:text:, cust:media:,
/// pay:, cmd:), with its one value.
[[nodiscard]] ParsedCallback rewritten_callback(CallbackFamily family, std::string value);

/// close, cleanup, searchclose, card:close, cmd:/start and membership:check, compared exactly.
[[nodiscard]] bool callback_is_membership_exempt(std::string_view data);

/// The families answered with a file (the wait indicator's document upload action).
[[nodiscard]] bool callback_wants_upload_action(std::string_view data);

/// A `/start <payload>` deep link.
struct StartPayload
{
    enum class Kind
    {
        none,     // no payload form: the text matches no command
        tv_app,   // the TV app's request forms, for the delivery services
        content,  // lib_<ref>
        catalog,  // qvc_<token>
        file,     // qvf_<token>
        file_ref, // f_<message>_<channel>
    };
    Kind kind = Kind::none;
    /// The payload with ':' read as '_'.
    std::string payload;
    /// The value after the first '_' (content, catalog, file); the message for file_ref.
    std::string value;
    std::string channel; // file_ref
};

/// The payload of a text "/start <payload>" (the text after the first blank, trimmed); none for a text
/// that carries no payload.
[[nodiscard]] std::optional<StartPayload> parse_start_payload(std::string_view text);

} // namespace qv::bot
