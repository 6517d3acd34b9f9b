// The TL wire rules, on hand-made byte strings over the real layer schema.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"
#include "mtproto/tl/translate.h"
#include "support/test_data.h"

namespace qv::mtproto::tl {
namespace {

/// Little-endian byte strings written the way the rules say, independently of the codec.
struct Wire
{
    // Everything appended so far. Each method returns the object itself, so a chain can start from
    // a temporary and end in .b, which is copied out before the temporary goes.
    std::string b;

    // Lowest byte first: 0x1cb5c415 becomes 15 c4 b5 1c. Also used for signed ints, flag words and
    // counts, which have the same four bytes.
    Wire& u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return *this;
    }

    Wire& i64(std::int64_t v)
    {
        // Shifting the unsigned form keeps the result plain for negative numbers; -1 gives eight
        // 0xff bytes.
        const auto u = static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
        return *this;
    }

    // The number comes from the schema, so these strings test the layout around an id and not the
    // id itself. The name must exist in the layer, as the lookup result is dereferenced at once.
    Wire& id(std::string_view combinator) { return u32(layer().find(combinator)->id); }

    // Adds no length and no padding, so the caller keeps the four-byte alignment. It serves for
    // parts already encoded and for int128 and int256, which have no length on the wire.
    Wire& raw(std::string_view s)
    {
        b += s;
        return *this;
    }

    // Up to 253 bytes take a one-byte length; longer ones take 0xfe and three length bytes, low
    // byte first, so 254 is written fe fe 00 00.
    Wire& str(std::string_view s)
    {
        std::size_t head = 1;
        if (s.size() < 254) {
            b.push_back(static_cast<char>(s.size()));
        } else {
            head = 4;
            b.push_back('\xfe');
            b.push_back(static_cast<char>(s.size() & 0xff));
            b.push_back(static_cast<char>((s.size() >> 8) & 0xff));
            b.push_back(static_cast<char>((s.size() >> 16) & 0xff));
        }
        b += s;
        // Header and data together are padded to a multiple of four. Length 253 gives 1 + 253 =
        // 254, remainder 2, so 2 zeros; 255 gives 4 + 255 = 259, remainder 3, so 1. The outer
        // remainder turns a padding of 4 into 0.
        b.append((4 - (head + s.size()) % 4) % 4, '\0');
        return *this;
    }
};

// Spelled out rather than asked of the schema, so that the first test can hold the schema against
// them and the byte strings do not depend on it.
constexpr std::uint32_t kVector = 0x1cb5c415;
constexpr std::uint32_t kBoolTrue = 0x997275b5;
constexpr std::uint32_t kBoolFalse = 0xbc799737;
constexpr std::uint32_t kGzipPacked = 0x3072cfa1;

// The bytes live in a shared, constant string, because a parsed value may point into them and hold
// on to the buffer instead of copying.
Buffer buffer(std::string bytes)
{
    return std::make_shared<const std::string>(std::move(bytes));
}

// The only handle to the buffer made here is the temporary, so a returned value that views the
// bytes has to own a share of it.
Result<Value> parse_as(std::string_view type, const std::string& bytes)
{
    return parse(layer(), type, buffer(bytes));
}

// Writes as the named type rather than as whatever the value is, which lets lists be written too,
// for example as Vector<long>. A failure is recorded and the test goes on with the string as it
// stands.
std::string write_as(std::string_view type, const Value& v)
{
    std::string out;
    const auto done = write(out, v, *layer().type(type).value());
    EXPECT_TRUE(done.ok()) << done.error().message;
    return out;
}

/// `data` gzip'd as tightly as zlib can, so that small inputs claim much.
std::string packed_tight(const std::string& data)
{
    return gzip(data, 9).value();
}

TEST(TlCodec, SchemaIsLayer198WithEveryCombinatorById)
{
    const Schema& s = layer();
    EXPECT_EQ(s.layer(), 198);
    EXPECT_EQ(s.vector_id(), kVector);
    EXPECT_EQ(s.bool_true_id(), kBoolTrue);
    EXPECT_EQ(s.bool_false_id(), kBoolFalse);
    EXPECT_EQ(s.gzip_packed_id(), kGzipPacked);
    // Comparing addresses, not just contents, shows that no two combinators share an id or a name:
    // for a duplicate, find could return only one of them and the other would fail here.
    for (const Combinator& c : s.combinators()) {
        ASSERT_EQ(s.find(c.id), &c) << c.name;
        ASSERT_EQ(s.find(c.name), &c);
        // A result type may be unresolved only where it is generic, that is, where it depends on
        // the call's argument.
        ASSERT_TRUE(c.generic_result || c.result != nullptr) << c.name;
    }
    EXPECT_TRUE(s.find("upload.getFile")->is_function);
    EXPECT_FALSE(s.find("upload.file")->is_function);
    ASSERT_NE(s.find_type("messages.Messages"), nullptr);
    EXPECT_GE(s.find_type("messages.Messages")->constructors.size(), 4u);
}

TEST(TlCodec, DerivedIdsReproduceEveryIdTheApiSchemaWrites)
{
    // The rule that gives ids to lines written without one, checked against every line that has one.
    const std::string text = test::read_text_file(test::test_data_path("../../src/mtproto/tl/schema/api.tl"));
    // An unreadable or empty file would leave the loop nothing to check.
    ASSERT_FALSE(text.empty());
    std::size_t checked = 0;
    std::size_t pos = 0;
    // Goes through the text line by line. When the last line has no newline, end is set to the
    // size and pos moves one past it, which ends the loop.
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const auto hash = line.find('#');
        // Skips blank lines, comments, section marks and lines without an id. The vector line is
        // left out as well, so the rule is not claimed for it.
        if (line.empty() || line.starts_with("//") || line.starts_with("---") || hash == std::string::npos ||
            line.starts_with("vector#"))
            continue;
        // Relies on the semicolon being the last character of the line, with no space or carriage
        // return after it.
        line.pop_back(); // ';'
        const auto space = line.find(' ');
        const std::string hex =
            line.substr(hash + 1, space == std::string::npos ? std::string::npos : space - hash - 1);
        // The line still contains its #id, while the call at the end of this test passes a
        // definition without one. derived_id has to give the id of the text in both forms.
        ASSERT_EQ(derived_id(line), std::stoul(hex, nullptr, 16)) << line;
        ++checked;
    }
    // A floor on the count, so that a change in the file's format that makes the loop skip nearly
    // everything cannot pass unnoticed.
    EXPECT_GT(checked, 2000u);
    // The id-less definitions of the service schema got their ids by that rule.
    const Combinator* block = layer().find("tlsBlockString");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->id, derived_id("tlsBlockString data:string = TlsBlock"));
}

