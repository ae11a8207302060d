// The ink router of a user session: routes the ink of the session's pens to
// the applications that take it. Hosted by the session agent, which starts it
// while the session is active.
#pragma once

#include <memory>

namespace OrvexInkRouter {

class __attribute__((visibility("default"))) InkRouterService {
public:
    virtual ~InkRouterService() = default;

    // True when the router now runs (also when it already ran).
    virtual bool Start() = 0;
    // Stops a running router; nothing happens when it does not run.
    virtual void Stop() = 0;
};

// A router, not yet running. Logs under "KelvoInkRouter".
__attribute__((visibility("default"))) std::shared_ptr<InkRouterService> CreateInkRouterService();

} // namespace OrvexInkRouter
