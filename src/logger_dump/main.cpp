// logger_dump [application]
//
// Prints one JSON object, keyed by application ID, holding the logging
// configuration of every registered application, or of the one named. Nothing
// else is ever printed and the exit status is always 0: an application
// without a configuration is simply left out.
#include "Orvex/LoggerPlatform.h"
#include "Orvex/LoggerRegistry.h"

#include <json/value.h>

#include <iostream>
#include <vector>

namespace {

std::vector<boost::filesystem::path> Applications(int argc, char** argv)
{
    std::vector<boost::filesystem::path> applications;
    if (argc > 1) {
        applications.emplace_back(argv[1]); // later arguments are ignored
        return applications;
    }
    try {
        auto registry = Orvex::Logger::Factory::CreateRegistry(Orvex::Logger::Platform::GetRegistryPath());
        if (!registry)
            return applications;
        for (const auto& [key, entry] : registry->GetApplications()) {
            if (!entry.path.empty())
                applications.emplace_back(entry.path);
        }
    } catch (const std::exception&) {
        // Out of memory and the like: the applications listed so far are printed.
    }
    return applications;
}

} // namespace

int main(int argc, char** argv)
{
    Json::Value result(Json::objectValue);
    for (const boost::filesystem::path& application : Applications(argc, argv)) {
        // Each path on its own: whatever one registered file holds, the others are still printed.
        try {
            std::string id;
            Json::Value config;
            if (Orvex::Logger::Platform::GetApplicationIDAndEmbeddedConfig(application, id, config))
                result[id] = config; // a later application with the same ID replaces an earlier one
        } catch (const std::exception&) {
            // Left out without a word, as any other path without a configuration.
        }
    }
    std::cout << result.toStyledString() << std::flush;
    return 0;
}