// One wire form and the value it stands for. The bytes must parse to the value, and the value must
// write back to exactly these bytes.
struct RuleCase
{
    const char* what;
    const char* type;
    std::string bytes;
    Value value;
};

// Fields are set by name, so their order here is free; the writer puts them in schema order. A
// field that is not listed stays absent, which is how the cases leave optional fields out. A name
// or a kind of value the constructor does not take throws AccessError.
Value make(std::string_view name, std::initializer_list<std::pair<std::string_view, Value>> fields)
{
    Object o = layer().make(name);
    for (const auto& [field, v] : fields)
        o.set(field, v);
    return Value(std::move(o));
}

// Consecutive bytes, so that a reversed, shifted or swapped read shows: seed 1 gives 1 to 16, seed
// 50 gives 50 to 65.
Int128 nonce(std::uint8_t seed)
{
    Int128 n;
    for (std::size_t i = 0; i < n.bytes.size(); ++i)
        n.bytes[i] = static_cast<std::uint8_t>(seed + i);
    return n;
}

Int256 nonce256(std::uint8_t seed)
{
    Int256 n;
    // Seed 9 starts at 27 and runs to 58. The cast keeps the low eight bits should a larger seed
    // overflow a byte.
    for (std::size_t i = 0; i < n.bytes.size(); ++i)
        n.bytes[i] = static_cast<std::uint8_t>(seed * 3 + i);
    return n;
}

