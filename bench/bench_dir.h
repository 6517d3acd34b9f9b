#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace qv::bench {

/// A folder under the system temp dir for one run of a benchmark program, removed with its contents
/// when the program ends.
inline const std::filesystem::path& bench_dir(const std::string& program)
{
    struct Dir
    {
        std::filesystem::path path;

        explicit Dir(std::filesystem::path p)
            : path(std::move(p))
        {
            std::filesystem::create_directories(path);
        }

        ~Dir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };

    static const Dir dir(std::filesystem::temp_directory_path() /
                         (program + "_" + std::to_string(::getpid())));
    return dir.path;
}

} // namespace qv::bench
