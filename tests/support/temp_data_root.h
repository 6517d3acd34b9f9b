#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

/// A fresh folder under the system temp dir, removed with its contents on destruction.
/// While alive it points QUIVERLY_DATA_DIR and QUIVERLY_ROOT at itself and QUIVERLY_CONFIG_FILE (the legacy
/// settings file) at backend/config.conf inside it, restoring the previous values afterwards.
class TempDataRoot final
{
public:
    TempDataRoot();
    ~TempDataRoot();
    TempDataRoot(const TempDataRoot&) = delete;
    TempDataRoot& operator=(const TempDataRoot&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& rel) const
    {
        return m_path / rel;
    }

private:
    std::filesystem::path m_path;

    struct Saved
    {
        const char* name;
        bool had;
        std::string value;
    };

    Saved m_saved[3];
};

/// Sets an environment variable for a scope and restores it afterwards (unset when it was unset).
class ScopedEnv final
{
public:
    ScopedEnv(const char* name, const char* value); // value nullptr: unset
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had;
    std::string m_old;
};

} // namespace qv::test