std::vector<RuleCase> rule_cases()
{
    // These lengths lie around the switch from the one-byte to the four-byte length form, which
    // happens at 254.
    const std::string s253(253, 'a');
    const std::string s254(254, 'b');
    const std::string s255(255, 'c');
    const Value jpeg = make("storage.fileJpeg", {});
    const Value peer = make("peerUser", {{"user_id", std::int64_t{77}}});
    // Builds the value, and file_bytes below builds the bytes of the same object. The two must be
    // changed together, as each case compares one with the other.
    const auto file_with = [&](const std::string& data) {
        return make("upload.file", {{"type", jpeg}, {"mtime", 5}, {"bytes", data}});
    };
    const auto file_bytes = [&](const std::string& data) {
        return Wire().id("upload.file").id("storage.fileJpeg").u32(5).str(data).b;
    };
    const auto document = [](std::int64_t id) {
        // The file reference is given an explicit size of two bytes, and document_bytes below
        // encodes the same object for id 9.
        return make(
            "inputDocument",
            {{"id", id}, {"access_hash", std::int64_t{-2}}, {"file_reference", std::string("\x01\x02", 2)}});
    };
    const Value uploaded_file =
        make("inputFile", {{"id", std::int64_t{1}}, {"parts", 2}, {"name", "a.jpg"}, {"md5_checksum", ""}});
    const std::string uploaded_file_bytes = Wire().id("inputFile").i64(1).u32(2).str("a.jpg").str("").b;
    const std::string document_bytes =
        Wire().id("inputDocument").i64(9).i64(-2).str(std::string("\x01\x02", 2)).b;

    // Flag words appear in the bytes but not in the values. In the case with 0b111 the spoiler,
    // stickers and ttl_seconds fields each set one bit, yet only the last two add bytes. A bare
    // vector differs from a boxed one in that neither it nor its elements carry an id: the salts
    // are a count of 1 followed directly by 1, 2 and 99. An ill-formed string must compare equal
    // byte for byte, so nothing may repair it on the way.
    return {
        {"long fields, little-endian",
         "InputPeer",
         Wire().id("inputPeerUser").i64(0x0102030405060708).i64(-1).b,
         make("inputPeerUser",
              {{"user_id", std::int64_t{0x0102030405060708}}, {"access_hash", std::int64_t{-1}}})},
        {"flags off: no optional field, no true bit",
         "InputMedia",
         Wire().id("inputMediaUploadedPhoto").u32(0).raw(uploaded_file_bytes).b,
         make("inputMediaUploadedPhoto", {{"file", uploaded_file}})},
        {"flags on: a true bit takes no bytes, a vector and an int follow",
         "InputMedia",
         Wire()
             .id("inputMediaUploadedPhoto")
             .u32(0b111)
             .raw(uploaded_file_bytes)
             .u32(kVector)
             .u32(1)
             .raw(document_bytes)
             .u32(30)
             .b,
         make("inputMediaUploadedPhoto",
              {{"spoiler", true},
               {"file", uploaded_file},
               {"stickers", List{document(9)}},
               {"ttl_seconds", 30}})},
        {"flags2: its own bits and fields",
         "Message",
         Wire()
             .id("message")
             .u32(0)
             .u32(0b11)
             .u32(42)
             .id("peerUser")
             .i64(77)
             .i64(5000)
             .u32(1700000000)
             .str("hi")
             .b,
         make("message",
              {{"offline", true},
               {"id", 42},
               {"peer_id", peer},
               {"via_business_bot_id", std::int64_t{5000}},
               {"date", 1700000000},
               {"message", "hi"}})},
        {"bytes of 253: one length byte, 2 padding", "upload.File", file_bytes(s253), file_with(s253)},
        {"bytes of 254: 0xfe and 3 length bytes, 2 padding",
         "upload.File",
         file_bytes(s254),
         file_with(s254)},
        {"bytes of 255: 0xfe form, 1 padding", "upload.File", file_bytes(s255), file_with(s255)},
        {"empty bytes: 3 padding", "upload.File", file_bytes(""), file_with("")},
        {"ill-formed UTF-8 in a string is kept as bytes",
         "InputFile",
         Wire().id("inputFile").i64(1).u32(2).str("\xff\xfe\xc3").str("").b,
         make("inputFile",
              {{"id", std::int64_t{1}}, {"parts", 2}, {"name", "\xff\xfe\xc3"}, {"md5_checksum", ""}})},
        {"Bool true and false",
         "Vector<Bool>",
         Wire().u32(kVector).u32(2).u32(kBoolTrue).u32(kBoolFalse).b,
         List{Value(true), Value(false)}},
        {"boxed vector of longs",
         "Vector<long>",
         Wire().u32(kVector).u32(2).i64(1).i64(-3).b,
         List{std::int64_t{1}, std::int64_t{-3}}},
        {"nested boxed vectors",
         "Vector<Vector<int>>",
         Wire().u32(kVector).u32(2).u32(kVector).u32(1).u32(7).u32(kVector).u32(0).b,
         List{List{std::int32_t{7}}, List{}}},
        {"bare vector of bare constructors",
         "FutureSalts",
         Wire().id("future_salts").i64(11).u32(100).u32(1).u32(1).u32(2).i64(99).b,
         make("future_salts",
              {{"req_msg_id", std::int64_t{11}},
               {"now", 100},
               {"salts",
                List{make("future_salt",
                          {{"valid_since", 1}, {"valid_until", 2}, {"salt", std::int64_t{99}}})}}})},
        {"int128 and int256",
         "P_Q_inner_data",
         Wire()
             .id("p_q_inner_data")
             .str("pq")
             .str("p")
             .str("q")
             .raw(std::string(reinterpret_cast<const char*>(nonce(1).bytes.data()), 16))
             .raw(std::string(reinterpret_cast<const char*>(nonce(50).bytes.data()), 16))
             .raw(std::string(reinterpret_cast<const char*>(nonce256(9).bytes.data()), 32))
             .b,
         make("p_q_inner_data",
              {{"pq", "pq"},
               {"p", "p"},
               {"q", "q"},
               {"nonce", nonce(1)},
               {"server_nonce", nonce(50)},
               {"new_nonce", nonce256(9)}})},
        {"!X: a call wrapped in a call",
         "Object",
         Wire().id("invokeWithLayer").u32(198).id("help.getConfig").b,
         make("invokeWithLayer", {{"layer", 198}, {"query", make("help.getConfig", {})}})},
    };
}

