// Every constructor and function of the layer against the reference client (the npm package `telegram`,
// installed by scripts/install-deps): its bytes parse and write back byte for byte here, and ours parse
// there to the values we wrote.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"
#include "support/interop.h"
#include "support/test_data.h"

namespace qv::mtproto::tl {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Kind = TypeRef::Kind;

// Combinators the reference client cannot take part in, and why. Any other combinator of the layer that is
// not covered fails the test.
const std::map<std::string, std::string>& known_gaps()
{
    static const std::map<std::string, std::string> gaps = [] {
        std::map<std::string, std::string> m;
        for (const char* name : {"boolFalse", "boolTrue", "true", "error", "null"})
            m[name] = "the reference client has no class for it (it codes Bool by hand and drops the rest)";
        for (const char* name : {"tlsClientHello",
                                 "tlsBlockString",
                                 "tlsBlockRandom",
                                 "tlsBlockZero",
                                 "tlsBlockDomain",
                                 "tlsBlockGrease",
                                 "tlsBlockPublicKey",
                                 "tlsBlockScope",
                                 "tlsBlockPermutation"})
            m[name] = "written without an id: the reference client derives one without the fields";
        m["future_salts"] = "the reference client writes the bare future_salt elements boxed";
        return m;
    }();
    return gaps;
}

// ---- values as JSON, in the form the script uses
// --------------------------------------------------------------

std::string to_hex(std::string_view bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Reads two digits at a time, so "0aff" gives the bytes 10 and 255. An odd last digit is dropped
// and an empty string gives an empty result; a pair such as "zz" makes std::stoi throw.
std::string from_hex(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

template <std::size_t N> WideInt<N> wide_from_hex(const std::string& hex)
{
    WideInt<N> w;
    const std::string raw = from_hex(hex);
    for (std::size_t i = 0; i < N && i < raw.size(); ++i)
        w.bytes[i] = static_cast<std::uint8_t>(raw[i]);
    return w;
}

json to_json(const Value& v, const TypeRef& type);

// Walks the combinator's parameters beside the object's fields, which share one index. The flags
// words are left out, since the presence of the optional fields already tells their bits; a true
// flag appears just when it is set, and an absent optional field has no key. Both sides must
// follow this form, or equal objects would compare unequal.
json object_json(const Object& o)
{
    json out = json::object();
    out["_"] = std::string(o.name());
    const Combinator& c = o.combinator();
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (p.type->kind == Kind::flags)
            continue;
        if (p.type->kind == Kind::true_flag) {
            if (o.has(p.name))
                out[p.name] = true;
            continue;
        }
        if (!o.fields()[i].empty())
            out[p.name] = to_json(o.fields()[i], *p.type);
    }
    return out;
}

json to_json(const Value& v, const TypeRef& type)
{
    switch (type.kind) {
    case Kind::int32:
    case Kind::flags:
        return v.as_int();
    case Kind::int64:
        // As decimal text, because a JavaScript number is a double and holds integers exactly just
        // up to 2^53: 9007199254740993 would come back as 9007199254740992.
        return std::to_string(v.as_long());
    case Kind::float64:
        return v.as_double();
    case Kind::int128:
        return to_hex({reinterpret_cast<const char*>(v.as_int128().bytes.data()), 16});
    case Kind::int256:
        return to_hex({reinterpret_cast<const char*>(v.as_int256().bytes.data()), 32});
    case Kind::string:
        return std::string(v.as_str());
    case Kind::bytes:
        return to_hex(v.as_str());
    case Kind::boolean:
    case Kind::true_flag:
        return v.as_bool();
    case Kind::vector:
    case Kind::bare_vector: {
        json out = json::array();
        for (const Value& item : v.as_list())
            out.push_back(to_json(item, *type.element));
        return out;
    }
    default:
        return object_json(v.as_object());
    }
}

// The inverse of to_json, guided by the same schema type, since JSON alone cannot tell a long from
// a string or bytes from text. nlohmann throws when "_" is missing or a value has the wrong JSON
// kind, so a malformed entry stops the test instead of yielding a default.
Value from_json(const json& j, const TypeRef& type)
{
    switch (type.kind) {
    case Kind::int32:
    case Kind::flags:
        return j.get<std::int32_t>();
    case Kind::int64:
        return static_cast<std::int64_t>(std::stoll(j.get<std::string>()));
    case Kind::float64:
        return j.get<double>();
    case Kind::int128:
        return wide_from_hex<16>(j.get<std::string>());
    case Kind::int256:
        return wide_from_hex<32>(j.get<std::string>());
    case Kind::string:
        return j.get<std::string>();
    case Kind::bytes:
        return from_hex(j.get<std::string>());
    case Kind::boolean:
    case Kind::true_flag:
        return j.get<bool>();
    case Kind::vector:
    case Kind::bare_vector: {
        List items;
        for (const json& item : j)
            items.push_back(from_json(item, *type.element));
        return items;
    }
    default: {
        Object o = layer().make(j.at("_").get<std::string>());
        const Combinator& c = o.combinator();
        for (const Param& p : c.params) {
            // Flags words are not set by hand: the bits must follow from which optional fields are
            // set here, and the byte comparison in the reference test relies on that.
            if (p.type->kind != Kind::flags && j.contains(p.name))
                o.set(p.name, from_json(j.at(p.name), *p.type));
        }
        return o;
    }
    }
}

// ---- our own instances, made differently from the script's ----------------------------------------------

/// Instances where the optional fields are a mix of present and absent, with lengths around the bytes
/// boundaries; deep levels take the cheapest constructor so every instance is finite.
class Generator
{
public:
    Generator()
    {
        const Schema& s = layer();
        for (const Combinator& c : s.combinators()) {
            if (c.is_function && c.params.empty() && !c.generic_result && m_simple_call == nullptr)
                m_simple_call = &c;
        }
        // The height of a boxed type is the least nesting that its required boxed fields force: a
        // constructor with none scores 0, and one that needs such a type scores 1. A constructor
        // that uses a type of yet unknown height scores 1000, so the rounds repeat to let the
        // values drop as more types become known.
        std::map<const BoxedType*, int> height;
        for (int round = 0; round < 40; ++round) {
            for (const Combinator& c : s.combinators()) {
                if (c.is_function || c.result == nullptr || c.result->kind != Kind::boxed)
                    continue;
                const int h = height_of(c, height);
                const auto [it, fresh] = height.try_emplace(c.result->boxed, h);
                if (!fresh && h < it->second)
                    it->second = h;
            }
        }
        for (const Combinator& c : s.combinators()) {
            if (c.is_function || c.result == nullptr || c.result->kind != Kind::boxed)
                continue;
            // Takes the first constructor that reaches the type's least height. Below 1000, each
            // of its required boxed fields has a type at least one lower, so following this table
            // downwards comes to an end.
            if (!m_cheapest.contains(c.result->boxed) && height_of(c, height) == height[c.result->boxed])
                m_cheapest[c.result->boxed] = &c;
        }
    }

    Object object(const Combinator& c, std::uint64_t seed)
    {
        m_n = seed;
        return make_object(c, 0);
    }

private:
    static int height_of(const Combinator& c, const std::map<const BoxedType*, int>& height)
    {
        int h = 0;
        for (const Param& p : c.params) {
            // Optional fields and vectors do not count, because from depth 2 on the first are left
            // out and the second are empty, so neither forces more nesting.
            if (p.flag_param >= 0 || p.type->kind != Kind::boxed)
                continue;
            const auto it = height.find(p.type->boxed);
            h = std::max(h, it == height.end() ? 1000 : 1 + it->second);
        }
        return h;
    }

    Object make_object(const Combinator& c, int depth)
    {
        Object o(c);
        const std::uint64_t salt = c.name.size();
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            const Param& p = c.params[i];
            if (p.type->kind == Kind::flags)
                continue;
            if (p.flag_param >= 0) {
                // Fields that share a bit of one flags word get the same answer, as one bit cannot
                // be set for one and clear for another. With bit 1, flag parameter 0 and a name of
                // 5 letters the sum 6 is divisible by 3 and the field stays out; with 4 letters
                // the sum 5 keeps it. From depth 2 on nothing optional is written.
                const bool present = depth < 2 && (p.flag_bit + p.flag_param + salt) % 3 != 0;
                if (!present)
                    continue;
            }
            o.fields()[i] = p.type->kind == Kind::true_flag ? Value(true) : value(*p.type, depth);
            // Chat ids are positive; the reference client rewrites a negative one in a message's peers as it
            // resolves marked ids.
            if (p.name == "chat_id" && o.fields()[i].is_long())
                o.fields()[i] = static_cast<std::int64_t>(o.fields()[i].as_long() & 0x7fffffffffffffff);
        }
        return o;
    }

    Value value(const TypeRef& type, int depth)
    {
        const std::uint64_t k = ++m_n;
        switch (type.kind) {
        case Kind::int32:
        case Kind::flags:
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(k * 0x5bd1e995u));
        case Kind::int64:
            return static_cast<std::int64_t>(k * 0xd6e8feb86659fd93ull);
        case Kind::float64:
            return static_cast<double>(k) * -1.5;
        case Kind::int128: {
            Int128 w;
            for (std::size_t i = 0; i < 16; ++i)
                w.bytes[i] = static_cast<std::uint8_t>(k * 13 + i);
            return w;
        }
        case Kind::int256: {
            Int256 w;
            for (std::size_t i = 0; i < 32; ++i)
                w.bytes[i] = static_cast<std::uint8_t>(k * 17 + i);
            return w;
        }
        case Kind::string: {
            static const std::size_t lengths[] = {0, 3, 253, 254, 255, 1000};
            // TL writes the length of a string in one byte up to 253 and in a longer form from 254
            // on, so both sides of that step are tried. k = 8 picks 253, k = 12 picks 254 and k =
            // 20 picks 1000; a k that is not a multiple of 4 aims at 5 bytes.
            const std::size_t length = k % 4 == 0 ? lengths[(k / 4) % 6] : 5;
            // The letter takes two bytes in UTF-8, so a count of characters in place of bytes
            // would show. Padding only lengthens: k = 24 picks length 0 yet still yields the four
            // bytes of the letter and "24".
            std::string s = "ж" + std::to_string(k);
            while (s.size() < length)
                s += 'x';
            return s;
        }
        case Kind::bytes: {
            // Lengths 0 to 3 go through every remainder of the four-byte padding, and multiples of
            // 9 give 254 bytes, the first length in the long form. k = 7 gives the three bytes 7,
            // 12, 17.
            std::string b(k % 9 == 0 ? 254 : k % 4, '\0');
            for (std::size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<char>(k + i * 5);
            return b;
        }
        case Kind::boolean:
            return k % 2 == 1;
        case Kind::true_flag:
            return true;
        case Kind::vector:
        case Kind::bare_vector: {
            List items;
            // Two elements at the top, one below and none deeper: this keeps the size small and
            // lets a vector of a type that contains itself end.
            const int count = depth == 0 ? 2 : depth == 1 ? 1 : 0;
            for (int i = 0; i < count; ++i)
                items.push_back(value(*type.element, depth + 1));
            return items;
        }
        case Kind::bare:
            return make_object(*type.bare, depth + 1);
        case Kind::function:
            return make_object(*m_simple_call, depth + 1);
        case Kind::boxed: {
            const auto& ctors = type.boxed->constructors;
            // At depths 0 and 1 the counter spreads the choice over the constructors, so k = 3
            // with 4 of them takes index 21 % 4 = 1. From depth 2 on the cheapest constructor is
            // needed, or a recursive type might not end.
            const Combinator* c = depth >= 2 ? m_cheapest.at(type.boxed) : ctors[(k * 7) % ctors.size()];
            return make_object(*c, depth + 1);
        }
        case Kind::any_object:
            break;
        }
        ADD_FAILURE() << "no value for " << type.text;
        return {};
    }

    std::uint64_t m_n = 0;
    const Combinator* m_simple_call = nullptr;
    std::map<const BoxedType*, const Combinator*> m_cheapest;
};

// ---- the suite -------------------------------------------------------------------------------------------

/// The combinators of the framing file, which are not part of the layer the reference client lists.
std::set<std::string> framing_names()
{
    std::set<std::string> names;
    std::istringstream text(test::read_text_file(test::source_dir() / "src/mtproto/tl/schema/core.tl"));
    for (std::string line; std::getline(text, line);) {
        if (line.empty() || line.starts_with("//"))
            continue;
        names.insert(line.substr(0, line.find_first_of("# ")));
    }
    return names;
}

class TlInterop : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_work = fs::temp_directory_path() / ("qv-tl-interop-" + std::to_string(getpid()));
        fs::create_directories(s_work);
    }

    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_work, ec);
    }

    void SetUp() override
    {
        if (const std::string why = test::reference_client_missing(); !why.empty()) {
            // On a machine with CI set a missing client must fail, since a skip would let the
            // suite pass with nothing compared. A fatal failure or a skip here also keeps the test
            // body from running, so m_modules is set whenever a body runs.
            if (std::getenv("CI") != nullptr)
                FAIL() << why;
            GTEST_SKIP() << why;
        }
        m_modules = test::interop_modules();
    }

    test::ProgramRun script(const std::string& mode, const fs::path& file)
    {
        // The mode decides which way the file goes: "generate" fills it for this process to read,
        // "check" reads what this process wrote. The log path also carries the mode, so the two
        // runs use different files.
        return test::run_program({"node",
                                  (test::source_dir() / "tests/interop/tl_interop.js").string(),
                                  mode,
                                  m_modules.string(),
                                  (test::source_dir() / "src/mtproto/tl/schema").string(),
                                  file.string()},
                                 s_work / (mode + ".log"));
    }

    /// The combinators of the layer that the reference client takes part in.
    static std::vector<const Combinator*> layer_combinators()
    {
        const std::set<std::string> framing = framing_names();
        std::vector<const Combinator*> out;
        for (const Combinator& c : layer().combinators()) {
            if (!framing.contains(c.name) && !known_gaps().contains(c.name))
                out.push_back(&c);
        }
        return out;
    }

    static inline fs::path s_work;
    fs::path m_modules;
};

