// The registry of the applications that carry a logging configuration: each
// such process adds its own executable when its logging starts; logger_dump
// lists them.
#pragma once

#include <boost/filesystem/path.hpp>

#include <map>
#include <memory>
#include <string>

namespace Orvex::Logger {

struct RegisteredApplication {
    std::string path; // the application's executable; may be empty
};

class Registry {
public:
    virtual ~Registry() = default;

    // Every registered application, keyed by its executable's path. Empty when
    // nothing has been registered yet or the registry cannot be read (also
    // when a link or anything but a regular file stands at its path). Takes
    // no lock and says nothing.
    virtual std::map<std::string, RegisteredApplication> GetApplications() const = 0;

    // Adds `path` (kept once however often it is added). Safe against other
    // processes registering at the same time: they wait on a lock that only
    // the registry's own user can take (a 0600 file "<registry>.lock"
    // beside it), never on one another user can hold. The registry is
    // replaced whole (mode 0644), never written through a link. False when
    // the registry cannot be written (said on standard error), or when
    // `path` holds a NUL.
    virtual bool Register(const std::string& path) = 0;
};

namespace Factory {

// The registry stored at `path` (see Platform::GetRegistryPath). Empty when
// there cannot be a registry there (the path names something other than a
// regular file). Opening changes nothing on disk; the first Register creates
// the file and its directory.
std::shared_ptr<Registry> CreateRegistry(const boost::filesystem::path& path);

} // namespace Factory

} // namespace Orvex::Logger
