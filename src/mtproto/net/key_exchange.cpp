/*
 * Runs the client and the server side of the exchange that ends in a shared auth key, each as a
 * small step machine fed one message at a time. The order is req_pq, resPQ, req_DH_params,
 * server_DH_params_ok, set_client_DH_params and dh_gen_ok, with dh_gen_retry repeating the last
 * round. The client's new_nonce travels under RSA, and the AES keys that seal the Diffie-Hellman
 * halves are derived from it. Handlers check a message before they advance the step, and an error
 * moves the exchange to failed. The finished key waits in State until take_result moves it out.
 */
#include "mtproto/net/key_exchange.h"

#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "base/clock.h"
#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/dh.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace qv::mtproto::net {

namespace {

// Used by both sides: the fifth retry is still served, the sixth fails the exchange.
constexpr int kMaxRetries = 5;
// Sent together with known_dh_prime; the client's check_dh_prime accepts 3 only for a prime that
// is 2 mod 3.
constexpr int kServerG = 3;

Error kx_error(std::string text)
{
    return Error(ErrorCode::crypto, "key exchange: " + std::move(text));
}

// A view into v itself, valid only as long as v lives.
template <std::size_t N> std::string_view raw(const tl::WideInt<N>& v)
{
    return {reinterpret_cast<const char*>(v.bytes.data()), N};
}

template <std::size_t N> tl::WideInt<N> random_wide()
{
    tl::WideInt<N> v;
    const std::string r = random_bytes(N);
    std::memcpy(v.bytes.data(), r.data(), N);
    return v;
}

// Wipes a nonce that keyed secrets once it is no longer needed.
template <std::size_t N> void wipe_wide(tl::WideInt<N>& v)
{
    OPENSSL_cleanse(v.bytes.data(), N);
}

std::int64_t unix_now(const Clock& clock)
{
    return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// Both sides compute the salt from the first 8 bytes of each nonce, so it never has to be sent.
std::int64_t first_salt(const tl::Int256& new_nonce, const tl::Int128& server_nonce)
{
    std::int64_t a = 0, b = 0;
    std::memcpy(&a, new_nonce.bytes.data(), 8);
    std::memcpy(&b, server_nonce.bytes.data(), 8);
    return a ^ b;
}

// Only for objects built here from the schema, where a failure to serialize is a programming
// error.
std::string inner_bytes(const tl::Object& object)
{
    auto bytes = tl::serialize(object);
    QV_ASSERT(bytes.ok());
    return std::move(bytes).value();
}

/// SHA-1(data) || data || random padding to a multiple of 16, AES-256-IGE under the exchange keys.
std::string seal(const ExchangeKeys& keys, std::string_view data)
{
    std::string plain = crypto::sha1(data);
    plain.append(data);
    // The outer remainder turns a padding of 16 into 0: 300 bytes of data and the hash make 320
    // and get none, 301 make 321 and get 15.
    plain.append(random_bytes((16 - plain.size() % 16) % 16));
    std::string out = aes_ige_encrypt(keys.key.view(), keys.iv.view(), plain);
    wipe(plain);
    return out;
}

/// The inverse: decrypts, reads one object of `type` after the hash and checks the hash over its bytes.
Result<tl::Object> open(const ExchangeKeys& keys, std::string_view encrypted, std::string_view type)
{
    // 32 is the smallest whole number of blocks that holds the 20-byte hash and some data.
    if (encrypted.size() % 16 != 0 || encrypted.size() < 32)
        return kx_error("the encrypted part is not a whole number of blocks");
    // The objects sealed this way hold public values only; parsed bytes may be views into `plain`.
    auto plain =
        std::make_shared<const std::string>(aes_ige_decrypt(keys.key.view(), keys.iv.view(), encrypted));
    const auto& layer = tl::layer();
    QV_TRY(const tl::TypeRef* t, layer.type(type));
    // Starts behind the hash, which fills the first 20 bytes.
    tl::Reader reader(layer, plain, 20, plain->size() - 20);
    auto value = reader.read(*t);
    // The length of the object is known only after parsing, and the hash covers the object without
    // its padding.
    const std::size_t used = reader.position() - 20;
    // Stands when parsing fails or yields a bad type; a parsed value replaces it below. The
    // remainder must be under 16 because seal never pads with more than 15 bytes.
    Result<tl::Object> out = kx_error("the encrypted part does not hold " + std::string(type));
    if (value.ok() && value->is_object() && reader.remaining() < 16 &&
        crypto::constant_time_equal(crypto::sha1(std::string_view(*plain).substr(20, used)),
                                    std::string_view(*plain).substr(0, 20)))
        out = std::move(value->as_object());
    else if (value.ok())
        out = kx_error("the hash of the encrypted part does not match");
    return out;
}

/// The result of a finished exchange, handed over once.
KeyExchangeResult take(std::optional<KeyExchangeResult>& slot)
{
    QV_ASSERT(slot.has_value());
    KeyExchangeResult out = std::move(*slot);
    // A moved-from optional still has a value, so without the reset ServerKeyExchange::done()
    // would stay true and a second take would hand out an emptied key.
    slot.reset();
    return out;
}

// Wipes the string on every way out of a scope, early returns included. It holds a reference, so
// it must be declared after the string it guards.
struct WipeOnExit
{
    std::string& bytes;

    ~WipeOnExit() { wipe(bytes); }
};

// Ties a message to this exchange; it is applied to the open fields and again to the decrypted
// ones.
bool same_nonces(const tl::Object& o, const tl::Int128& nonce, const tl::Int128& server_nonce)
{
    return o.at("nonce").as_int128() == nonce && o.at("server_nonce").as_int128() == server_nonce;
}

} // namespace

std::int32_t inner_data_dc(int dc_id, bool test_dc, bool media_only)
{
    // The test offset goes on before the sign: DC 2 as a test and media DC gives -10002.
    std::int32_t dc = dc_id + (test_dc ? 10000 : 0);
    return media_only ? -dc : dc;
}

// Both sides derive the same pair from the two nonces, so the order of the hashed parts matters.
// The key is the 20 bytes of ns and the first 12 of sn, 32 in all. The IV is the last 8 of sn, the
// 20 of nn and the first 4 of new_nonce, again 32.
ExchangeKeys exchange_keys(const tl::Int256& new_nonce, const tl::Int128& server_nonce)
{
    const std::string ns = crypto::sha1(std::string(raw(new_nonce)) + std::string(raw(server_nonce)));
    const std::string sn = crypto::sha1(std::string(raw(server_nonce)) + std::string(raw(new_nonce)));
    const std::string nn = crypto::sha1(std::string(raw(new_nonce)) + std::string(raw(new_nonce)));
    ExchangeKeys keys{Secret(std::string_view(ns)), Secret(std::string_view(sn).substr(12, 8))};
    keys.key.append(std::string_view(sn).substr(0, 12));
    keys.iv.append(nn);
    keys.iv.append(raw(new_nonce).substr(0, 4));
    return keys;
}

// ---- client ------------------------------------------------------------------------------------------

struct ClientKeyExchange::State
{
    State(std::vector<RsaPublicKey> known_keys, std::int32_t dc, Clock& c)
        : server_keys(std::move(known_keys))
        , inner_dc(dc)
        , clock(c)
    {}

