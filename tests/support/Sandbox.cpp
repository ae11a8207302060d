/*
 * Makes a uniquely named scratch directory and, if asked, sets ORVEX_ROOT to it, keeping the
 * earlier value for the destructor to restore before it deletes the tree. The variable is shared
 * by the whole process, so overlapping sandboxes that set it must end in reverse order.
 */
#include "Sandbox.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace OrvexTest {

Sandbox::Sandbox(bool asOrvexRoot)
    : asRoot_(asOrvexRoot)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    if (asRoot_) {
        if (const char* previous = std::getenv("ORVEX_ROOT")) {
            hadPreviousRoot_ = true;
            previousRoot_ = previous;
        }
        ::setenv("ORVEX_ROOT", root_.c_str(), 1);
        // A service hosted under a scratch root follows no real input
        // device of the test machine, unless the test asks for it (the VM's).
        ::setenv("ORVEX_TOV_KERNEL_PENS", "0", 0);
    }
}

Sandbox::~Sandbox()
{
    if (asRoot_) {
        if (hadPreviousRoot_)
            ::setenv("ORVEX_ROOT", previousRoot_.c_str(), 1);
        else
            ::unsetenv("ORVEX_ROOT");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// Appending an absolute path with / would discard root_, so leading slashes go first: "//var/lib"
// becomes "var/lib" under the root.
std::filesystem::path Sandbox::Under(const std::string& absolute) const
{
    std::string relative = absolute;
    while (!relative.empty() && relative.front() == '/')
        relative.erase(0, 1);
    return root_ / relative;
}

void Sandbox::WriteFile(const std::filesystem::path& path, const std::string& content) const
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open shows here too, since the stream then stays in its failed state.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

// A missing file reads as empty, without an error.
std::string Sandbox::ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace OrvexTest