TEST(TlCodec, RulesReadAndWriteTheBytesAsWritten)
{
    for (const RuleCase& c : rule_cases()) {
        SCOPED_TRACE(c.what);
        const auto parsed = parse_as(c.type, c.bytes);
        // Must stop this test on failure, since the lines below take the parsed value.
        ASSERT_TRUE(parsed.ok()) << parsed.error().message;
        EXPECT_TRUE(parsed.value() == c.value);
        EXPECT_EQ(write_as(c.type, parsed.value()), c.bytes);
        // A value built by hand has no flag word from a reader, so the writer has to work it out
        // from the fields present: offline and via_business_bot_id alone must give 0b11 in the
        // second word of the message.
        EXPECT_EQ(write_as(c.type, c.value), c.bytes);
    }
}

TEST(TlCodec, TypedAccessorsReadWhatTheWireSaid)
{
    // Bit 24 of the first flag word is pinned, and the second word is empty. After them come id
    // 42, the peer, the date 9 and the text.
    const std::string bytes =
        Wire().id("message").u32(1u << 24).u32(0).u32(42).id("peerChannel").i64(-100).u32(9).str("text").b;
    const auto v = parse_as("Message", bytes);
    ASSERT_TRUE(v.ok()) << v.error().message;
    // A reference into v, which must outlive every check below.
    const Object& m = v.value().as_object();
    EXPECT_TRUE(m.is("message"));
    EXPECT_TRUE(m.get_bool("pinned"));
    // A true flag that was not sent reads as false without throwing, unlike an absent object
    // field, for which get_object throws further down.
    EXPECT_FALSE(m.get_bool("out"));
    EXPECT_FALSE(m.has("media"));
    EXPECT_EQ(m.get_int("id"), 42);
    EXPECT_EQ(m.get_object("peer_id").get_long("channel_id"), -100);
    EXPECT_EQ(m.get_str("message"), "text");
    EXPECT_THROW((void)m.get_int("no_such_field"), AccessError);
    EXPECT_THROW((void)m.get_object("media"), AccessError);
    // A value of the wrong kind is refused when it is set, before anything is written.
    EXPECT_THROW(layer().make("upload.getFile").set("limit", "a string"), AccessError);
    EXPECT_THROW((void)layer().make("no.suchThing"), AccessError);
}

TEST(TlCodec, FlagBitsNoFieldNamesSurviveARoundTrip)
{
    // Bit 31 of inputMediaUploadedPhoto's flags names nothing: kept as read.
    const std::string bytes = Wire()
                                  .id("inputMediaUploadedPhoto")
                                  .u32(0x80000000u)
                                  .id("inputFile")
                                  .i64(1)
                                  .u32(2)
                                  .str("a")
                                  .str("")
                                  .b;
    const auto v = parse_as("InputMedia", bytes);
    ASSERT_TRUE(v.ok()) << v.error().message;
    // No named field is set, so the word 0x80000000 can come back only if the object keeps the
    // bits it read and does not rebuild the word from its fields alone.
    EXPECT_EQ(write_as("InputMedia", v.value()), bytes);
}

TEST(TlCodec, LargeBytesAreViewsIntoTheBuffer)
{
    // The second size is the longest a length field can express, so both the ordinary and the
    // limiting case are read and written.
    for (const std::size_t size : {std::size_t{1} << 20, kMaxBytesLength}) {
        std::string data(size, '\0');
        // A mark every 4096 bytes makes a view that starts at the wrong place or is cut short
        // compare unequal. The marks repeat after 256 steps, when the byte wraps.
        for (std::size_t i = 0; i < size; i += 4096)
            data[i] = static_cast<char>(i / 4096);
        Buffer wire = buffer(Wire().id("upload.file").id("storage.filePartial").u32(1).str(data).b);
        auto v = parse(layer(), "upload.File", wire);
        ASSERT_TRUE(v.ok()) << v.error().message;
        const Bytes& got = v.value().as_object().get_bytes("bytes");
        EXPECT_TRUE(got.is_view());
        // Start and end both lie inside the wire buffer, which a copy on the heap could not
        // satisfy.
        EXPECT_GE(got.str().data(), wire->data());
        EXPECT_LE(got.str().data() + got.size(), wire->data() + wire->size());
        wire.reset(); // the value keeps the buffer alive
        EXPECT_EQ(got.str(), data);
        std::string out;
        ASSERT_TRUE(write(out, v.value().as_object()).ok());
        // Two ids, the mtime and the four-byte length form make 16 bytes, then come the data and
        // its padding. One MiB needs no padding and gives 1048592.
        EXPECT_EQ(out.size(), 4 + 4 + 4 + 4 + size + (4 - size % 4) % 4);
    }
    // One byte past what a length can say is refused when written.
    Object file = layer().make("upload.file");
    file.set("type", make("storage.filePartial", {}))
        .set("mtime", 1)
        .set("bytes", std::string(kMaxBytesLength + 1, 'x'));
    // The failure must surface here as an error result; set accepted the oversized string.
    const auto too_big = serialize(file);
    ASSERT_FALSE(too_big.ok());
    EXPECT_NE(too_big.error().message.find("do not fit"), std::string::npos);
}

