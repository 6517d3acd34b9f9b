/*
 * Turns a base package into a short-lived copy whose playable items carry stream tokens signed for
 * one user, and later checks, lists or deletes such copies. personalize_app_package unpacks the
 * base, signs item by item, prunes old copies, then writes a new file and returns an info object,
 * which cleanup_personalized_app_package later uses to find and delete that file. The functions
 * keep no state in memory: what they share is the private folder, where name prefix and extension
 * mark a file as a copy. Signing and verification both derive an item's identity through
 * identity_of, so changing it affects tokens already written.
 */
#include "bot/delivery/app_packages/personalized.h"

#include <set>
#include <system_error>

#include "base/atomic_file.h"
#include "base/crypto/digest.h"
#include "base/logging.h"
#include "base/python_forms.h"
#include "base/text/ascii.h"
#include "bot/delivery/app_packages/package_format.h"
#include "storage/formats/multipart_group.h"
#include "streaming/tokens/stream_identity.h"

namespace qv::bot::app_packages {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace fs = std::filesystem;
namespace tokens = streaming::tokens;

constexpr auto kPrivateDir = fs::perms::owner_all;
constexpr auto kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

auto logger()
{
    return log::get("bot");
}

// Keeps the first 12 hex digits, 6 bytes of the digest. File names carry this short form in place
// of the raw user and package ids.
std::string hex12(std::string_view text)
{
    return crypto::to_hex(crypto::sha256(text)).substr(0, 12);
}

// Pruning, listing and cleanup all recognise a copy by this test, so the names built in
// write_personalized_package must keep matching it.
bool copy_name(const fs::path& file)
{
    const auto name = file.filename().string();
    return name.starts_with(kPersonalizedPrefix) && file.extension() == PACKAGE_EXT;
}

// The file clock may count from another epoch than the system clock, so the time is converted
// first; otherwise it could not be compared with a cutoff in Unix seconds.
std::int64_t epoch_of(fs::file_time_type when)
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(when).time_since_epoch())
        .count();
}

std::int64_t epoch_now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Skips entries that are not objects, so [null, {...}] yields the second entry. The pointer is set
// only on true and points into the item, so it must not be used after the item's refs change. An
// item that is not an object has no refs to find and gives false.
bool has_object_refs(const ordered_json& item, const ordered_json** first)
{
    const auto it = item.find("refs");
    if (it == item.end() || !it->is_array())
        return false;
    for (const auto& ref : *it)
        if (ref.is_object()) {
            *first = &ref;
            return true;
        }
    return false;
}

// Ids may be stored as strings or as integers: "42" and 42 both give "42", so the identity does
// not depend on the JSON type. Other types, including booleans and floats, give an empty string.
std::string text_of(const ordered_json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_integer())
        return std::to_string(value.get<std::int64_t>());
    return {};
}

// A true flag is enough, but a false one does not settle it: an item with multipart false and two
// refs still counts as multi-part.
bool multipart_item(const ordered_json& item)
{
    const auto flag = item.find("multipart");
    if (flag != item.end() && flag->is_boolean() && flag->get<bool>())
        return true;
    const auto refs = item.find("refs");
    return refs != item.end() && refs->is_array() && refs->size() > 1;
}

/// The identity of an item as the streaming server plays it.
Result<std::string> identity_of(const ordered_json& item, std::string* route)
{
    // An item without an object reference is refused before the kind is chosen, so the single
    // branch below can rely on the pointer being set.
    const ordered_json* first = nullptr;
    if (!has_object_refs(item, &first))
        return Error(ErrorCode::invalid_argument, "elemento senza riferimenti");
    if (multipart_item(item)) {
        // A token already stored in the item wins. When it is missing or blank, one is built from
        // folder id and name and handed back through the route, so the caller can store the same
        // token the identity was computed from.
        std::string token(text::trim_ascii(text_of(item.value("stream_token", ordered_json()))));
        if (token.empty())
            token = storage::encode_token(text_of(item.value("folder_id", ordered_json())),
                                          text_of(item.value("name", ordered_json())));
        if (route != nullptr)
            *route = token;
        return tokens::multipart_content_identity(token);
    }
    return tokens::single_content_identity(text_of(first->value("channel_id", ordered_json())),
                                           text_of(first->value("message_id", ordered_json())));
}

