// The engine against the reference clients (the npm package `telegram` and Debian's python3-telethon, run
// by the scripts in tests/interop): crypto vectors, RSA_PAD, every framing both ways, and the npm client
// making a key and getting an answer from our server half over TCP.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/clock.h"
#include "base/crypto/digest.h"
#include "mtproto/net/crypto.h"
#include "mtproto/net/dh.h"
#include "mtproto/net/key_exchange.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/msg_ids.h"
#include "mtproto/net/srp.h"
#include "mtproto/net/transport.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"
#include "support/interop.h"
#include "support/mt_loopback.h"
#include "support/test_data.h"

namespace qv::mtproto::net {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string hex(std::string_view bytes)
{
    return crypto::to_hex(bytes);
}

std::string unhex(const json& text)
{
    return crypto::from_hex(text.get<std::string>()).value();
}

template <std::size_t N> std::string wide_bytes(const tl::WideInt<N>& v)
{
    return std::string(reinterpret_cast<const char*>(v.bytes.data()), N);
}

template <std::size_t N> tl::WideInt<N> wide_of(std::string_view bytes)
{
    tl::WideInt<N> v;
    std::memcpy(v.bytes.data(), bytes.data(), N);
    return v;
}

/// Reproducible "random" bytes: SHA-256 of the label and a counter, as long as asked.
std::string fixed(std::string_view label, std::size_t n)
{
    std::string out;
    for (int i = 0; out.size() < n; ++i)
        out += crypto::sha256(std::string(label) + "#" + std::to_string(i));
    return out.substr(0, n);
}

/// Why the references cannot run here ("" when they can).
std::string references_missing()
{
    if (std::string why = test::reference_client_missing(); !why.empty())
        return why;
    const fs::path log = fs::temp_directory_path() / ("qv-mt-telethon-" + std::to_string(getpid()));
    const auto probe = test::run_program({"/usr/bin/python3", "-c", "import telethon"}, log);
    fs::remove(log);
    if (probe.exit_code != 0)
        return "python3-telethon is not installed (scripts/install-deps installs it)";
    return {};
}

#define QV_NEED_REFERENCES()                                                                                 \
    do {                                                                                                     \
        if (const std::string why = references_missing(); !why.empty()) {                                    \
            if (std::getenv("CI") != nullptr)                                                                \
                FAIL() << why;                                                                               \
            GTEST_SKIP() << why;                                                                             \
        }                                                                                                    \
    } while (false)

/// Runs one of the vector scripts on `input`; its last output line is the JSON answer.
json run_vectors(const std::string& which, const json& input)
{
    const fs::path dir = fs::temp_directory_path() / ("qv-mt-interop-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path in = dir / (which + "-in.json");
    test::write_text_file(in, input.dump());
    const fs::path script = test::source_dir() / "tests/interop" / ("mt_vectors." + which);
    std::vector<std::string> argv =
        which == "js"
            ? std::vector<std::string>{"node", script.string(), test::interop_modules().string(), in.string()}
            : std::vector<std::string>{"/usr/bin/python3", script.string(), in.string()};
    const test::ProgramRun run = test::run_program(argv, dir / (which + ".log"));
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (run.exit_code != 0) {
        ADD_FAILURE() << which << " script failed:\n" << run.output;
        return json::object();
    }
    const std::size_t line = run.output.rfind("\n{");
    return json::parse(run.output.substr(line == std::string::npos ? 0 : line), nullptr, false);
}

TEST(MtCrypto, AgreesWithBothReferencesOnFixedVectors)
{
    QV_NEED_REFERENCES();
    json input;
    for (const std::size_t size : {16UL, 64UL, 1024UL})
        input["ige"].push_back({{"key", hex(fixed("ige key", 32))},
                                {"iv", hex(fixed("ige iv", 32))},
                                {"plain", hex(fixed("ige plain " + std::to_string(size), size))}});
    input["ctr"].push_back({{"key", hex(fixed("ctr key", 32))},
                            {"iv", hex(fixed("ctr iv", 16))},
                            {"data", hex(fixed("ctr", 100))}});

    const AuthKey key = AuthKey::from_bytes(Secret(fixed("auth key", 256))).value();
    const std::string new_nonce = fixed("new nonce", 32), server_nonce = fixed("server nonce", 16);
    const std::string msg_key = fixed("msg key", 16);
    input["auth_key"] = {{"key", hex(key.key().view())},
                         {"new_nonce", hex(new_nonce)},
                         {"server_nonce", hex(server_nonce)},
                         {"msg_key", hex(msg_key)}};

    // A client message the references encrypt, and a server message (a pong) they must read.
    const MessageHeader client_header{123456789, -987654321, (std::int64_t{1700000000} << 32) | 4, 3};
    const std::string body = fixed("body", 40), padding = fixed("padding", 32);
    MessageIds ids(system_clock());
    const MessageHeader server_header{client_header.salt, client_header.session_id, ids.next_server(true), 1};
    tl::Object pong = tl::layer().make("pong");
    pong.set("msg_id", std::int64_t{42}).set("ping_id", std::int64_t{7});
    input["message"] = {
        {"key", hex(key.key().view())},
        {"salt", std::to_string(client_header.salt)},
        {"session_id", std::to_string(client_header.session_id)},
        {"msg_id", std::to_string(client_header.msg_id)},
        {"seqno", client_header.seqno},
        {"body", hex(body)},
        {"padding", hex(padding)},
        {"server_packet",
         hex(encrypt_message(key, Sender::server, server_header, tl::serialize(pong).value()))}};

    const SrpParams srp{fixed("salt1", 40), fixed("salt2", 16), 3, known_dh_prime()};
    const std::string password = "correct horse battery staple";
    const std::string verifier = srp_verifier(password, srp).value();
    const SrpServerChallenge challenge = srp_server_challenge(verifier, srp).value();
    const Secret a(fixed("srp a", 256));
    const SrpCheck ours = srp_client_check(srp_password_hash(password, srp), srp, challenge.B, a).value();
    input["srp"] = {{"password", password},
                    {"salt1", hex(srp.salt1)},
                    {"salt2", hex(srp.salt2)},
                    {"g", srp.g},
                    {"p", hex(srp.p)},
                    {"B", hex(challenge.B)},
                    {"a", hex(a.view())},
                    {"srp_id", "77"}};

    for (const std::string which : {"js", "py"}) {
        SCOPED_TRACE(which);
        const json out = run_vectors(which, input);
        ASSERT_TRUE(out.is_object() && out.contains("ige"));
        for (std::size_t i = 0; i < input["ige"].size(); ++i) {
            const json& in = input["ige"][i];
            EXPECT_EQ(out["ige"][i]["cipher"],
                      hex(aes_ige_encrypt(unhex(in["key"]), unhex(in["iv"]), unhex(in["plain"]))));
            EXPECT_EQ(out["ige"][i]["plain"], in["plain"]);
        }
        if (out.contains("ctr")) {
            AesCtr ctr(fixed("ctr key", 32), fixed("ctr iv", 16));
            std::string data = fixed("ctr", 100);
            ctr.apply(data.data(), data.size());
            EXPECT_EQ(out["ctr"][0], hex(data));
        }
        const json& k = out["auth_key"];
        EXPECT_EQ(k["id"], std::to_string(key.id()));
        EXPECT_EQ(k["aux_hash"], std::to_string(key.aux_hash()));
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(k["new_nonce_hash"][n - 1],
                      hex(wide_bytes(key.new_nonce_hash(wide_of<32>(new_nonce), n))));
        const ExchangeKeys tmp = exchange_keys(wide_of<32>(new_nonce), wide_of<16>(server_nonce));
        EXPECT_EQ(k["tmp_aes_key"], hex(tmp.key.view()));
        EXPECT_EQ(k["tmp_aes_iv"], hex(tmp.iv.view()));
        const MessageKeys client = derive_message_keys(key, msg_key, Sender::client);
        const MessageKeys server = derive_message_keys(key, msg_key, Sender::server);
        EXPECT_EQ(k["client_key"], hex(client.key.view()));
        EXPECT_EQ(k["client_iv"], hex(client.iv.view()));
        EXPECT_EQ(k["server_key"], hex(server.key.view()));
        EXPECT_EQ(k["server_iv"], hex(server.iv.view()));

        // What the reference encrypted as a client, we read as the server, header and all.
        auto read = decrypt_message(key, Sender::client, unhex(out["message"]["client_packet"]));
        ASSERT_TRUE(read.ok()) << read.error().message;
        EXPECT_EQ(read->header.salt, client_header.salt);
        EXPECT_EQ(read->header.session_id, client_header.session_id);
        EXPECT_EQ(read->header.msg_id, client_header.msg_id);
        EXPECT_EQ(read->header.seqno, client_header.seqno);
        EXPECT_EQ(read->body(), body);
        // And it read ours.
        EXPECT_EQ(out["message"]["server_read"]["class_name"], "Pong");
        EXPECT_EQ(out["message"]["server_read"]["msg_id"], std::to_string(server_header.msg_id));
        EXPECT_EQ(out["message"]["server_read"]["seqno"], 1);

        EXPECT_EQ(out["srp"]["A"], hex(ours.A));
        EXPECT_EQ(out["srp"]["M1"], hex(ours.M1));
        EXPECT_EQ(out["srp"]["v"], hex(verifier));
        EXPECT_TRUE(
            srp_server_verify(challenge, verifier, srp, unhex(out["srp"]["A"]), unhex(out["srp"]["M1"])));
    }
}

TEST(MtKeyExchange, OurServerHalfOpensTheInnerDataOfBothReferences)
{
    QV_NEED_REFERENCES();
    // GramJS pads with RSA_PAD; stock Telethon still sends the older SHA-1, data, padding form.
    for (const auto& [reference, section] : {std::pair{"js", "rsa_pad"}, std::pair{"py", "rsa_old"}}) {
        SCOPED_TRACE(section);
        const RsaPrivateKey& rsa = test::MtLoopback::server_key();
        ServerKeyExchange server(rsa, {}, system_clock());
        const std::string nonce = fixed("nonce", 16);
        tl::Object req = tl::layer().make("req_pq_multi");
        req.set("nonce", wide_of<16>(nonce));
        const tl::Object res_pq = server.on_request(req).value();
        const json input = {{section,
                             {{"n", hex(rsa.public_key().n)},
                              {"e", hex(rsa.public_key().e)},
                              {"fingerprint", std::to_string(rsa.public_key().fingerprint)},
                              {"nonce", hex(nonce)},
                              {"server_nonce", hex(wide_bytes(res_pq.at("server_nonce").as_int128()))},
                              {"pq", hex(res_pq.get_str("pq"))}}}};
        const json out = run_vectors(reference, input);
        const std::string bytes = unhex(out[section]["req_dh_params"]);
        ASSERT_FALSE(bytes.empty());
        auto parsed = tl::parse(tl::layer(), "Object", std::make_shared<const std::string>(bytes));
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        ASSERT_TRUE(parsed->as_object().is("req_DH_params"));
        auto answer = server.on_request(parsed->as_object());
        ASSERT_TRUE(answer.ok()) << answer.error().message;
        EXPECT_TRUE(answer->is("server_DH_params_ok"));
    }
}

/// An obfuscation header as both references accept it, from fixed bytes.
std::string fixed_header()
{
    for (int i = 0;; ++i) {
        const std::string h = fixed("header " + std::to_string(i), 64);
        const auto first = static_cast<unsigned char>(h[0]);
        if (first != 0xef && h.substr(4, 4) != std::string(4, '\0') && h.substr(0, 4) != "\xee\xee\xee\xee" &&
            h.substr(0, 4) != "\xdd\xdd\xdd\xdd" && h.substr(0, 4) != "GET " && h.substr(0, 4) != "POST" &&
            h.substr(0, 4) != "HEAD" && h.substr(0, 4) != "PVrG")
            return h;
    }
}

std::vector<std::string> unframe(Transport& t, std::string_view stream)
{
    std::vector<std::string> out;
    t.feed(stream);
    while (auto next = t.next().value())
        out.push_back(*next);
    return out;
}

void expect_payloads(const json& got, const std::vector<std::string>& sent, bool padded)
{
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::string g = unhex(got[i]);
        if (padded) {
            EXPECT_EQ(g.substr(0, sent[i].size()), sent[i]);
            EXPECT_LE(g.size() - sent[i].size(), 15U);
        } else {
            EXPECT_EQ(g, sent[i]);
        }
    }
}

TEST(MtTransport, FramesAgreeWithBothReferencesBothWays)
{
    QV_NEED_REFERENCES();
    const std::vector<std::string> payloads{fixed("p0", 8), fixed("p1", 600), fixed("p2", 1028)};
    const std::vector<std::string> replies{fixed("r0", 12), fixed("r1", 512), fixed("r2", 2000)};
    json input;
    for (const std::string& p : payloads)
        input["transport"]["payloads"].push_back(hex(p));
    input["transport"]["header"] = hex(fixed_header());
    const json js = run_vectors("js", input);
    const json py = run_vectors("py", input);
    ASSERT_TRUE(js.contains("transport") && py.contains("transport"));

    struct Plain
    {
        const char* name;
        Framing framing;
    };

    const Plain plain[] = {{"abridged", Framing::abridged},
                           {"intermediate", Framing::intermediate},
                           {"padded_intermediate", Framing::padded_intermediate},
                           {"full", Framing::full}};
    json decode;
    for (const Plain& f : plain) {
        SCOPED_TRACE(f.name);
        // Framing by us equals framing by the references (padding is random, so not for padded).
        Transport client = Transport::client(f.framing, false, 0).value();
        const std::string preamble = client.take_preamble();
        std::string stream = preamble;
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            const std::string framed = client.frame(payloads[i]).value();
            stream += framed;
            for (const json* ref : {&js, &py}) {
                if (f.framing != Framing::padded_intermediate && (*ref)["transport"].contains(f.name)) {
                    EXPECT_EQ((*ref)["transport"][f.name][i], hex(framed));
                }
            }
        }
        // Our server end answers; the reference client reads the answers.
        TransportDetector detector;
        Transport server = std::move(*detector.feed(stream).value());
        EXPECT_EQ(server.framing(), f.framing);
        std::string back;
        for (const std::string& r : replies)
            back += server.frame(r).value();
        decode[f.name] = {{"framing", f.name}, {"stream", hex(back)}};
    }
    for (const char* name : {"abridged", "intermediate", "padded_intermediate"}) {
        SCOPED_TRACE(std::string("obfuscated ") + name);
        const std::string key = std::string("obfuscated_") + name;
        const bool padded = std::string_view(name) == "padded_intermediate";
        // The references' obfuscated streams are unframed by our server end ...
        std::vector<const json*> streams{&py};
        if (js["transport"].contains(key))
            streams.push_back(&js);
        std::string back;
        for (const json* ref : streams) {
            const std::string stream = unhex((*ref)["transport"][key]);
            TransportDetector detector;
            Transport server = std::move(*detector.feed(stream.substr(0, 64)).value());
            EXPECT_TRUE(server.obfuscated());
            json got = json::array();
            for (const std::string& p : unframe(server, stream.substr(64)))
                got.push_back(hex(p));
            expect_payloads(got, payloads, padded);
            back.clear();
            for (const std::string& r : replies)
                back += server.frame(r).value();
        }
        // ... and our answers are read by the reference's client with its own keys.
        decode[key] = {{"framing", name}, {"stream", hex(back)}, {"header", hex(fixed_header())}};
    }
    const json read = run_vectors("py", {{"decode", decode}});
    ASSERT_TRUE(read.contains("decode"));
    for (const auto& [name, spec] : decode.items()) {
        SCOPED_TRACE("read back " + name);
        expect_payloads(read["decode"][name], replies, spec["framing"] == "padded_intermediate");
    }
}

