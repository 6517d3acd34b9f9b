// TL codec throughput on the two answers that dominate traffic: a 1 MiB file part and a 100-message history
// page. Each figure is also given as a ratio to a plain copy of the same bytes, measured in the same run.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "mtproto/tl/codec.h"
#include "mtproto/tl/layer.h"

namespace {

using namespace qv::mtproto::tl;
using Clock = std::chrono::steady_clock;

// Nested calls build the inner objects first, so a whole answer is written as one expression.
// Fields that are not named keep whatever make gave them. The elements of an initializer_list are
// const, so set receives a const Value even where the caller moved one into the list.
Value obj(std::string_view name, std::initializer_list<std::pair<std::string_view, Value>> fields)
{
    Object o = layer().make(name);
    for (const auto& [field, v] : fields)
        o.set(field, v);
    return o;
}

Object file_answer()
{
    std::string data(1 << 20, '\0');
    // The cast keeps the low 8 bits: i = 0, 1, 2 give 0, 131 and 6 (262 - 256). As 131 is odd, 256
    // bytes in a row take all 256 values before the pattern repeats, so the part is not one
    // repeated byte.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131);
    return obj("upload.file", {{"type", obj("storage.filePartial", {})}, {"mtime", 0}, {"bytes", data}})
        .as_object();
}

Value document(std::int64_t id)
{
    // size is 2^31, one more than a 32-bit int can hold, hence the explicit std::int64_t;
    // access_hash needs 64 bits as well. Plain literals such as date and dc_id stay int, so the
    // C++ type written here decides what kind of Value a field gets.
    return obj("document",
               {{"id", id},
                {"access_hash", std::int64_t{-8070450532247928832}},
                {"file_reference", std::string(20, '\x07')},
                {"date", 1700000000},
                {"mime_type", "video/x-matroska"},
                {"size", std::int64_t{2147483648}},
                {"thumbs",
                 List{obj("photoStrippedSize", {{"type", "i"}, {"bytes", std::string(120, '\x11')}}),
                      obj("photoSize", {{"type", "m"}, {"w", 320}, {"h", 180}, {"size", 14000}})}},
                {"dc_id", 4},
                {"attributes",
                 List{obj("documentAttributeVideo",
                          {{"supports_streaming", true}, {"duration", 5400.5}, {"w", 1920}, {"h", 1080}}),
                      obj("documentAttributeFilename",
                          {{"file_name", "Un film qualunque (2001) 1080p.mkv.part001"}})}}});
}

Object history_answer()
{
    List messages;
    // Message ids run from 1000 to 1099 and their documents from 500 to 599. The "count" field
    // below is written by hand as 100 and has to follow this bound if it changes.
    for (int i = 0; i < 100; ++i) {
        messages.push_back(obj(
            "message",
            {{"post", true},
             {"id", 1000 + i},
             {"peer_id", obj("peerChannel", {{"channel_id", std::int64_t{1234567890}}})},
             {"date", 1700000000 + i},
             {"message",
              "fileName: Un film qualunque (2001) 1080p.mkv\npath: Film/Drammatici\ntmdb: 120\npart: 1/3\n"
              "SHA256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
             {"media", obj("messageMediaDocument", {{"video", true}, {"document", document(500 + i)}})},
             {"entities", List{obj("messageEntityBold", {{"offset", 0}, {"length", 9}})}},
             {"views", 10 + i},
             {"forwards", 0},
             {"edit_date", 1700000500}}));
    }
    List users;
    // The id is widened to 64 bits before i is added, since 7000000000 does not fit in an int.
    for (int i = 0; i < 5; ++i)
        users.push_back(obj("user",
                            {{"bot", true},
                             {"bot_info_version", 3},
                             {"id", std::int64_t{7000000000} + i},
                             {"access_hash", std::int64_t{42} * i},
                             {"first_name", "Backup bot"},
                             {"username", "quiverly_backup_bot"}}));
    return obj("messages.channelMessages",
               {{"pts", 5000},
                {"count", 100},
                {"messages", std::move(messages)},
                {"topics", List{}},
                {"chats",
                 List{obj("channel",
                          {{"broadcast", true},
                           {"id", std::int64_t{1234567890}},
                           {"access_hash", std::int64_t{-5}},
                           {"title", "Archivio"},
                           {"photo", obj("chatPhotoEmpty", {})},
                           {"date", 1690000000}})}},
                {"users", std::move(users)}})
        .as_object();
}

// Walks the value depth first and counts the objects at any depth. The history page gives 908: 9
// for each of the 100 messages (message, peer, media, document, two thumbs, two attributes, one
// entity), 5 users, the channel with its photo, and the answer itself. The file answer gives 2.
std::size_t count_objects(const Value& v)
{
    // A list adds nothing for itself, only what its items hold; an empty one gives 0.
    if (v.is_list()) {
        std::size_t n = 0;
        for (const Value& item : v.as_list())
            n += count_objects(item);
        return n;
    }
    if (!v.is_object())
        return 0;
    std::size_t n = 1;
    for (const Value& field : v.as_object().fields())
        n += count_objects(field);
    return n;
}

/// Seconds a plain copy of `bytes` into a new string takes here: the baseline, measured in the same run.
double copy_seconds(std::size_t bytes)
{
    const std::string source(bytes, 'x');
    int rounds = 0;
    const auto start = Clock::now();
    auto elapsed = Clock::duration::zero();
    // elapsed starts at zero, so at least one round runs and the division below never meets rounds
    // == 0. Freeing one target falls into the next round's reading, so the mean covers allocation
    // and release as well as the copy.
    while (elapsed < std::chrono::milliseconds(100)) {
        std::string target(source);
        // Without this the compiler could drop a copy that nobody reads.
        benchmark::DoNotOptimize(target.data());
        ++rounds;
        elapsed = Clock::now() - start;
    }
    return std::chrono::duration<double>(elapsed).count() / rounds;
}

// Times body with its own clock and hands each reading to the library, which uses it only for
// benchmarks registered with UseManualTime. The same readings are summed here because the ratio to
// the copy needs the mean inside this function.
template <class F> void timed(benchmark::State& state, std::size_t bytes, std::size_t objects, F&& body)
{
    double total = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        body();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const auto n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * objects));
    state.counters["objects"] = static_cast<double>(objects);
    // Mean seconds per iteration over seconds per copy: 0.3 ms against a 0.1 ms copy gives 3. The
    // copy is measured here, after the loop, so it adds nothing to the iteration times.
    state.counters["x_copy_time"] = total / n / copy_seconds(bytes);
}