    std::vector<RsaPublicKey> server_keys;
    std::int32_t inner_dc;
    // The clock is held by reference and must outlive the exchange.
    Clock& clock;
    // Names the answer that is awaited next, not the one handled last.
    enum class Step
    {
        start,
        res_pq,
        dh_params,
        dh_gen,
        done,
        failed,
    } step = Step::start;
    tl::Int128 nonce, server_nonce;
    tl::Int256 new_nonce;
    std::optional<ExchangeKeys> keys;
    // Kept after server_DH_params_ok because each retry computes a new key against the same g_a.
    std::string dh_prime, g_a;
    int g = 0;
    int retries = 0;
    // Server time minus local time in seconds; positive when the local clock is behind.
    std::int64_t time_offset = 0;
    // The key computed for the latest attempt; it counts only once the server has proved that it
    // holds the same one.
    std::optional<AuthKey> auth_key;
    std::optional<KeyExchangeResult> result;

    ~State() { wipe_wide(new_nonce); }

    Result<tl::Object> on_res_pq(const tl::Object& res);
    Result<tl::Object> on_dh_params(const tl::Object& params);
    Result<std::optional<tl::Object>> on_dh_gen(const tl::Object& answer);
    Result<tl::Object> client_dh_params(std::int64_t retry_id);
};

ClientKeyExchange::ClientKeyExchange(std::vector<RsaPublicKey> server_keys,
                                     std::int32_t inner_dc,
                                     Clock& clock)
    : m_state(std::make_unique<State>(std::move(server_keys), inner_dc, clock))
{}

ClientKeyExchange::~ClientKeyExchange() = default;

tl::Object ClientKeyExchange::start()
{
    State& s = *m_state;
    s.nonce = random_wide<16>();
    // Until this is set, on_answer refuses everything.
    s.step = State::Step::res_pq;
    tl::Object req = tl::layer().make("req_pq_multi");
    req.set("nonce", s.nonce);
    return req;
}

Result<std::optional<tl::Object>> ClientKeyExchange::on_answer(const tl::Object& answer)
{
    State& s = *m_state;
    // Remains the reply in the steps start, done and failed, which have no case of their own.
    Result<std::optional<tl::Object>> next = kx_error("an answer out of order");
    switch (s.step) {
    case State::Step::res_pq:
        if (auto r = s.on_res_pq(answer); r.ok())
            next = std::optional<tl::Object>(std::move(r).value());
        else
            next = r.error();
        break;
    case State::Step::dh_params:
        if (auto r = s.on_dh_params(answer); r.ok())
            next = std::optional<tl::Object>(std::move(r).value());
        else
            next = r.error();
        break;
    case State::Step::dh_gen:
        // Unlike the other two, this handler may return an empty optional: the exchange succeeded
        // and there is nothing left to send.
        next = s.on_dh_gen(answer);
        break;
    default:
        break;
    }
    // Errors of every handler end up here, so the handlers need not set the step themselves before
    // returning one.
    if (!next.ok())
        s.step = State::Step::failed;
    return next;
}

KeyExchangeResult ClientKeyExchange::take_result()
{
    return take(m_state->result);
}

Result<tl::Object> ClientKeyExchange::State::on_res_pq(const tl::Object& res)
{
    if (!res.is("resPQ"))
        return kx_error("expected resPQ, got " + std::string(res.name()));
    if (res.at("nonce").as_int128() != nonce)
        return kx_error("resPQ carries another nonce");
    // Adopted here and only compared from now on.
    server_nonce = res.at("server_nonce").as_int128();
    const RsaPublicKey* key = nullptr;
    // The server's list is the outer loop, so among several known keys the one it names first is
    // used. The pointer refers into server_keys, which does not change during the exchange.
    for (const tl::Value& fp : res.get_list("server_public_key_fingerprints")) {
        for (const RsaPublicKey& k : server_keys) {
            if (key == nullptr && k.fingerprint == fp.as_long())
                key = &k;
        }
    }
    if (key == nullptr)
        return kx_error("the server offers no key this client knows");
    QV_TRY(const std::uint64_t pq, from_big_endian(res.get_str("pq")));
    QV_TRY(const auto factors, factorize_pq(pq));
    // Drawn only after the cheaper checks and the factorisation have passed. It leaves this side
    // only inside the RSA-encrypted data.
    new_nonce = random_wide<32>();
    tl::Object inner = tl::layer().make("p_q_inner_data_dc");
    inner.set("pq", tl::Bytes(std::string(res.get_str("pq"))))
        .set("p", tl::Bytes(big_endian(factors.first)))
        .set("q", tl::Bytes(big_endian(factors.second)))
        .set("nonce", nonce)
        .set("server_nonce", server_nonce)
        .set("new_nonce", new_nonce)
        .set("dc", inner_dc);
    std::string data = inner_bytes(inner);
    auto encrypted = rsa_pad_encrypt(*key, data);
    // Comes before the error check so that the bytes holding new_nonce are cleared on failure too.
    wipe(data);
    if (!encrypted.ok())
        return encrypted.error();
    tl::Object req = tl::layer().make("req_DH_params");
    req.set("nonce", nonce)
        .set("server_nonce", server_nonce)
        .set("p", tl::Bytes(big_endian(factors.first)))
        .set("q", tl::Bytes(big_endian(factors.second)))
        .set("public_key_fingerprint", key->fingerprint)
        .set("encrypted_data", tl::Bytes(std::move(encrypted).value()));
    step = Step::dh_params;
    return req;
}

Result<tl::Object> ClientKeyExchange::State::on_dh_params(const tl::Object& params)
{
    if (params.is("server_DH_params_fail"))
        return kx_error("the server refused the DH parameters");
    if (!params.is("server_DH_params_ok"))
        return kx_error("expected server_DH_params_ok, got " + std::string(params.name()));
    if (!same_nonces(params, nonce, server_nonce))
        return kx_error("server_DH_params_ok carries other nonces");
    // Must precede open(), which decrypts with these keys. The server can derive them only if it
    // could read new_nonce.
    keys = exchange_keys(new_nonce, server_nonce);
    QV_TRY(const tl::Object inner, open(*keys, params.get_str("encrypted_answer"), "Server_DH_inner_data"));
    // The nonces outside were not encrypted; these are covered by the hash that open() checked.
    if (!same_nonces(inner, nonce, server_nonce))
        return kx_error("server_DH_inner_data carries other nonces");
    g = inner.get_int("g");
    dh_prime = std::string(inner.get_str("dh_prime"));
    g_a = std::string(inner.get_str("g_a"));
    // The prime goes first because the window for g_a is computed from it, and both must pass
    // before client_dh_params draws a key pair from them.
    QV_TRY_VOID(check_dh_prime(dh_prime, g));
    QV_TRY_VOID(check_dh_value(g_a, dh_prime));
    // A server_time of 1000 against a local 990 gives 10.
    time_offset = inner.get_int("server_time") - unix_now(clock);
    step = Step::dh_gen;
    // The first attempt carries 0, which the server expects as long as it has refused no key.
    return client_dh_params(0);
}

// Draws a new exponent on each call, so a retry leads to a different key although g_a stays the
// same. The key replaces auth_key at once, before the server has confirmed it.
Result<tl::Object> ClientKeyExchange::State::client_dh_params(std::int64_t retry_id)
{
    const DhKeyPair b = make_dh_key_pair(g, dh_prime);
    QV_TRY(Secret shared, dh_shared_key(g_a, b.exponent, dh_prime));
    QV_TRY(AuthKey key, AuthKey::from_bytes(std::move(shared)));
    auth_key = std::move(key);
    tl::Object inner = tl::layer().make("client_DH_inner_data");
    inner.set("nonce", nonce)
        .set("server_nonce", server_nonce)
        .set("retry_id", retry_id)
        .set("g_b", tl::Bytes(b.public_value));
    tl::Object req = tl::layer().make("set_client_DH_params");
    req.set("nonce", nonce)
        .set("server_nonce", server_nonce)
        .set("encrypted_data", tl::Bytes(seal(*keys, inner_bytes(inner))));
    return req;
}

Result<std::optional<tl::Object>> ClientKeyExchange::State::on_dh_gen(const tl::Object& answer)
{
    if (!answer.is("dh_gen_ok") && !answer.is("dh_gen_retry") && !answer.is("dh_gen_fail"))
        return kx_error("expected dh_gen_ok, got " + std::string(answer.name()));
    if (!same_nonces(answer, nonce, server_nonce))
        return kx_error(std::string(answer.name()) + " carries other nonces");
    // Selects both the field name and the number that goes into the hash: dh_gen_retry gives 2 and
    // new_nonce_hash2.
    const int n = answer.is("dh_gen_ok") ? 1 : answer.is("dh_gen_retry") ? 2 : 3;
    const std::string field = "new_nonce_hash" + std::to_string(n);
    // Checked before the kind of answer is acted on, so even a refusal or a retry counts only from
    // a side that knows new_nonce and the key.
    if (!(answer.at(field).as_int128() == auth_key->new_nonce_hash(new_nonce, n)))
        return kx_error(std::string(answer.name()) + " carries a wrong new_nonce_hash");
    if (n == 3)
        return kx_error("the server failed the exchange (dh_gen_fail)");
    if (n == 2) {
        if (++retries > kMaxRetries)
            return kx_error("the server asked to retry more than 5 times");
        // aux_hash is taken from the refused key before the call replaces auth_key. The step stays
        // at dh_gen for the next answer.
        QV_TRY(tl::Object again, client_dh_params(auth_key->aux_hash()));
        return std::optional<tl::Object>(std::move(again));
    }
    // The salt needs new_nonce, which is wiped only when State is destroyed.
    result.emplace(KeyExchangeResult{std::move(*auth_key), first_salt(new_nonce, server_nonce), time_offset});
    auth_key.reset();
    step = Step::done;
    return std::optional<tl::Object>();
}

// ---- server ------------------------------------------------------------------------------------------

struct ServerKeyExchange::State
{
    State(const RsaPrivateKey& k, std::function<bool(std::int64_t)> taken, Clock& c)
        : key(k)
        , key_id_taken(std::move(taken))
        , clock(c)
    {}