TEST(TlCodec, GzipPackedIsUnpackedWhereverABoxedValueIsExpected)
{
    const std::string plain =
        Wire().id("upload.file").id("storage.fileJpeg").u32(5).str(std::string(3000, 'z')).b;
    const auto expected = parse_as("upload.File", plain);
    ASSERT_TRUE(expected.ok());
    const std::string packed = Wire().u32(kGzipPacked).str(packed_tight(plain)).b;
    // Makes sure the packed form really is the smaller one, so that the parse below has actual
    // unpacking to do.
    ASSERT_LT(packed.size(), plain.size());
    const auto got = parse_as("upload.File", packed);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(got.value() == expected.value());
    // Written back unpacked.
    EXPECT_EQ(write_as("upload.File", got.value()), plain);

    // A boxed vector, and a packed field inside a plain object.
    const std::string longs = Wire().u32(kVector).u32(1).i64(5).b;
    const auto vector = parse_as("Vector<long>", Wire().u32(kGzipPacked).str(packed_tight(longs)).b);
    ASSERT_TRUE(vector.ok()) << vector.error().message;
    EXPECT_EQ(vector.value().as_list().at(0).as_long(), 5);
    const std::string inner = Wire().id("peerUser").i64(3).b;
    // The message id stays plain and only the result field is packed, so the parser must notice
    // the packing in the middle of an object and then carry on in the outer bytes.
    const auto peer_in_gzip =
        parse_as("Object", Wire().id("rpc_result").i64(8).u32(kGzipPacked).str(packed_tight(inner)).b);
    ASSERT_TRUE(peer_in_gzip.ok()) << peer_in_gzip.error().message;
    EXPECT_EQ(peer_in_gzip.value().as_object().get_object("result").get_long("user_id"), 3);
}

TEST(TlCodec, GzipBombsAndBrokenGzipAreRefused)
{
    // 17 MiB of zeros packs into some kilobytes: the 16 MiB limit stops it while unpacking.
    const std::string zeros(17u << 20, '\0');
    const std::string bomb = Wire().u32(kGzipPacked).str(packed_tight(zeros)).b;
    // The input itself is small, so its size cannot be the reason for the refusal; only the
    // unpacked size can.
    ASSERT_LT(bomb.size(), 64u * 1024);
    const auto refused = parse_as("upload.File", bomb);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("unpacks to more than 16777216 bytes"), std::string::npos);

    // The limit holds for all levels together: two packed levels of 9 MiB each exceed it.
    const std::string nine =
        Wire().id("upload.file").id("storage.fileJpeg").u32(1).str(std::string(9u << 20, 'a')).b;
    const std::string level1 = Wire().u32(kGzipPacked).str(packed_tight(nine)).b;
    const std::string level2 = Wire().u32(kGzipPacked).str(packed_tight(level1 + std::string(9u << 20, '\0'))).b;
    // A single level of 9 MiB is accepted, which shows that the size of one level is not what the
    // next line trips over. Level2 unpacks to level1 plus 9 MiB of zeros, and level1 to 9 MiB
    // more, over 18 MiB against a limit of 16.
    EXPECT_TRUE(parse_as("upload.File", level1).ok());
    EXPECT_FALSE(parse_as("upload.File", level2).ok());

    const auto garbage = parse_as("upload.File", Wire().u32(kGzipPacked).str("not gzip at all").b);
    ASSERT_FALSE(garbage.ok());
    EXPECT_NE(garbage.error().message.find("not valid gzip"), std::string::npos);
    // The first half of a proper stream: it starts as gzip should but never reaches its end, which
    // must count as an error and not as short data.
    const std::string cut = packed_tight(std::string(100000, 'q'));
    EXPECT_FALSE(parse_as("upload.File", Wire().u32(kGzipPacked).str(cut.substr(0, cut.size() / 2)).b).ok());
}

// Bytes that must not parse as the given type, with the text that tells which check refused them.
// Matching the text keeps a case from passing because of some other error.
struct BadCase
{
    const char* what;
    const char* type;
    std::string bytes;
    const char* message; // a part of the error text
};

