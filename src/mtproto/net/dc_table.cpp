/*
 * Builds the NetConfig holding the data centre addresses and the RSA server keys.
 * net_config_from_settings() starts from the built-in tables and lays two environment settings
 * over them: an address replaces the built-in one with the same id, while keys read from a file
 * are added to the built-in ones. A setting that is absent or empty changes nothing, and one that
 * cannot be read or parsed makes the whole call return an error.
 */
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "mtproto/net/net_client.h"

namespace qv::mtproto::net {

namespace {

// Telegram's production data centres (first contact; help.getConfig gives the rest) and its published
// server keys (the modulus, big-endian hex; e = 65537).
const std::pair<int, const char*> kProductionDcs[] = {
    {1, "149.154.175.53"},
    {2, "149.154.167.51"},
    {3, "149.154.175.100"},
    {4, "149.154.167.91"},
    {5, "91.108.56.130"},
};
constexpr int kProductionPort = 443;

const char* const kProductionKeys[] = {
    "e8bb3305c0b52c6cf2afdf7637313489e63e05268e5badb601af417786472e5f93b85438968e20e6729a301c0afc121b"
    "f7151f834436f7fda680847a66bf64accec78ee21c0b316f0edafe2f41908da7bd1f4a5107638eeb67040ace472a14f9"
    "0d9f7c2b7def99688ba3073adb5750bb02964902a359fe745d8170e36876d4fd8a5d41b2a76cbff9a13267eb9580b2d0"
    "6d10357448d20d9da2191cb5d8c93982961cdfdeda629e37f1fb09a0722027696032fe61ed663db7a37f6f263d370f69"
    "db53a0dc0a1748bdaaff6209d5645485e6e001d1953255757e4b8e42813347b11da6ab500fd0ace7e6dfa3736199ccaf"
    "9397ed0745a427dcfa6cd67bcb1acff3",
    "c8c11d635691fac091dd9489aedced2932aa8a0bcefef05fa800892d9b52ed03200865c9e97211cb2ee6c7ae96d3fb0e"
    "15aeffd66019b44a08a240cfdd2868a85e1f54d6fa5deaa041f6941ddf302690d61dc476385c2fa655142353cb4e4b59"
    "f6e5b6584db76fe8b1370263246c010c93d011014113ebdf987d093f9d37c2be48352d69a1683f8f6e6c2167983c761e"
    "3ab169fde5daaa12123fa1beab621e4da5935e9c198f82f35eae583a99386d8110ea6bd1abb0f568759f62694419ea5f"
    "69847c43462abef858b4cb5edc84e7b9226cd7bd7e183aa974a712c079dde85b9dc063b8a5c08e8f859c0ee5dcd824c7"
    "807f20153361a7f63cfd2a433a1be7f5",
};

// Expects lower-case hex digits, as in the table above, and does not check them. "e8" gives 14 <<
// 4 | 8, the byte 0xe8; an odd last digit is dropped.
std::string unhex(std::string_view hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    const auto nibble = [](char c) {
        return c <= '9' ? c - '0' : c - 'a' + 10;
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
    return out;
}

Error bad_table(std::string_view entry, std::string_view why)
{
    return {ErrorCode::invalid_argument,
            "QUIVERLY_MTPROTO_DC_ADDRESSES: \"" + std::string(entry) + "\" " + std::string(why)};
}

std::optional<int> number(std::string_view text, int min, int max)
{
    // Six digits at most keep value within 999999, so the int cannot overflow before the range
    // check. Leading zeros pass, so "0443" is 443; signs and spaces do not.
    if (text.empty() || text.size() > 6)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

} // namespace

NetConfig builtin_net_config()
{
    NetConfig config;
    for (const auto& [id, ip] : kProductionDcs)
        config.addresses[id] = ::mtproto::DcOption{id, ip, kProductionPort};
    // The exponent 65537 is the bytes 01 00 01. The explicit length 3 is needed because a plain C
    // string would stop at the zero byte. A modulus that make_rsa_public_key() refuses is left out
    // without an error.
    for (const char* modulus : kProductionKeys)
        if (auto key = make_rsa_public_key(unhex(modulus), std::string("\x01\x00\x01", 3)); key.ok())
            config.server_keys.push_back(std::move(key).value());
    return config;
}

Result<std::map<int, ::mtproto::DcOption>> parse_dc_addresses(std::string_view text)
{
    std::map<int, ::mtproto::DcOption> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        // Without a comma the count is npos, so the entry is all the remaining text, and the next
        // line empties text to end the loop.
        std::string_view entry = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        while (!entry.empty() && entry.front() == ' ')
            entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ')
            entry.remove_suffix(1);
        // Blank pieces are skipped, so a trailing or doubled comma is accepted.
        if (entry.empty())
            continue;
        const auto eq = entry.find('=');
        // Searched from the right, because an IPv6 host has colons of its own. "2=[a:b]:443"
        // splits into DC 2, host "[a:b]" and port 443; the brackets then come off and are
        // remembered in `bracketed`.
        const auto colon = entry.rfind(':');
        if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq)
            return bad_table(entry, "is not DC=HOST:PORT");
        const auto dc = number(entry.substr(0, eq), 1, 5);
        const auto port = number(entry.substr(colon + 1), 1, 65535);
        std::string_view host = entry.substr(eq + 1, colon - eq - 1);
        const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
        if (bracketed)
            host = host.substr(1, host.size() - 2);
        // A bare host with a colon is refused, since "2=a:b:443" does not show where the host
        // ends.
        if (!dc || !port || host.empty() || (!bracketed && host.find(':') != std::string_view::npos))
            return bad_table(entry, "is not DC=HOST:PORT (DC 1-5, IPv6 in brackets)");
        // If a DC is listed twice, the later entry wins.
        out[*dc] = ::mtproto::DcOption{*dc, std::string(host), *port, bracketed};
    }
    return out;
}

Result<NetConfig> net_config_from_settings()
{
    NetConfig config = builtin_net_config();
    if (const auto table = env_text("QUIVERLY_MTPROTO_DC_ADDRESSES"); table && !table->empty()) {
        // The table is parsed in full before config is touched, so one bad entry rejects the whole
        // setting instead of applying part of it.
        auto parsed = parse_dc_addresses(*table);
        if (!parsed.ok())
            return parsed.error();
        for (auto& [id, option] : *parsed)
            config.addresses[id] = std::move(option);
    }
    if (const auto file = env_text("QUIVERLY_MTPROTO_SERVER_KEYS"); file && !file->empty()) {
        std::ifstream in(*file, std::ios::binary);
        if (!in)
            return Error{ErrorCode::not_found, "QUIVERLY_MTPROTO_SERVER_KEYS: cannot read " + *file};
        std::ostringstream pem;
        // Reads the whole file at once, as it may hold several keys.
        pem << in.rdbuf();
        auto keys = parse_rsa_public_keys(pem.str());
        if (!keys.ok())
            return Error{ErrorCode::invalid_argument,
                         "QUIVERLY_MTPROTO_SERVER_KEYS: " + *file + ": " + keys.error().message};
        for (auto& key : *keys)
            config.server_keys.push_back(std::move(key));
    }
    return config;
}

} // namespace qv::mtproto::net
