// Every framing, plain and obfuscated, both ways through a client end and the server's detector; broken and
// hostile streams.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtproto/net/crypto.h"
#include "mtproto/net/message_crypto.h"
#include "mtproto/net/transport.h"

namespace qv::mtproto::net {
namespace {

constexpr Framing kFramings[] = {
    Framing::abridged, Framing::intermediate, Framing::padded_intermediate, Framing::full};

/// Feeds bytes in slices of `step` and collects the payloads that come out.
std::vector<std::string> drain(Transport& t, const std::string& bytes, std::size_t step)
{
    // The inner loop runs until next() has no packet ready, because one slice may complete several
    // packets or none. An error also ends only the inner loop; it is recorded with EXPECT, as
    // ASSERT cannot be used in a function that returns a value.
    std::vector<std::string> out;
    for (std::size_t off = 0; off < bytes.size(); off += step) {
        t.feed(std::string_view(bytes).substr(off, step));
        for (;;) {
            auto next = t.next();
            EXPECT_TRUE(next.ok()) << next.error().message;
            if (!next.ok() || !next.value())
                break;
            out.push_back(std::move(*next.value()));
        }
    }
    return out;
}

/// The server end for a stream, fed through the detector in slices of `step`.
Transport detect(const std::string& stream, std::size_t step, std::vector<std::string>& payloads)
{
    TransportDetector detector;
    // Slices are fed until the detector answers. An empty value means that it needs more bytes, so
    // the loop goes on.
    for (std::size_t off = 0; off < stream.size(); off += step) {
        auto found = detector.feed(std::string_view(stream).substr(off, step));
        EXPECT_TRUE(found.ok()) << found.error().message;
        if (found.ok() && found.value()) {
            Transport t = std::move(*found.value());
            // The last slice may reach past the end of the stream, and substr throws when its
            // start is beyond the size; min turns that case into an empty rest.
            payloads = drain(t, stream.substr(std::min(off + step, stream.size())), step);
            // What the detector already held is inside t: collect it too.
            std::vector<std::string> early = drain(t, "", 1);
            payloads.insert(payloads.begin(), early.begin(), early.end());
            return t;
        }
    }
    // Reached when the stream ends without a decision. The failure is recorded here, and the
    // transport returned below only satisfies the return type.
    ADD_FAILURE() << "the detector never decided";
    return Transport::client(Framing::full, false, 0).value();
}

// With padding the receiver gets the payload plus up to 15 trailing bytes, so only the prefix and
// the surplus are checked. For 508 bytes sent, 520 received pass and 524 fail. ASSERT leaves this
// helper only, not the test that called it.
void expect_payloads(const std::vector<std::string>& got, const std::vector<std::string>& sent, bool padded)
{
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (padded) {
            // Must come before the subtraction below, which is unsigned and would wrap to a huge
            // number if less came back than was sent.
            ASSERT_GE(got[i].size(), sent[i].size());
            EXPECT_LE(got[i].size() - sent[i].size(), 15U);
            EXPECT_EQ(got[i].substr(0, sent[i].size()), sent[i]);
        } else {
            EXPECT_EQ(got[i], sent[i]);
        }
    }
}

TEST(MtTransport, EveryFramingBothWaysPlainAndObfuscated)
{
    // 508 and 512 bytes sit on either side of the abridged one-byte length.
    const std::vector<std::string> payloads{
        random_bytes(4), random_bytes(508), random_bytes(512), random_bytes(1 << 20)};
    for (const Framing framing : kFramings) {
        for (const bool obfuscated : {false, true}) {
            // Transport::client refuses this pair, so value() further down would have nothing to
            // return.
            if (framing == Framing::full && obfuscated)
                continue;
            // Step 1 splits every length field, 7 drifts across the four-byte boundaries, and
            // 65536 delivers many small packets at once.
            for (const std::size_t step : {1UL, 7UL, 1UL << 16}) {
                SCOPED_TRACE(std::string(framing_name(framing)) + (obfuscated ? " obfuscated" : "") +
                             " step " + std::to_string(step));
                Transport client = Transport::client(framing, obfuscated, -3).value();
                std::string stream = client.take_preamble();
                // The preamble is handed out once; a second copy in the stream would be read as
                // packet data.
                EXPECT_TRUE(client.take_preamble().empty());
                // One-byte steps over a megabyte cost too long; they run on the small payloads only.
                const std::size_t count = step == 1 ? 3 : payloads.size();
                const std::vector<std::string> sent(payloads.begin(), payloads.begin() + count);
                for (const std::string& p : sent)
                    stream += client.frame(p).value();
                std::vector<std::string> received;
                Transport server = detect(stream, step, received);
                EXPECT_EQ(server.framing(), framing);
                EXPECT_EQ(server.obfuscated(), obfuscated);
                EXPECT_EQ(server.dc_id(), obfuscated ? -3 : 0);
                expect_payloads(received, sent, framing == Framing::padded_intermediate);

                // Framed in place and copied by turns: both keep the one stream (cipher, sequence, CRC).
                std::string back;
                for (std::size_t i = 0; i < sent.size(); ++i) {
                    if (i % 2 == 0) {
                        // A copy, because frame_around works on the caller's string in place and
                        // sent is still needed for the comparison.
                        std::string payload = sent[i];
                        const Transport::Frame frame = server.frame_around(payload).value();
                        // The payload is joined after the call, so that the stream gets the bytes
                        // as frame_around left them.
                        back += frame.head + payload + frame.tail;
                    } else {
                        back += server.frame(sent[i]).value();
                    }
                }
                expect_payloads(drain(client, back, step), sent, framing == Framing::padded_intermediate);
                // Bytes left here would mean that a packet was cut short or its length misread.
                EXPECT_EQ(client.buffered(), 0U);
            }
        }
    }
}

TEST(MtTransport, ObfuscationHeadersAreRandomAndUnmistakable)
{
    EXPECT_FALSE(Transport::client(Framing::full, true, 2).ok());
    std::string previous;
    for (int i = 0; i < 200; ++i) {
        Transport t = Transport::client(Framing::padded_intermediate, true, 2).value();
        const std::string h = t.take_preamble();
        ASSERT_EQ(h.size(), 64U);
        // This first byte announces the abridged framing. The cast matters where char is signed,
        // as 0xef would then compare as a negative number.
        EXPECT_NE(static_cast<unsigned char>(h[0]), 0xef);
        // In a plain full stream bytes 4 to 7 are the sequence number, which is 0 for the first
        // packet, so a header with zeros there could be taken for one.
        EXPECT_NE(h.substr(4, 4), std::string(4, '\0'));
        // HTTP verbs and the four-byte tags of the two intermediate framings, which a detector
        // would read as something other than a random header.
        for (const char* word : {"HEAD", "POST", "GET ", "OPTI", "\xdd\xdd\xdd\xdd", "\xee\xee\xee\xee"})
            EXPECT_NE(h.substr(0, 4), word);
        EXPECT_NE(h, previous);
        previous = h;
    }
}

TEST(MtTransport, BrokenStreamsFailWithoutGrowing)
{
    // Only the first two fields, enough for the length checks. In this framing the length counts
    // itself, the sequence number and the CRC, 12 bytes on top of the payload.
    auto full_packet = [](std::uint32_t length, std::uint32_t seq) {
        std::string s;
        put_le(s, length);
        put_le(s, seq);
        return s;
    };

    struct Case
    {
        const char* name;
        Framing framing;
        std::string bytes; // after the tag
        const char* error;
    };

    Transport framer = Transport::client(Framing::full, false, 0).value();
    std::string bad_crc = framer.frame("abcd").value();
    // Bytes 0 to 3 are the length, 4 to 7 the sequence number and 8 to 11 the payload, so index 9
    // is the 'b'. The header stays right and only the CRC can object.
    bad_crc[9] = 'X';
    Transport framer2 = Transport::client(Framing::full, false, 0).value();
    // Sequence number 2 where 1 is due.
    std::string skipped = framer2.frame("abcd").value();
    (void)framer2.frame("efgh").value();
    skipped += framer2.frame("ijkl").value();
    // The abridged case claims 0xffffff words of four bytes, 67108860 bytes. The one just over
    // claims 16777217 and needs an explicit size, since its zero bytes would end the literal
    // early.
    const Case cases[] = {
        {"abridged 64 MiB", Framing::abridged, "\x7f\xff\xff\xff", "above the limit"},
        {"intermediate 2 GiB", Framing::intermediate, "\xff\xff\xff\x7f", "above the limit"},
        {"intermediate just over",
         Framing::intermediate,
         std::string("\x01\x00\x00\x01", 4),
         "above the limit"},
        {"full 17 MiB", Framing::full, full_packet((17 << 20) + 12, 0), "above the limit"},
        {"full length below 12", Framing::full, full_packet(8, 0), "length"},
        {"full odd length", Framing::full, full_packet(21, 0), "length"},
        {"full bad CRC", Framing::full, bad_crc, "CRC"},
        {"full out of sequence", Framing::full, skipped, "sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transport client = Transport::client(c.framing, false, 0).value();
        std::string stream = client.take_preamble() + c.bytes;
        if (c.framing == Framing::full) // the detector needs the first 8 bytes only
            stream += std::string(64, '\0');
        TransportDetector detector;
        auto found = detector.feed(stream);
        ASSERT_TRUE(found.ok() && found.value());
        // A reference into found, which therefore has to stay in scope for the checks below.
        Transport& server = *found.value();
        auto next = server.next();
        if (next.ok() && next.value()) // a good packet before the broken one
            next = server.next();
        ASSERT_FALSE(next.ok());
        EXPECT_NE(next.error().message.find(c.error), std::string::npos) << next.error().message;
        EXPECT_LT(server.buffered(), 256U); // nothing was reserved for the claimed length
        EXPECT_FALSE(server.next().ok());   // and the stream stays broken
    }
    // An exactly 16 MiB packet is still allowed.
    Transport big = Transport::client(Framing::intermediate, false, 0).value();
    EXPECT_TRUE(big.frame(std::string(kMaxPacket, 'x')).ok());
    // Four more bytes rather than one keep the payload a multiple of four, so that its size is the
    // only ground for refusal.
    EXPECT_FALSE(big.frame(std::string(kMaxPacket + 4, 'x')).ok());
    // Abridged lengths count four-byte words, so three bytes cannot be expressed.
    EXPECT_FALSE(Transport::client(Framing::abridged, false, 0).value().frame("abc").ok());
}

TEST(MtTransport, TheDetectorRefusesOtherProtocols)
{
    struct Case
    {
        const char* name;
        std::string head;
        bool refused;
    };

    std::string bad_tag = Transport::client(Framing::abridged, true, 1).value().take_preamble();
    bad_tag[57] = static_cast<char>(bad_tag[57] ^ 1); // the encrypted tag no longer decrypts to one
    // The refused heads all have at least 64 bytes, so the detector cannot merely be waiting for
    // more. The accepted ones are as short as 2 and 8 bytes and must be decided at once.
    const Case cases[] = {
        {"HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + std::string(40, ' '), true},
        {"HTTP POST", "POST /api HTTP/1.1\r\n" + std::string(60, ' '), true},
        {"TLS", std::string("\x16\x03\x01\x02\x00", 5) + std::string(70, '\x01'), true},
        {"bad obfuscation tag", bad_tag, true},
        {"abridged", "\xef\x01", false},
        {"full", std::string("\x10\x00\x00\x00\x00\x00\x00\x00", 8), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportDetector detector;
        auto found = detector.feed(c.head);
        EXPECT_EQ(!found.ok(), c.refused);
        if (!c.refused) {
            EXPECT_TRUE(found.value().has_value());
        }
    }
    // Undecided until enough bytes arrive: 1 byte, 4 bytes, 8 bytes, then 64.
    TransportDetector waiting;
    const std::string obf = Transport::client(Framing::intermediate, true, 1).value().take_preamble();
    for (std::size_t i = 0; i + 1 < obf.size(); ++i)
        ASSERT_FALSE(waiting.feed(obf.substr(i, 1)).value().has_value()) << i;
    // The 64th byte completes the header; the 63 before it gave neither a decision nor an error.
    auto found = waiting.feed(obf.substr(63));
    ASSERT_TRUE(found.ok() && found.value());
    EXPECT_EQ(found.value()->framing(), Framing::intermediate);
}

} // namespace
} // namespace qv::mtproto::net
