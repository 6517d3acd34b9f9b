// parse_caption must accept any bytes; whatever it reads must rebuild without a new line appearing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/assert.h"
#include "storage/formats/caption_format.h"
#include "storage/formats/multipart_group.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const qv::storage::MediaCaption caption = qv::storage::parse_caption(input);
    (void)caption.metadata().dump();
    (void)caption.row_sha256();
    (void)caption.multipart_part_identity();

    // The first half as a name written into the rebuilt caption: it must never add a line of its own.
    const std::string_view name = input.substr(0, size / 2);
    auto built = qv::storage::build_caption({.telegram_caption = std::string(input),
                                             .file_name = std::string(name),
                                             .path = "p",
                                             .part_index = 1,
                                             .part_total = 2});
    if (built.ok()) {
        const qv::storage::MediaCaption again = qv::storage::parse_caption(built.value());
        QV_ASSERT(again.part_index == 1 && again.part_total == 2);
        QV_ASSERT(again.path == "p");
    }
    (void)qv::storage::merge_additional_info(std::string(input), caption.metadata());
    (void)qv::storage::parse_part_name(
        name, input, input.substr(size / 2), qv::storage::PartPatterns::builtin());
    return 0;
}
