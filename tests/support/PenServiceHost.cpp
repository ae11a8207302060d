/*
 * Runs a TovService for the lifetime of the host object: the constructor starts it or throws, and
 * the destructor stops it.
 */
#include "PenServiceHost.h"

#include <stdexcept>

#include "TestUserAccess.h"
#include "TovService.h"

namespace OrvexTest {

PenServiceHost::PenServiceHost()
    : PenServiceHost(TovServiceSettings::Defaults())
{
}

namespace {

// Takes the settings by value, so the grant goes into a copy and the caller's own settings stay as
// they were.
TovServiceSettings GrantingTheTestUser(TovServiceSettings settings)
{
    GrantTheTestUser(settings);
    return settings;
}

} // namespace

PenServiceHost::PenServiceHost(const TovServiceSettings& settings)
    : service_(std::make_unique<TovService>(GrantingTheTestUser(settings)))
{
    if (!service_->Start())
        throw std::runtime_error("the TOV service did not start (socket " + settings.socketPath.string() + ", store "
            + settings.storePath.string() + ")");
}

PenServiceHost::~PenServiceHost() { service_->Stop(); }

} // namespace OrvexTest
