// python3-dbusmock's polkitd on a private system bus, with its call log.
#pragma once

#include "PrivateBus.h"
#include "Process.h"
#include "Sandbox.h"

#include <memory>
#include <string>
#include <vector>

class PolkitMock {
public:
    PolkitMock();

    // Mock controls: the actions CheckAuthorization allows, and a method of
    // the authority replaced or added with Python `code` (dbusmock's AddMethod).
    void SetAllowed(const std::vector<std::string>& actions);
    void AddMethod(const std::string& name, const std::string& in, const std::string& out, const std::string& code);
    // The mock's log of the calls it received.
    std::string Log() const;

private:
    OrvexTest::Sandbox scratch_ { false };
    OrvexTest::PrivateBus bus_;
    std::unique_ptr<OrvexTest::Background> mock_;
};