void parse_bench(benchmark::State& state, const Object& answer, std::string_view type)
{
    const auto bytes = serialize(answer);
    if (!bytes.ok()) {
        // SkipWithError only marks the run as failed; the return is what keeps value() from being
        // called on an error.
        state.SkipWithError(bytes.error().message.c_str());
        return;
    }
    // The bytes are moved behind a shared pointer once, and each iteration parses that same
    // buffer, so making the input is not part of the figure.
    const auto wire = std::make_shared<const std::string>(bytes.value());
    const TypeRef& ref = *layer().type(type).value();
    // The object count is an argument, so it is worked out before timed starts its loop. The
    // parsed value dies at the end of the lambda, which puts its destruction inside the measured
    // time.
    timed(state, wire->size(), count_objects(Value(answer)), [&] {
        auto v = parse(layer(), ref, wire);
        benchmark::DoNotOptimize(v);
    });
}

void write_bench(benchmark::State& state, const Object& answer)
{
    const auto bytes = serialize(answer);
    if (!bytes.ok()) {
        state.SkipWithError(bytes.error().message.c_str());
        return;
    }
    // This first serialization only supplies the size, for the reserve below and for the byte
    // rate.
    const std::size_t size = bytes.value().size();
    timed(state, size, count_objects(Value(answer)), [&] {
        std::string out;
        // A fresh string per iteration with its full size reserved costs one allocation, as the
        // baseline copy does, and output of that size needs no regrowth on the way.
        out.reserve(size);
        auto done = write(out, answer);
        benchmark::DoNotOptimize(done);
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_parse_upload_file_1MiB(benchmark::State& state)
{
    // The answer is built from the constructor upload.file, while parse is given the type
    // upload.File that the constructor belongs to; the history page pairs messages.channelMessages
    // with messages.Messages likewise.
    parse_bench(state, file_answer(), "upload.File");
}

void BM_write_upload_file_1MiB(benchmark::State& state)
{
    write_bench(state, file_answer());
}

void BM_parse_channel_messages_100(benchmark::State& state)
{
    parse_bench(state, history_answer(), "messages.Messages");
}

void BM_write_channel_messages_100(benchmark::State& state)
{
    write_bench(state, history_answer());
}

// UseManualTime makes the library report the times passed to SetIterationTime in timed; all four
// benchmarks go through that function.
BENCHMARK(BM_parse_upload_file_1MiB)->UseManualTime();
BENCHMARK(BM_write_upload_file_1MiB)->UseManualTime();
BENCHMARK(BM_parse_channel_messages_100)->UseManualTime();
BENCHMARK(BM_write_channel_messages_100)->UseManualTime();

} // namespace