std::vector<BadCase> bad_cases()
{
    // The 12 bytes of an upload.file that come before its bytes field, so each case that uses it
    // can append a faulty length directly.
    const std::string file_head = Wire().id("upload.file").id("storage.fileJpeg").u32(5).b;
    // Counts and lengths are measured against the bytes left before anything is read: 0x7fffffff
    // longs are refused with 8 bytes remaining. The offsets in the messages count from the start
    // of the input; the truncated long lies at 12, after a 4-byte id and one 8-byte long. The
    // literal "\x0a" is kept apart from "abc" because a hex escape would otherwise take those
    // letters as further digits.
    return {
        {"unknown constructor",
         "messages.Messages",
         Wire().u32(0xdeadbeef).b,
         "unknown constructor 0xdeadbeef at offset 0 where messages.Messages was expected"},
        {"a constructor of another type",
         "InputPeer",
         Wire().id("peerUser").i64(1).b,
         "peerUser (0x59511722) at offset 0 is not a InputPeer"},
        {"a function where a constructor is expected",
         "Config",
         Wire().id("help.getConfig").b,
         "help.getConfig"},
        {"not a Bool", "Bool", Wire().u32(0x12345678).b, "where Bool was expected"},
        {"not a Vector",
         "Vector<long>",
         Wire().u32(kBoolTrue).b,
         "boolTrue (0x997275b5) at offset 0 is not a Vector<long>"},
        {"a Vector read as Object", "Object", Wire().u32(kVector).u32(0).b, "element type is unknown"},
        {"vector count beyond the bytes left",
         "Vector<long>",
         Wire().u32(kVector).u32(0x7fffffff).i64(1).b,
         "vector of 2147483647 long cannot fit in the 8 bytes left"},
        {"vector of objects beyond the bytes left",
         "Vector<User>",
         Wire().u32(kVector).u32(1u << 30).b,
         "cannot fit"},
        {"negative vector count",
         "Vector<int>",
         Wire().u32(kVector).u32(0xffffffff).b,
         "negative vector count -1"},
        {"bytes length beyond the bytes left",
         "upload.File",
         file_head + "\xfe\xff\xff\xff" + std::string(8, 'x'),
         "bytes of 16777215 cannot fit in the 8 bytes left"},
        {"short bytes cut off",
         "upload.File",
         file_head + "\x0a"
                     "abc",
         "bytes of 10 cannot fit"},
        {"length marker 0xff", "upload.File", file_head + "\xff\x00\x00\x00", "bad bytes length marker 0xff"},
        {"truncated long",
         "InputPeer",
         Wire().id("inputPeerUser").i64(1).raw("abc").b,
         "long needs 8 bytes at offset 12, 3 left"},
        {"bytes left over", "Peer", Wire().id("peerUser").i64(1).u32(0).b, "4 bytes left after a Peer"},
        {"empty input", "Bool", "", "constructor id needs 4 bytes at offset 0, 0 left"},
    };
}

TEST(TlCodec, MalformedInputIsAClearError)
{
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.what);
        const auto got = parse_as(c.type, c.bytes);
        ASSERT_FALSE(got.ok());
        // Every kind of malformed input shares this one code, so callers can tell cases apart by
        // the message only.
        EXPECT_EQ(got.error().code, ErrorCode::invalid_argument);
        EXPECT_NE(got.error().message.find(c.message), std::string::npos) << got.error().message;
    }
}

TEST(TlCodec, EveryTruncationOfAnAnswerIsAnError)
{
    // Vectors, a nested object, a string in the long form and several optional fields are all
    // present, so that the cuts below fall inside each of these kinds.
    Object m = layer().make("message");
    m.set("out", true).set("id", 1).set("peer_id", make("peerChannel", {{"channel_id", std::int64_t{5}}}));
    m.set("date", 2).set("message", std::string(300, 'm')).set("views", 7).set("forwards", 8);
    m.set("entities", List{make("messageEntityBold", {{"offset", 0}, {"length", 4}})});
    Object answer = layer().make("messages.channelMessages");
    answer.set("pts", 1)
        .set("count", 1)
        .set("messages", List{Value(m)})
        .set("topics", List{})
        .set("chats", List{})
        .set("users", List{});
    const std::string full = serialize(answer).value();
    // The whole answer has to parse first; otherwise the failures below would prove nothing about
    // the cuts.
    ASSERT_TRUE(parse_as("messages.Messages", full).ok());
    // Runs from the empty input to one byte short of the whole. A cut inside the last padding or
    // between two fields must fail just like one inside a number.
    for (std::size_t cut = 0; cut < full.size(); ++cut)
        ASSERT_FALSE(parse_as("messages.Messages", full.substr(0, cut)).ok()) << cut;
}

