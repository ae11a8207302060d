// A scratch directory per test, removed afterwards; optionally made the
// ORVEX_ROOT of the test process and of every child it starts.
#pragma once

#include <filesystem>
#include <string>

namespace OrvexTest {

class Sandbox {
public:
    explicit Sandbox(bool asOrvexRoot = true);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    // `absolute` ("/var/lib/...") inside the sandbox.
    std::filesystem::path Under(const std::string& absolute) const;

    void WriteFile(const std::filesystem::path& path, const std::string& content) const;
    static std::string ReadFile(const std::filesystem::path& path);

private:
    std::filesystem::path root_;
    bool asRoot_;
    std::string previousRoot_;
    bool hadPreviousRoot_ = false;
};

} // namespace OrvexTest