// Each line of the script's output is one variant of a combinator, or a note that the script
// skipped it. A variant counts as passed when it parses, has the right name and values, and is
// written back to the same bytes both from the parsed value and from one built out of the JSON.
// Failures are collected, so one bad combinator does not hide the rest.
TEST_F(TlInterop, ReferenceBytesParseAndWriteBackByteForByte)
{
    const fs::path file = s_work / "reference.ndjson";
    const test::ProgramRun gen = script("generate", file);
    ASSERT_EQ(gen.exit_code, 0) << gen.output;

    std::map<std::string, int> passed; // variants that passed, per combinator
    std::map<std::string, std::string> skipped;
    std::vector<std::string> failures;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        const json entry = json::parse(line);
        const std::string name = entry.at("name");
        if (entry.contains("skip")) {
            skipped[name] = entry.at("skip");
            continue;
        }
        const Combinator* c = layer().find(name);
        if (c == nullptr) {
            failures.push_back(name + ": not in our schema");
            continue;
        }
        const std::string where = name + " (" + entry.at("variant").get<std::string>() + ")";
        const std::string bytes = from_hex(entry.at("hex").get<std::string>());
        // A function is read as "Object", because its result describes the answer and not the
        // call.
        const TypeRef& type = c->is_function ? *layer().type("Object").value() : *c->result;
        const auto parsed = parse(layer(), type, std::make_shared<const std::string>(bytes));
        if (known_gaps().contains(name)) {
            // The reference client writes it unlike TL: ours must not match it by accident.
            if (parsed.ok() && serialize(from_json(entry.at("value"), type).as_object()).value() == bytes)
                failures.push_back(where + ": listed as a gap, yet it matches the reference client");
            continue;
        }
        if (!parsed.ok()) {
            failures.push_back(where + ": " + parsed.error().message);
            continue;
        }
        if (parsed.value().as_object().name() != name) {
            failures.push_back(where + ": read as " + std::string(parsed.value().as_object().name()));
            continue;
        }
        // nlohmann compares objects without regard to key order and integers with doubles by
        // value, so -3 from the script equals -3.0 here.
        if (to_json(parsed.value(), type) != entry.at("value")) {
            failures.push_back(where + ": read " + to_json(parsed.value(), type).dump());
            continue;
        }
        std::string again;
        const auto written = write(again, parsed.value(), type);
        if (!written.ok() || again != bytes) {
            failures.push_back(where + ": written back differently");
            continue;
        }
        // Built from the JSON, this value owes nothing to the parse, so it also tests that flags
        // and lengths are worked out from the fields.
        const Value built = from_json(entry.at("value"), type);
        const auto from_values = serialize(built.as_object());
        if (!from_values.ok() || from_values.value() != bytes) {
            failures.push_back(where + ": the same values written differently");
            continue;
        }
        ++passed[name];
    }
    for (std::size_t i = 0; i < failures.size() && i < 20; ++i)
        ADD_FAILURE() << failures[i];
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures";

    // Coverage: every combinator of the layer in both variants, apart from the known gaps, which must be the
    // ones the reference client itself set aside.
    std::size_t constructors = 0;
    std::size_t functions = 0;
    std::vector<std::string> missing;
    for (const Combinator* c : layer_combinators()) {
        if (c->name == "future_salts")
            continue;
        // Both variants must have passed. A name not seen before is added by the lookup with count
        // 0 and so lands in missing.
        if (passed[c->name] == 2)
            ++(c->is_function ? functions : constructors);
        else
            missing.push_back(c->name);
    }
    for (const auto& [name, reason] : skipped) {
        EXPECT_TRUE(known_gaps().contains(name)) << name << " skipped by the script: " << reason;
    }
    // The list is checked in the other direction as well, so an outdated entry shows up as soon as
    // the script starts to handle it.
    for (const auto& [name, reason] : known_gaps()) {
        if (name != "future_salts") {
            EXPECT_TRUE(skipped.contains(name)) << name << " is listed as a gap but the script took it";
        }
    }
    std::size_t all_constructors = 0;
    std::size_t all_functions = 0;
    const std::set<std::string> framing = framing_names();
    for (const Combinator& c : layer().combinators()) {
        if (!framing.contains(c.name))
            ++(c.is_function ? all_functions : all_constructors);
    }
    std::cout << "TlInterop: reference bytes of " << constructors << " of " << all_constructors
              << " constructors and " << functions << " of " << all_functions << " functions of layer "
              << layer().layer() << " parsed and written back byte for byte; " << known_gaps().size()
              << " known gaps\n";
    // gtest evaluates the streamed part just on failure, so front() is not called on an empty
    // vector.
    EXPECT_TRUE(missing.empty()) << missing.size() << " combinators not covered, first: " << missing.front();
}