TEST(TlCodec, NestingIsBoundedSoCraftedPacketsCannotExhaustTheStack)
{
    // textBold(textBold(...(textEmpty))): 128 levels read, a hundred thousand refused.
    const auto nested = [](int levels) {
        Wire w;
        // Each textBold holds exactly one further text, so a level is just an id of four bytes,
        // and textEmpty closes the chain.
        for (int i = 0; i < levels; ++i)
            w.id("textBold");
        return w.id("textEmpty").b;
    };
    EXPECT_TRUE(parse_as("RichText", nested(128)).ok());
    // 129 is the first depth past the limit. 100000 levels fit into about 400 KB, small enough to
    // send but deep enough to exhaust the stack of an unbounded recursive parser.
    for (const int levels : {129, 100000}) {
        const auto got = parse_as("RichText", nested(levels));
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.error().message.find("nest deeper than 128"), std::string::npos);
    }
    // Vectors count as levels too.
    Wire vectors;
    for (int i = 0; i < 100000; ++i)
        vectors.u32(kVector).u32(1);
    EXPECT_FALSE(
        parse(layer(), *layer().type("Vector<Vector<Vector<long>>>").value(), buffer(vectors.b)).ok());
}

TEST(TlCodec, WritingChecksTheValuesAgainstTheSchema)
{
    Object get = layer().make("upload.getFile");
    get.set("location",
            make("inputDocumentFileLocation",
                 {{"id", std::int64_t{1}},
                  {"access_hash", std::int64_t{2}},
                  {"file_reference", ""},
                  {"thumb_size", ""}}));
    get.set("offset", 0); // an int for a long is widened
    const auto missing = serialize(get);
    ASSERT_FALSE(missing.ok());
    // The message names the function and the field, as a caller with a large nested object could
    // not otherwise find the gap.
    EXPECT_NE(missing.error().message.find("upload.getFile.limit is missing"), std::string::npos);

    get.set("limit", 524288).set("precise", true);
    const auto bytes = serialize(get);
    ASSERT_TRUE(bytes.ok());
    const std::string location = Wire().id("inputDocumentFileLocation").i64(1).i64(2).str("").str("").b;
    // The flag word 1 comes from precise, which adds no bytes of its own. The offset takes eight
    // bytes although it was set from an int, while the limit takes four.
    EXPECT_EQ(bytes.value(), Wire().id("upload.getFile").u32(1).raw(location).i64(0).u32(524288).b);

    // A constructor of the wrong type in a field.
    get.set("location", make("peerUser", {{"user_id", std::int64_t{1}}}));
    // Setting the field accepted this object; whether its constructor belongs to the field's type
    // is checked only when it is written.
    const auto wrong = serialize(get);
    ASSERT_FALSE(wrong.ok());
    EXPECT_NE(wrong.error().message.find("upload.getFile.location takes InputFileLocation, not peerUser"),
              std::string::npos);
    // A failed write leaves what was written before.
    std::string out = "head";
    // The faulty location comes after the function id and the flag word, so a writer that appends
    // as it goes has to take those back before it returns the error.
    EXPECT_FALSE(write(out, get).ok());
    EXPECT_EQ(out, "head");
}

TEST(TlCodec, AnswerTypesAreSeenThroughWrappers)
{
    Object init = layer().make("initConnection");
    init.set("api_id", 1).set("device_model", "d").set("system_version", "s").set("app_version", "a");
    init.set("system_lang_code", "en").set("lang_pack", "").set("lang_code", "en");
    // The location and limit of this call are not set. Finding the answer type needs only the
    // function, not a call that could be written.
    init.set("query", make("upload.getFile", {}));
    Object outer = layer().make("invokeWithLayer");
    outer.set("layer", layer().layer()).set("query", Value(init));
    // The search passes through invokeWithLayer and initConnection to the innermost call, because
    // the answer to a wrapper is the answer to its query.
    EXPECT_EQ(layer().answer_type(outer).value()->text, "upload.File");
    EXPECT_EQ(layer().answer_type(layer().make("users.getUsers")).value()->text, "Vector<User>");
    // A wrapper whose query is not set has no inner call to take the type from, and peerUser in
    // the next line is a constructor, which has no answer at all.
    EXPECT_FALSE(layer().answer_type(layer().make("invokeWithoutUpdates")).ok());
    EXPECT_FALSE(layer().answer_type(layer().make("peerUser")).ok());
}

} // namespace
} // namespace qv::mtproto::tl