    // The key and the clock are references and must outlive the exchange.
    const RsaPrivateKey& key;
    // May be empty; then no key id counts as taken.
    std::function<bool(std::int64_t)> key_id_taken;
    Clock& clock;
    enum class Step
    {
        // Names the request expected next; req_pq itself is accepted at any step.
        req_pq,
        dh_params,
        client_dh,
        done,
        failed,
    } step = Step::req_pq;
    tl::Int128 nonce, server_nonce;
    tl::Int256 new_nonce;
    PqChallenge pq;
    std::optional<ExchangeKeys> keys;
    // Kept across retries, since the client goes on using the g_a it was sent.
    std::optional<DhKeyPair> a;
    std::optional<std::int64_t> retry_aux; // aux_hash of the key refused with dh_gen_retry
    int retries = 0;
    std::optional<KeyExchangeResult> result;

    ~State() { wipe_wide(new_nonce); }

    Result<tl::Object> on_req_pq(const tl::Object& req);
    Result<tl::Object> on_req_dh(const tl::Object& req);
    Result<tl::Object> on_client_dh(const tl::Object& req);
};

ServerKeyExchange::ServerKeyExchange(const RsaPrivateKey& key,
                                     std::function<bool(std::int64_t)> key_id_taken,
                                     Clock& clock)
    : m_state(std::make_unique<State>(key, std::move(key_id_taken), clock))
{}

ServerKeyExchange::~ServerKeyExchange() = default;

bool ServerKeyExchange::done() const
{
    // Turns false again once take_result has emptied the slot.
    return m_state->result.has_value();
}

KeyExchangeResult ServerKeyExchange::take_result()
{
    return take(m_state->result);
}

Result<tl::Object> ServerKeyExchange::on_request(const tl::Object& request)
{
    State& s = *m_state;
    Result<tl::Object> out = kx_error("a request out of order: " + std::string(request.name()));
    // A client may start over on the same connection; a repeated set_client_DH_params is a retry.
    if (request.is("req_pq_multi") || request.is("req_pq"))
        out = s.on_req_pq(request);
    else if (s.step == State::Step::dh_params && request.is("req_DH_params"))
        out = s.on_req_dh(request);
    else if (s.step == State::Step::client_dh && request.is("set_client_DH_params"))
        out = s.on_client_dh(request);
    // From here only a new req_pq or req_pq_multi gets the exchange going again.
    if (!out.ok())
        s.step = State::Step::failed;
    return out;
}

namespace {

/// The p_q_inner_data a client sent: under RSA_PAD, or under the encryption that came before it, which
/// clients in wide use still send (SHA-1 of the data, the data, random padding, raw RSA).
Result<tl::Value> open_inner_data(const RsaPrivateKey& key, std::string_view encrypted)
{
    const auto& layer = tl::layer();
    QV_TRY(const tl::TypeRef* t, layer.type("P_Q_inner_data"));
    // The inner data holds new_nonce; its fields are short, so the parsed values copy them out.
    if (auto padded = rsa_pad_decrypt(key, encrypted); padded.ok()) {
        // The buffer holds new_nonce in the clear; the guard below wipes it once the value to
        // return has been built.
        auto buffer = std::make_shared<std::string>(padded->view());
        const WipeOnExit wipe_buffer{*buffer};
        tl::Reader reader(layer, buffer);
        return reader.read(*t);
    }
    // Reached only when RSA_PAD does not fit. The block is then a zero byte, 20 bytes of SHA-1,
    // the data and padding, 256 in all.
    QV_TRY(const Secret raw, key.decrypt_raw(encrypted));
    const std::string_view plain = raw.view();
    constexpr std::size_t kHash = 20;
    if (plain.size() != 256 || plain[0] != '\0')
        return kx_error("the inner data decrypts to neither RSA_PAD nor the older form");
    // 256 - 21 = 235 bytes remain for the data and its padding.
    auto buffer = std::make_shared<std::string>(plain.substr(1 + kHash));
    const WipeOnExit wipe_buffer{*buffer};
    tl::Reader reader(layer, buffer);
    QV_TRY(tl::Value value, reader.read(*t));
    // Parsing shows where the data ends; the padding after it is not part of the hash.
    const std::string hash = sha1({std::string_view(*buffer).substr(0, reader.position())});
    if (!crypto::constant_time_equal(hash, plain.substr(1, kHash)))
        return kx_error("the inner data fails its SHA-1");
    return value;
}

} // namespace

Result<tl::Object> ServerKeyExchange::State::on_req_pq(const tl::Object& req)
{
    nonce = req.at("nonce").as_int128();
    server_nonce = random_wide<16>();
    // Kept so that the client's p and q can be compared without factorising anything here.
    pq = make_pq_challenge();
    tl::Object res = tl::layer().make("resPQ");
    res.set("nonce", nonce)
        .set("server_nonce", server_nonce)
        .set("pq", tl::Bytes(big_endian(pq.pq)))
        .set("server_public_key_fingerprints", tl::List{tl::Value(key.public_key().fingerprint)});
    step = Step::dh_params;
    return res;
}

Result<tl::Object> ServerKeyExchange::State::on_req_dh(const tl::Object& req)
{
    // The checks on open fields come first, so a request that does not belong to this exchange
    // costs no RSA decryption.
    if (!same_nonces(req, nonce, server_nonce))
        return kx_error("req_DH_params carries other nonces");
    if (req.get_long("public_key_fingerprint") != key.public_key().fingerprint)
        return kx_error("req_DH_params names another server key");
    // Compared as bytes, so p must be the smaller factor and neither may carry leading zeros.
    if (req.get_str("p") != big_endian(pq.p) || req.get_str("q") != big_endian(pq.q))
        return kx_error("req_DH_params carries a wrong factorisation");
    QV_TRY(const tl::Value value, open_inner_data(key, req.get_str("encrypted_data")));
    const tl::Object& inner = value.as_object();
    // The same values again from the encrypted part, which ties the new_nonce inside it to this
    // challenge.
    if (!same_nonces(inner, nonce, server_nonce) || inner.get_str("pq") != big_endian(pq.pq) ||
        inner.get_str("p") != big_endian(pq.p) || inner.get_str("q") != big_endian(pq.q))
        return kx_error("the inner data does not match the exchange");
    new_nonce = inner.at("new_nonce").as_int256();
    // Needs new_nonce from the line above; the reply below is sealed with these keys, as is the
    // client's next request.
    keys = exchange_keys(new_nonce, server_nonce);
    a = make_dh_key_pair(kServerG, known_dh_prime());
    tl::Object dh = tl::layer().make("server_DH_inner_data");
    dh.set("nonce", nonce)
        .set("server_nonce", server_nonce)
        .set("g", kServerG)
        .set("dh_prime", tl::Bytes(known_dh_prime()))
        .set("g_a", tl::Bytes(a->public_value))
        .set("server_time", static_cast<std::int32_t>(unix_now(clock)));
    tl::Object ok = tl::layer().make("server_DH_params_ok");
    ok.set("nonce", nonce)
        .set("server_nonce", server_nonce)
        .set("encrypted_answer", tl::Bytes(seal(*keys, inner_bytes(dh))));
    step = Step::client_dh;
    return ok;
}

Result<tl::Object> ServerKeyExchange::State::on_client_dh(const tl::Object& req)
{
    if (!same_nonces(req, nonce, server_nonce))
        return kx_error("set_client_DH_params carries other nonces");
    QV_TRY(const tl::Object inner, open(*keys, req.get_str("encrypted_data"), "Client_DH_Inner_Data"));
    if (!same_nonces(inner, nonce, server_nonce))
        return kx_error("client_DH_inner_data carries other nonces");
    // 0 on the first attempt, afterwards the aux_hash of the key that was just refused, so a retry
    // has to follow the latest refusal.
    if (inner.get_long("retry_id") != retry_aux.value_or(0))
        return kx_error("client_DH_inner_data carries a wrong retry_id");
    // Also refuses a g_b outside the range, before the server's exponent is used.
    QV_TRY(Secret shared, dh_shared_key(inner.get_str("g_b"), a->exponent, known_dh_prime()));
    QV_TRY(AuthKey auth_key, AuthKey::from_bytes(std::move(shared)));
    const bool taken = key_id_taken && key_id_taken(auth_key.id());
    tl::Object answer = tl::layer().make(taken ? "dh_gen_retry" : "dh_gen_ok");
    answer.set("nonce", nonce).set("server_nonce", server_nonce);
    if (taken) {
        // The step stays at client_dh and the exponent is kept, so the client can answer with
        // another g_b.
        if (++retries > kMaxRetries)
            return kx_error("no free auth key id after 5 retries");
        answer.set("new_nonce_hash2", auth_key.new_nonce_hash(new_nonce, 2));
        // The next request must name this key in its retry_id.
        retry_aux = auth_key.aux_hash();
        return answer;
    }
    // Must be computed before the next line moves the key away.
    answer.set("new_nonce_hash1", auth_key.new_nonce_hash(new_nonce, 1));
    // The offset is 0 because the server's own clock is the reference.
    result.emplace(KeyExchangeResult{std::move(auth_key), first_salt(new_nonce, server_nonce), 0});
    // The exponent has no further use once the key is agreed, so it is dropped before State goes.
    a.reset();
    step = Step::done;
    return answer;
}

} // namespace qv::mtproto::net
