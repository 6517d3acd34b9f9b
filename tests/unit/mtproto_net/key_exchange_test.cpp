// Both halves of the key exchange against each other, through the TL wire form, with retries and with
// every answer or request tampered on the way.
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/dh.h"
#include "mtproto/net/key_exchange.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"
#include "support/fake_clock.h"

namespace qv::mtproto::net {
namespace {

// The key is generated on the first call and shared by the tests after that, because making a
// 2048-bit RSA pair is slow. The reference stays valid until the program ends.
const RsaPrivateKey& server_key()
{
    static const RsaPrivateKey key = RsaPrivateKey::generate(2048).value();
    return key;
}

/// The object as the other side reads it off the wire.
tl::Object wire(const tl::Object& o)
{
    // Both results are unwrapped without a check, so a tamper has to leave an object that still
    // serialises and parses. The refusals under test then come from the two exchange halves and
    // not from the codec.
    auto bytes = std::make_shared<const std::string>(tl::serialize(o).value());
    return std::move(tl::parse(tl::layer(), "Object", bytes).value().as_object());
}

using Tamper = std::function<void(tl::Object&)>;

// Runs the two halves in lockstep with no socket between them. The server's callback captures
// `this`, so an Exchange must stay where it was built. Members are initialised in order, so the
// clocks exist before the halves that receive them.
struct Exchange
{
    FakeClock client_clock;
    FakeClock server_clock{FakeClock::kDefaultStart + std::chrono::minutes(10)};
    // Left empty, it means that no key id is taken. The server's callback looks at it at call
    // time, so a test may set it after the Exchange is built.
    std::function<bool(std::int64_t)> taken;
    ClientKeyExchange client{{server_key().public_key()}, 2, client_clock};
    ServerKeyExchange server{
        server_key(), [this](std::int64_t id) { return taken && taken(id); }, server_clock};
    int requests = 0;
    // A failed run fills exactly one of these, which tells which half refused; a successful run
    // leaves both empty.
    std::string client_error, server_error;

    /// Runs the exchange; `on_answer` may change what the server says, `on_request` what the client says.
    bool go(const Tamper& on_answer = {}, const Tamper& on_request = {})
    {
        tl::Object request = client.start();
        for (;;) {
            if (on_request)
                on_request(request);
            // Counted before the server sees the request, so a refused request is counted too.
            ++requests;
            auto answer = server.on_request(wire(request));
            if (!answer.ok()) {
                server_error = answer.error().message;
                return false;
            }
            if (on_answer)
                on_answer(answer.value());
            auto next = client.on_answer(wire(answer.value()));
            if (!next.ok()) {
                client_error = next.error().message;
                return false;
            }
            // The outer result carries an error and the inner optional the next request. Success
            // without a request means that the client has finished, and this is the only way to
            // return true.
            if (!next.value())
                return true;
            request = std::move(*next.value());
        }
    }
};

TEST(MtKeyExchange, BothHalvesAgreeOnKeySaltAndTimeOffset)
{
    Exchange run;
    ASSERT_TRUE(run.go()) << run.client_error << run.server_error;
    ASSERT_TRUE(run.server.done());
    // One request each for resPQ, server_DH_params_ok and dh_gen_ok.
    EXPECT_EQ(run.requests, 3);
    const KeyExchangeResult c = run.client.take_result();
    const KeyExchangeResult s = run.server.take_result();
    EXPECT_TRUE(c.auth_key.key() == s.auth_key.key());
    EXPECT_EQ(c.auth_key.id(), s.auth_key.id());
    EXPECT_EQ(c.server_salt, s.server_salt);
    // Two salts that were both left at zero would pass the comparison above, so zero is ruled out
    // separately.
    EXPECT_NE(c.server_salt, 0);
    EXPECT_EQ(c.time_offset, 600); // the server's clock runs 10 minutes ahead
}

TEST(MtKeyExchange, TakenKeyIdsAreRetriedUpToFiveTimes)
{
    // Five is the last count that still succeeds and six the first that fails.
    for (const int taken : {1, 5, 6}) {
        SCOPED_TRACE(taken);
        Exchange run;
        std::set<std::int64_t> refused;
        // Refuses ids until `taken` different ones are in the set. With 5, the sixth id is
        // accepted; with 6, the exchange gives up before an accepted id comes.
        run.taken = [&](std::int64_t id) {
            if (static_cast<int>(refused.size()) >= taken)
                return false;
            refused.insert(id);
            return true;
        };
        const bool ok = run.go();
        EXPECT_EQ(ok, taken <= 5) << run.client_error << run.server_error;
        if (ok) {
            // Each refusal costs one more request, so one taken id makes 4 requests and five make
            // 8.
            EXPECT_EQ(run.requests, 3 + taken);
            EXPECT_EQ(refused.count(run.client.take_result().auth_key.id()), 0U);
        }
    }
}

std::string flip_last(std::string_view bytes)
{
    // The input must not be empty, since back() needs a last byte. Flipping the lowest bit
    // guarantees a different byte and keeps the length.
    std::string out(bytes);
    out.back() = static_cast<char>(out.back() ^ 1);
    return out;
}

// Replaces g_a inside server_DH_params_ok: the test reads new_nonce out of req_DH_params with the server's
// key and seals the changed inner data again as a server would.
struct InnerRewrite
{
    // Filled by learn() and read by rewrite(). Exchange::go runs the request hook before the
    // answer hook, so the nonce is known by the time server_DH_params_ok comes.
    tl::Int256 new_nonce;

