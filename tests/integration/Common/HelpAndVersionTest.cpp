// The daemon and the agent answer --help and --version with a short text and
// status 0 instead of starting: run in a scratch root with no display and no
// bus, they create nothing there and need nothing of it.
#include "Process.h"
#include "Sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

// Runs the built executables once per row, each time in a fresh scratch folder with its own
// environment, and judges them from outside. A row passes when the status is 0, the first output
// line matches, standard error is empty and the root is still an empty folder.
TEST(TheDaemonAndTheAgent, AnswerHelpAndVersionWithoutStarting)
{
    struct Row {
        std::string executable;
        std::vector<std::string> arguments;
        std::string firstLine;
    };
    // When both options are given, the first decides: --version before --help prints the version.
    // The unknown -x does not keep the --help after it from being answered.
    const Row rows[] = {
        { DAEMON, { "--help" }, "Usage: orvexkelvod [--help | --version]" },
        { DAEMON, { "--version" }, "orvexkelvod (Kelvo Core) 2.2.0.6258" },
        { DAEMON, { "--version", "--help" }, "orvexkelvod (Kelvo Core) 2.2.0.6258" },
        { AGENT, { "--help" }, "Usage: orvexkelvoagent [--help | --version]" },
        { AGENT, { "--version" }, "orvexkelvoagent (Kelvo Core) 2.2.0.6258" },
        { AGENT, { "-x", "--help" }, "Usage: orvexkelvoagent [--help | --version]" },
    };
    for (const Row& row : rows) {
        OrvexTest::Sandbox scratch(false);
        // A folder of its own, so that the emptiness check at the end sees only what the
        // executable left there.
        const auto root = scratch.Root() / "root";
        std::filesystem::create_directories(root);
        OrvexTest::ProcessOptions options;
        options.env["ORVEX_ROOT"] = root.string();
        options.env["HOME"] = root.string();
        options.env["XDG_RUNTIME_DIR"] = root.string();
        options.env["XDG_DATA_HOME"] = root.string();
        options.env["XDG_CONFIG_HOME"] = root.string();
        options.env["DISPLAY"] = std::nullopt;
        options.env["WAYLAND_DISPLAY"] = std::nullopt;
        options.env["QT_QPA_PLATFORM"] = std::nullopt;
        // Nothing here creates no-bus, so an attempt to connect would fail instead of reaching the
        // machine's real buses.
        options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + (scratch.Root() / "no-bus").string();
        options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (scratch.Root() / "no-bus").string();
        options.timeout = std::chrono::seconds(10);
        std::vector<std::string> argv { row.executable };
        argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
        const auto result = OrvexTest::Run(argv, options);
        const std::string what = std::filesystem::path(row.executable).filename().string() + " " + row.arguments[0];
        EXPECT_EQ(result.exitStatus, 0) << what << "\n" << result.err;
        // Output without a line end is compared whole, since find then gives npos.
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), row.firstLine) << what;
        EXPECT_EQ(result.err, "") << what;
        EXPECT_TRUE(std::filesystem::is_empty(root)) << what << " created files under its root";
    }
}

} // namespace