Result<ordered_json> read_package(const fs::path& file)
{
    auto bytes = read_file(file);
    if (!bytes.ok())
        return Error(ErrorCode::invalid_argument, "Pacchetto App base non valido");
    auto text = gunzip_member(bytes.value());
    if (!text.ok())
        return Error(ErrorCode::invalid_argument, "Pacchetto App base non valido");
    // With exceptions turned off, malformed JSON comes back as a discarded value and ends in the
    // same error as an unreadable file, a failed unpacking or a foreign format.
    auto doc = ordered_json::parse(text.value(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || doc.value("format", std::string()) != PACKAGE_FORMAT)
        return Error(ErrorCode::invalid_argument, "Pacchetto App base non valido");
    return doc;
}

struct WrittenCopy
{
    fs::path path;
    std::int64_t bytes = 0;
    fs::path dir;
};

// Builds the name from prefix, user hash, expiry, package hash and a random part of 6 bytes, that
// is 12 hex digits. The random part separates copies made for the same user, package and expiry.
Result<WrittenCopy> write_personalized_package(const fs::path& config_path,
                                               const ordered_json& document,
                                               const std::string& identity_hash,
                                               std::int64_t expires_at)
{
    auto dir = personalized_package_dir(config_path);
    if (!dir.ok())
        return dir.error();
    auto packed = gzip_member(document_text(document));
    if (!packed.ok())
        return packed.error();
    auto nonce = crypto::random_bytes(6);
    auto temp = crypto::random_bytes(8);
    if (!nonce.ok() || !temp.ok())
        return Error(ErrorCode::unknown, "app package: numeri casuali non disponibili");
    const auto target =
        dir.value() / (std::string(kPersonalizedPrefix) + identity_hash + "-" + std::to_string(expires_at) +
                       "-" + hex12(document.value("package_id", std::string())) + "-" +
                       crypto::to_hex(nonce.value()) + std::string(PACKAGE_EXT));
    AtomicWriteOptions options;
    // The leading dot keeps the temporary name from matching the copy prefix, so a listing running
    // at the same time does not pick up a half-written file.
    options.temp_name = ".qvstreamauth-" + crypto::to_hex(temp.value()) + ".tmp";
    options.file_mode = kPrivateFile;
    // An existing file is not to be overwritten: it could be another copy still being sent.
    options.replace_existing = false;
    if (auto written = write_file_atomic(target, packed.value(), options); !written.ok())
        return written.error();
    std::error_code ec;
    fs::permissions(target, kPrivateFile, fs::perm_options::replace, ec); // best effort
    return WrittenCopy{target, static_cast<std::int64_t>(packed.value().size()), dir.value()};
}

/// The copies in the folder, in listing order, at most `limit` (0: all).
std::vector<fs::path> copies_in(const fs::path& dir, std::size_t limit)
{
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!copy_name(it->path()))
            continue;
        out.push_back(it->path());
        if (limit != 0 && out.size() >= limit)
            break;
    }
    return out;
}

// The error is logged and swallowed so that one stubborn file does not stop the callers' loops;
// false keeps it out of their count.
bool remove_copy(const fs::path& file)
{
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) {
        logger()->debug("app package: pruning copia personalizzata fallito path={}", file.string());
        return false;
    }
    return true;
}

} // namespace

Result<fs::path> personalized_package_dir(const fs::path& config_path)
{
    auto base = runtime_package_dir(config_path);
    if (!base.ok())
        return base.error();
    const auto dir = base.value() / std::string(kPersonalizedDirName);
    if (auto made = ensure_directory(dir, kPrivateDir); !made.ok())
        return made.error();
    std::error_code ec;
    // symlink_status does not follow links, so a link standing in place of the folder is refused
    // here. This has to come before the permission change, which would act on the link's target.
    if (fs::symlink_status(dir, ec).type() != fs::file_type::directory)
        return Error(ErrorCode::io, "app package: cartella copie non valida: " + dir.string());
    fs::permissions(dir, kPrivateDir, fs::perm_options::replace, ec);
    auto resolved = fs::canonical(dir, ec);
    // Falls back to the unresolved path when canonicalisation fails, as the folder itself is
    // usable by then.
    return ec ? dir : resolved;
}

Result<std::string> item_content_identity(const json& item, std::string* route)
{
    return identity_of(ordered_json(item), route);
}