    void learn(const tl::Object& req)
    {
        if (!req.is("req_DH_params"))
            return;
        const Secret inner = rsa_pad_decrypt(server_key(), req.get_str("encrypted_data")).value();
        tl::Reader reader(tl::layer(), std::make_shared<const std::string>(inner.view()));
        new_nonce = reader.read(*tl::layer().type("P_Q_inner_data").value())
                        .value()
                        .as_object()
                        .at("new_nonce")
                        .as_int256();
    }

    void rewrite(tl::Object& answer, const std::string& g_a)
    {
        if (!answer.is("server_DH_params_ok"))
            return;
        const ExchangeKeys keys = exchange_keys(new_nonce, answer.at("server_nonce").as_int128());
        const std::string plain =
            aes_ige_decrypt(keys.key.view(), keys.iv.view(), answer.get_str("encrypted_answer"));
        // The plain text starts with a 20-byte SHA-1, which the reader skips, so it must be at
        // least 20 bytes long. Padding after the object is left unread.
        tl::Reader reader(tl::layer(), std::make_shared<const std::string>(plain), 20, plain.size() - 20);
        tl::Object inner =
            std::move(reader.read(*tl::layer().type("Server_DH_inner_data").value()).value().as_object());
        inner.set("g_a", tl::Bytes(g_a));
        const std::string data = tl::serialize(inner).value();
        // The hash is made again over the changed data. With the old one the client would stop at
        // the integrity check and never look at g_a.
        std::string sealed = crypto::sha1(data) + data;
        // AES-IGE needs whole 16-byte blocks: 325 bytes leave 5 over and get 11 zeros, making 336.
        // The outer modulo adds nothing when the size already fits.
        sealed += std::string((16 - sealed.size() % 16) % 16, '\0');
        answer.set("encrypted_answer", tl::Bytes(aes_ige_encrypt(keys.key.view(), keys.iv.view(), sealed)));
    }
};

/// Sets a field of every message of that name on the way.
Tamper set_in(std::string name, std::string field, tl::Value value)
{
    // Captures by copy, because the returned function outlives the arguments of set_in.
    return [=](tl::Object& o) {
        if (o.is(name))
            o.set(field, value);
    };
}

/// Changes the last byte of a bytes field of every message of that name.
Tamper flip_in(std::string name, std::string field)
{
    return [=](tl::Object& o) {
        if (o.is(name))
            o.set(field, tl::Bytes(flip_last(o.get_str(field))));
    };
}

struct TamperCase
{
    const char* name;
    Tamper tamper;
    const char* error;
};

TEST(MtKeyExchange, TheClientRefusesEveryTamperedAnswer)
{
    const tl::Int128 other{};
    const TamperCase cases[] = {
        {"resPQ nonce", set_in("resPQ", "nonce", other), "another nonce"},
        {"unknown key",
         set_in("resPQ", "server_public_key_fingerprints", tl::List{tl::Value(std::int64_t{42})}),
         "no key"},
        {"prime pq", set_in("resPQ", "pq", tl::Bytes(big_endian(4294967291ULL))), "pq"},
        {"DH answer bytes", flip_in("server_DH_params_ok", "encrypted_answer"), "encrypted part"},
        {"DH answer server nonce", set_in("server_DH_params_ok", "server_nonce", other), "other nonces"},
        {"new_nonce_hash1", set_in("dh_gen_ok", "new_nonce_hash1", other), "new_nonce_hash"},
        {"answer out of order",
         [&](tl::Object& a) {
             // The replacement carries the right nonces, so the client has only the kind of
             // message to object to. It is built completely before `a`, from which it reads, is
             // overwritten.
             if (a.is("dh_gen_ok")) {
                 tl::Object f = tl::layer().make("server_DH_params_fail");
                 f.set("nonce", a.at("nonce"))
                     .set("server_nonce", a.at("server_nonce"))
                     .set("new_nonce_hash", other);
                 a = std::move(f);
             }
         },
         "expected dh_gen_ok"},
    };
    for (const TamperCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange run;
        EXPECT_FALSE(run.go(c.tamper));
        EXPECT_NE(run.client_error.find(c.error), std::string::npos) << run.client_error << run.server_error;
    }
    // A g_a outside the safe window, correctly sealed, is still refused.
    Exchange run;
    // Needs both hooks: learn() on the requests and rewrite() on the answers. The g_a sent is the
    // single byte 2.
    InnerRewrite rewrite;
    EXPECT_FALSE(run.go([&](tl::Object& a) { rewrite.rewrite(a, std::string(1, '\x02')); },
                        [&](tl::Object& r) { rewrite.learn(r); }));
    EXPECT_NE(run.client_error.find("safe range"), std::string::npos) << run.client_error;
}

TEST(MtKeyExchange, TheServerRefusesEveryTamperedRequest)
{
    const tl::Int128 other{};
    const TamperCase cases[] = {
        {"swapped factors",
         [](tl::Object& r) {
             if (r.is("req_DH_params")) {
                 // Copied first, since setting p would otherwise lose the value that q needs.
                 const tl::Value p = r.at("p");
                 r.set("p", r.at("q")).set("q", p);
             }
         },
         "factorisation"},
        {"other key",
         set_in("req_DH_params", "public_key_fingerprint", std::int64_t{7}),
         "another server key"},
        {"RSA bytes", flip_in("req_DH_params", "encrypted_data"), "RSA"},
        {"nonce", set_in("req_DH_params", "nonce", other), "other nonces"},
        {"client DH bytes", flip_in("set_client_DH_params", "encrypted_data"), "encrypted part"},
        {"out of order",
         [](tl::Object& r) {
             if (r.is("req_DH_params")) {
                 tl::Object s = tl::layer().make("set_client_DH_params");
                 s.set("nonce", r.at("nonce"))
                     .set("server_nonce", r.at("server_nonce"))
                     .set("encrypted_data", tl::Bytes(std::string(32, 'x')));
                 r = std::move(s);
             }
         },
         "out of order"},
    };
    for (const TamperCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange run;
        EXPECT_FALSE(run.go({}, c.tamper));
        EXPECT_NE(run.server_error.find(c.error), std::string::npos) << run.server_error << run.client_error;
        // A refusal must not leave the server with a finished exchange.
        EXPECT_FALSE(run.server.done());
    }
}

TEST(MtKeyExchange, InnerDataNamesTheDcAsTheProtocolSays)
{
    EXPECT_EQ(inner_data_dc(2, false, false), 2);
    EXPECT_EQ(inner_data_dc(2, true, false), 10002);
    EXPECT_EQ(inner_data_dc(4, false, true), -4);
    // The first flag adds 10000 and the second changes the sign of the sum: 4 becomes 10004 and
    // then -10004, not 9996.
    EXPECT_EQ(inner_data_dc(4, true, true), -10004);
}

} // namespace
} // namespace qv::mtproto::net
