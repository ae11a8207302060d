// Which configuration a process logs with, and the lookup every message pays.
//
// The configuration in force is published through one atomic pointer: the
// first GetLogger loads the process's embedded document (if any) under a
// mutex, later calls only read the pointer and search an immutable index.
// Configurations are never destroyed, so a logger handed out stays valid even
// while static destructors or detached threads run at exit.
#include "Orvex/Logger.h"
#include "Orvex/LoggerPlatform.h"
#include "Orvex/LoggerRegistry.h"

#include "Configuration.h"
#include "Document.h"
#include "SafeFile.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace Orvex::Logger {

namespace {

using Detail::Configuration;

enum class Source { None, Embedded, File };

struct State {
    std::mutex mutex;
    Source source = Source::None;
    std::filesystem::path file;
    std::vector<std::unique_ptr<Configuration>> kept;
};

State& TheState()
{
    static State* state = new State; // never destroyed: see above
    return *state;
}

// What a process without a usable document looks contexts up in.
const Configuration* NoLoggers()
{
    static const Configuration* none = new Configuration; // never destroyed: see above
    return none;
}

std::atomic<const Configuration*> Current { nullptr };

void Report(const char* what, const std::vector<std::string>& problems)
{
    for (std::string problem : problems) {
        for (char& c : problem)
            if (c == '\n')
                c = ' ';
        while (!problem.empty() && problem.back() == ' ')
            problem.pop_back();
        std::fprintf(stderr, "logging configuration (%s): %s\n", what, problem.c_str());
    }
}

void FlushAtExit()
{
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    for (const auto& configuration : state.kept)
        configuration->Flush();
}

// Publishes `configuration` (kept for the life of the process).
void Install(State& state, std::unique_ptr<Configuration> configuration)
{
    if (state.kept.empty())
        std::atexit(FlushAtExit);
    Current.store(configuration.get(), std::memory_order_release);
    state.kept.push_back(std::move(configuration));
}

std::string OwnExecutable()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return {};
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The first look at the process: its embedded configuration, if it carries one.
void InitializeLocked(State& state)
{
    if (Current.load(std::memory_order_acquire) != nullptr)
        return;
    // Exported by the executable's generated source (orvex_embed_logger_config):
    // begin and end of the document, then of the property list.
    const auto* sections = static_cast<const char* const*>(::dlsym(RTLD_DEFAULT, "OrvexLoggerEmbeddedSections"));
    if (sections == nullptr || sections[0] == nullptr || sections[1] < sections[0]) {
        Current.store(NoLoggers(), std::memory_order_release);
        return;
    }
    state.source = Source::Embedded;

    Json::Value document;
    std::string error;
    std::vector<std::string> problems;
    std::unique_ptr<Configuration> configuration;
    if (Detail::ParseDocument(sections[0], static_cast<std::size_t>(sections[1] - sections[0]), document, &error))
        configuration = Configuration::Build(document, problems);
    else
        problems.push_back("not a JSON object: " + error);
    Report("embedded", problems);
    if (configuration)
        Install(state, std::move(configuration));
    else
        Current.store(NoLoggers(), std::memory_order_release);

    // An application that carries a configuration makes itself known to logger_dump.
    const std::string executable = OwnExecutable();
    if (!executable.empty()) {
        const boost::filesystem::path path = Platform::GetRegistryPath();
        if (auto registry = Factory::CreateRegistry(path))
            registry->Register(executable); // says itself why it cannot
        else
            Detail::ReportToStandardError(
                "logger registry: cannot register in " + path.string() + ": refusing it: it is not a regular file");
    }
}

const Configuration* Initialize()
{
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    InitializeLocked(state);
    return Current.load(std::memory_order_acquire);
}

} // namespace

Logger* GetLogger(const char* context)
{
    const Configuration* configuration = Current.load(std::memory_order_acquire);
    if (configuration == nullptr)
        configuration = Initialize();
    return configuration->Find(context);
}

bool ConfigureFromFile(const std::filesystem::path& path)
{
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    InitializeLocked(state);
    if (state.source == Source::Embedded)
        return false;
    if (state.source == Source::File)
        return state.file == path;

    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > Detail::MaxDocumentSize)
        return false;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof())
        return false;

    Json::Value document;
    std::string error;
    std::vector<std::string> problems;
    if (!Detail::ParseDocument(text.data(), text.size(), document, &error)) {
        problems.push_back("not a JSON object: " + error);
        Report(path.c_str(), problems);
        return false;
    }
    std::unique_ptr<Configuration> configuration = Configuration::Build(document, problems);
    Report(path.c_str(), problems);
    if (!configuration)
        return false;
    Install(state, std::move(configuration));
    state.source = Source::File;
    state.file = path;
    return true;
}

} // namespace Orvex::Logger