Result<json> personalize_app_package(const fs::path& config_path,
                                     const json& info,
                                     const json& user_id,
                                     std::optional<std::int64_t> now,
                                     std::optional<std::int64_t> ttl_seconds)
{
    // A JSON boolean is mapped to 0 first, so true cannot pass as user 1. Zero and negative ids
    // are then refused.
    const auto user = user_id.is_boolean() ? 0 : pyforms::safe_int(user_id, 0);
    if (user <= 0)
        return Error(ErrorCode::invalid_argument, "Utente pacchetto App non valido");
    std::error_code ec;
    const auto given = info.is_object() ? info.value("path", std::string()) : std::string();
    const auto base =
        given.empty() ? fs::path() : fs::weakly_canonical(fs::absolute(fs::path(given), ec), ec);
    if (given.empty() || ec || !fs::is_regular_file(base, ec))
        return Error(ErrorCode::not_found, "Pacchetto App base non trovato");
    auto read = read_package(base);
    if (!read.ok())
        return read.error();
    auto doc = std::move(read).value();
    auto items = doc.find("items");
    if (items == doc.end() || !items->is_array() || items->empty())
        return Error(ErrorCode::invalid_argument, "Pacchetto App senza contenuti riproducibili");

    // One issue time serves every token and the pruning below, so a caller passing its own time
    // gets consistent results.
    const std::int64_t issued = now.value_or(epoch_now());
    const std::int64_t lifetime = ttl_seconds.value_or(tokens::default_ttl_seconds());
    std::int64_t expires_at = 0;
    std::int64_t signed_items = 0;
    for (auto& item : *items) {
        const ordered_json* first = nullptr;
        // Items without a usable reference stay in the copy unsigned; they are not an error unless
        // no item at all can be signed.
        if (!item.is_object() || !has_object_refs(item, &first))
            continue;
        std::string route;
        auto identity = identity_of(item, &route);
        if (!identity.ok())
            return identity.error();
        // Stored before writing so that verification, which reads this field back, arrives at the
        // identity that was signed.
        if (!route.empty())
            item["stream_token"] = route;
        tokens::SignOptions options;
        // The first token is signed with a lifetime, and the expiry it comes back with is imposed
        // on the later ones. With three items, the first sets the expiry and the second and third
        // repeat it, so the whole copy expires at once.
        if (signed_items == 0)
            options.ttl_seconds = lifetime;
        else
            options.expires_at = expires_at;
        auto token = tokens::sign_stream_identity(user, identity.value(), issued, options);
        if (!token.ok())
            return token.error();
        if (signed_items == 0)
            expires_at = token.value().expires_at;
        item["stream_auth_token"] = token.value().token;
        item["stream_auth_expires_at"] = expires_at;
        ++signed_items;
    }
    if (signed_items == 0 || expires_at <= 0)
        return Error(ErrorCode::invalid_argument, "Pacchetto App senza riferimenti firmabili");
    const auto base_id = doc.value("package_id", std::string());
    // Derived from package, user and expiry but not from the random part of the file name, so two
    // copies with the same three values share this id.
    const auto personalization_id =
        sha({base_id, "stream-identity-v1", std::to_string(user), std::to_string(expires_at)}, 48);
    doc["stream_identity"] = ordered_json{{"version", 1},
                                          {"expires_at", expires_at},
                                          {"items", signed_items},
                                          {"personalization_id", personalization_id}};
    // Pruning runs before the write and its result is ignored: failing to delete old copies does
    // not block the new one.
    prune_personalized_packages(config_path, issued);
    auto written = write_personalized_package(config_path, doc, hex12(std::to_string(user)), expires_at);
    if (!written.ok())
        return written.error();
    // Starts from the caller's info, so fields not set below survive; path and bytes now describe
    // the copy, while the base stays reachable through base_path.
    json out = info;
    out["path"] = written.value().path.string();
    out["bytes"] = written.value().bytes;
    out["package_id"] = base_id;
    out["stream_personalization_id"] = personalization_id;
    out["stream_identity_expires_at"] = expires_at;
    out["stream_identity_items"] = signed_items;
    out["personalized_ephemeral"] = true;
    out["personalized_dir"] = written.value().dir.string();
    out["base_path"] = base.string();
    return out;
}