asio::awaitable<void> sleep_ms(int ms)
{
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
}

TEST(MtSession, TheReferenceClientGetsAnAnswerFromOurServerHalf)
{
    QV_NEED_REFERENCES();
    for (const std::string transport : {"full", "obfuscated"}) {
        SCOPED_TRACE(transport);
        test::MtLoopback loop;
        const RsaPublicKey& key = test::MtLoopback::server_key().public_key();
        const fs::path log =
            fs::temp_directory_path() / ("qv-mt-reference-" + std::to_string(getpid()) + ".log");
        test::ProgramRun run;
        std::atomic<bool> finished{false};
        loop.run([&]() -> asio::awaitable<void> {
            // The reference client runs as its own process while our server serves it on this loop.
            std::thread client([&] {
                run =
                    test::run_program({"node",
                                       (test::source_dir() / "tests/interop/mt_reference_client.js").string(),
                                       test::interop_modules().string(),
                                       "127.0.0.1",
                                       std::to_string(loop.port()),
                                       hex(key.n),
                                       hex(key.e),
                                       std::to_string(key.fingerprint),
                                       transport},
                                      log,
                                      std::chrono::seconds(60));
                finished = true;
            });
            while (!finished)
                co_await sleep_ms(20);
            client.join();
        });
        std::error_code ec;
        fs::remove(log, ec);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        const json answer = json::parse(run.output.substr(run.output.rfind('{')), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << run.output;
        EXPECT_EQ(answer["class"], "NearestDc");
        EXPECT_EQ(answer["this_dc"], 2);
        EXPECT_EQ(answer["country"], "IT");
        EXPECT_LE(std::abs(answer["time_offset"].get<int>()), 1);
        ASSERT_EQ(loop.requests().size(), 1U);
        const ServerRequest& request = loop.requests()[0];
        EXPECT_TRUE(request.query.is("help.getNearestDc"));
        EXPECT_EQ(request.layer, tl::layer().layer());
        ASSERT_TRUE(request.init_connection.has_value());
        EXPECT_EQ(request.init_connection->get_str("device_model"), "reference client");
        EXPECT_EQ(std::to_string(request.auth_key_id), answer["auth_key_id"].get<std::string>());
        // One key per exchange: the reference client tries again only after deriving a short key.
        const int retried = answer.value("retried_exchanges", -1);
        ASSERT_GE(retried, 0);
        EXPECT_EQ(loop.keys().size(), 1U + static_cast<std::size_t>(retried));
    }
}

} // namespace
} // namespace qv::mtproto::net