TEST_F(TlInterop, OurBytesParseInTheReferenceClientToEqualValues)
{
    const fs::path file = s_work / "ours.ndjson";
    Generator generator;
    std::size_t lines = 0;
    {
        // The end of this block closes and so flushes the stream before the script opens the file.
        std::ofstream out(file);
        std::uint64_t seed = 0;
        for (const Combinator* c : layer_combinators()) {
            const Object o = generator.object(*c, seed += 977);
            const auto bytes = serialize(o);
            ASSERT_TRUE(bytes.ok()) << c->name << ": " << bytes.error().message;
            // Ours read back to the same value first.
            const TypeRef& type = c->is_function ? *layer().type("Object").value() : *c->result;
            const auto back = parse(layer(), type, std::make_shared<const std::string>(bytes.value()));
            ASSERT_TRUE(back.ok()) << c->name << ": " << back.error().message;
            ASSERT_TRUE(back.value().as_object() == o) << c->name;
            out << json{{"name", c->name}, {"hex", to_hex(bytes.value())}, {"value", object_json(o)}}.dump()
                << '\n';
            ++lines;
        }
    }
    const test::ProgramRun check = script("check", file);
    EXPECT_EQ(check.exit_code, 0) << check.output.substr(0, 20000);
    // An exit code of 0 alone would not show that lines were left out, so the script's own count
    // must equal the number written, as in "checked 3, mismatched 0" for three lines.
    EXPECT_NE(check.output.find("checked " + std::to_string(lines) + ", mismatched 0"), std::string::npos)
        << check.output.substr(0, 20000);
    std::cout << "TlInterop: " << lines
              << " combinators written here were read by the reference client to equal values\n";
}

} // namespace
} // namespace qv::mtproto::tl