TEST(TlCodec, ValuesCrossBetweenLayersByConstructorAndFieldNames)
{
    using namespace qv::mtproto::tl;
    // An older layer and a newer one: user gained flags, a true flag and a field of a type the old one
    // lacks; the old layer's userDeleted is gone; media gained a constructor the old layer cannot show.
    const auto older = Schema::parse({R"(// LAYER 1
boolFalse#bc799737 = Bool;
boolTrue#997275b5 = Bool;
vector#1cb5c415 {t:Type} # [ t ] = Vector t;
user#11111111 id:int name:string = User;
userDeleted#22222222 id:int = User;
mediaEmpty#33333333 = Media;
mediaPhoto#44444444 id:long = Media;
post#55555555 author:User media:Vector<Media> = Post;
---functions---
getPost#66666666 id:int = Post;
)"}).value();
    // The user and post constructors have other ids here than in the older layer, so they can be
    // matched only by name. The user's id also grows from int to long, and views is a required
    // field that the older post does not have.
    const auto newer = Schema::parse({R"(// LAYER 2
boolFalse#bc799737 = Bool;
boolTrue#997275b5 = Bool;
vector#1cb5c415 {t:Type} # [ t ] = Vector t;
user#77777777 flags:# bot:flags.0?true id:long name:string color:flags.1?Color = User;
colorRed#88888888 = Color;
mediaEmpty#33333333 = Media;
mediaPhoto#44444444 id:long = Media;
mediaPoll#99999999 question:string = Media;
mediaUnsupported#aaaaaaaa = Media;
post#bbbbbbbb flags:# author:User media:Vector<Media> views:int = Post;
---functions---
getPost#66666666 id:int = Post;
)"}).value();

    Object call = older->make("getPost");
    call.set("id", 7);
    const auto own = translate(call, *newer);
    ASSERT_TRUE(own.ok()) << own.error().message;
    // The result must refer to the newer schema's own entry. Both layers give getPost the same id,
    // so comparing ids would not show the difference.
    EXPECT_EQ(&own->combinator(), newer->find("getPost"));
    EXPECT_EQ(own->get_int("id"), 7);

    // The newer answer as the older layer reads it.
    Object user = newer->make("user");
    // The bot flag and the color have no place in the older user and have to be dropped. The id is
    // a long that still fits the older layer's int.
    user.set("bot", true).set("id", std::int64_t{42}).set("name", "Ada").set("color", newer->make("colorRed"));
    Object poll = newer->make("mediaPoll");
    poll.set("question", "?");
    Object photo = newer->make("mediaPhoto");
    photo.set("id", std::int64_t{9});
    Object post = newer->make("post");
    post.set("author", user).set("media", List{Value(poll), Value(photo)}).set("views", 3);
    // The target type comes from the call as the older layer knows it, which is how an answer
    // without a type of its own finds the right Post.
    const auto old_type = older->answer_type(call).value();
    const auto back = translate(Value(post), *old_type);
    ASSERT_TRUE(back.ok()) << back.error().message;
    std::string wire;
    // Writing and parsing again with the older schema alone shows that no object of the newer
    // layer remained inside the translated value.
    ASSERT_TRUE(write(wire, *back, *old_type).ok());
    const auto read = parse(*older, *old_type, std::make_shared<const std::string>(wire));
    ASSERT_TRUE(read.ok()) << read.error().message;
    const Object& got = read->as_object();
    // Read as an int, since the older user declares it so; the translation narrowed the long.
    EXPECT_EQ(got.get_object("author").get_int("id"), 42);
    EXPECT_EQ(got.get_object("author").get_str("name"), "Ada");
    // The count must stay 2, as an element that cannot be shown is replaced and not removed.
    // Otherwise the photo would move to index 0.
    ASSERT_EQ(got.get_list("media").size(), 2u);
    EXPECT_TRUE(got.get_list("media")[0].as_object().is("mediaEmpty")); // no poll in the older layer
    EXPECT_EQ(got.get_list("media")[1].as_object().get_long("id"), 9);

    // The older layer's user reaches the newer one with its new fields absent, and a required field
    // neither layer can give (a constructor with no counterpart and no stand-in) is an error.
    Object deleted = older->make("userDeleted");
    deleted.set("id", 5);
    Object old_post = older->make("post");
    Object plain = older->make("user");
    plain.set("id", 5).set("name", "Bo");
    old_post.set("author", plain).set("media", List{});
    const auto up = translate(Value(old_post), *newer->type("Post").value());
    ASSERT_TRUE(up.ok()) << up.error().message;
    EXPECT_EQ(up->as_object().get_object("author").get_long("id"), 5);
    EXPECT_FALSE(up->as_object().get_object("author").has("color"));
    // Views carries no flag in the newer layer, so it cannot be left out; with nothing in the
    // older post to take it from, it becomes 0.
    EXPECT_EQ(up->as_object().get_int("views"), 0);
    // Only the author changes from the translation that succeeded above, so the failure must come
    // from userDeleted.
    old_post.set("author", deleted);
    EXPECT_FALSE(translate(Value(old_post), *newer->type("Post").value()).ok());
}