void cleanup_personalized_app_package(const json& info)
{
    // The flag must be exactly true. The info of a base package lacks it, so passing one here
    // deletes nothing.
    if (!info.is_object() || info.value("personalized_ephemeral", json(false)) != json(true))
        return;
    const auto path = info.value("path", std::string());
    const auto dir = info.value("personalized_dir", std::string());
    if (path.empty() || dir.empty())
        return;
    try {
        std::error_code ec;
        const auto file = fs::weakly_canonical(fs::path(path), ec);
        const auto folder = fs::weakly_canonical(fs::path(dir), ec);
        const auto base_text = info.value("base_path", std::string());
        const auto base = base_text.empty() ? fs::path() : fs::weakly_canonical(fs::path(base_text), ec);
        // Paths are resolved before comparing, so links and dot segments do not hide where the
        // file lies. It must differ from the base, sit directly in the named folder and bear a
        // copy's name.
        if (ec || file == base || file.parent_path() != folder || !copy_name(file))
            return;
        fs::remove(file, ec);
        if (ec)
            logger()->debug("app package: copia personalizzata non rimossa path={}", path);
    } catch (const std::exception&) {
        logger()->debug("app package: copia personalizzata non rimossa path={}", path);
    }
}

std::int64_t prune_personalized_packages(const fs::path& config_path, std::int64_t now)
{
    auto dir = personalized_package_dir(config_path);
    if (!dir.ok())
        return 0;
    // The comparison is strict: with now at 200000 the cutoff is 113600, so a file changed at
    // 113599 goes and one changed at 113600 stays.
    const auto cutoff = now - kPruneAgeSeconds;
    std::int64_t removed = 0;
    // The limit bounds the work done per personalisation. It counts names in directory order, not
    // by age, so old copies beyond it wait for a later call.
    for (const auto& file : copies_in(dir.value(), kPruneCandidates)) {
        std::error_code ec;
        if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
            continue;
        const auto changed = fs::last_write_time(file, ec);
        if (!ec && epoch_of(changed) < cutoff && remove_copy(file))
            ++removed;
    }
    return removed;
}

std::int64_t remove_personalized_packages_before(const fs::path& config_path, fs::file_time_type started)
{
    auto dir = personalized_package_dir(config_path);
    if (!dir.ok())
        return 0;
    std::int64_t removed = 0;
    // No limit here, unlike pruning, since a start must look at every copy left behind.
    for (const auto& file : copies_in(dir.value(), 0)) {
        std::error_code ec;
        if (fs::symlink_status(file, ec).type() != fs::file_type::regular)
            continue;
        const auto changed = fs::last_write_time(file, ec);
        // Both times are on the file clock, so no conversion is needed. Copies written at or after
        // the start are kept.
        if (!ec && changed < started && remove_copy(file))
            ++removed;
    }
    if (removed > 0)
        logger()->info("app package: {} copie personalizzate rimaste da un avvio precedente rimosse",
                       removed);
    return removed;
}

json list_personalized_packages(const fs::path& config_path)
{
    auto dir = personalized_package_dir(config_path);
    // Throws where the other functions return an error or zero, because the return type has no
    // room for a failure.
    if (!dir.ok())
        throw ErrorException(dir.error());
    // The set sorts the names, making the output independent of directory order.
    std::set<std::string> names;
    for (const auto& file : copies_in(dir.value(), 0))
        names.insert(file.filename().string());
    return json{{"dir", dir.value().string()}, {"files", names}};
}

Result<json> verify_personalized_package(const fs::path& path, std::int64_t now)
{
    auto read = read_package(path);
    if (!read.ok())
        return read.error();
    const auto& doc = read.value();
    std::int64_t items = 0, valid = 0;
    std::set<std::int64_t> expiries;
    const auto list = doc.find("items");
    if (list != doc.end() && list->is_array()) {
        for (const auto& item : *list) {
            if (!item.is_object() || !item.contains("stream_auth_token"))
                continue;
            // Counted before the identity is derived, so an item whose identity fails still shows
            // up as signed but not valid. Three signed items with one bad token give items 3 and
            // valid 2.
            ++items;
            // A copy made by personalize_app_package yields one distinct expiry. A missing field
            // counts as expiry 0 and so adds a value of its own.
            expiries.insert(item.value("stream_auth_expires_at", std::int64_t{0}));
            auto identity = identity_of(item, nullptr);
            if (!identity.ok())
                continue;
            auto checked = tokens::verify_stream_identity(
                item.value("stream_auth_token", std::string()), identity.value(), now);
            if (checked.ok())
                ++valid;
        }
    }
    return json{{"items", items}, {"valid", valid}, {"expiries", static_cast<std::int64_t>(expiries.size())}};
}

} // namespace qv::bot::app_packages
