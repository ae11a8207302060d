// The operation window: shows the operation's title while its script runs as
// root on a thread of its own, then closes and reports on the main thread.
#pragma once

#include "WindowController.h"

#include "OrvexSystem/Authority.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <functional>
#include <thread>

class ScriptOperationWindowController : public WindowController {
    Q_OBJECT
public:
    using WindowController::WindowController;
    // Waits for a script still running.
    ~ScriptOperationWindowController() override;

    // Returns at once. `completion` runs once, on the main thread, after the
    // window has closed, with the script's success.
    void launch(const QString& title, const QString& script, OrvexSystem::Authority& authority,
        OrvexSystem::AuthorizationRef authorization, std::function<void(bool)> completion);

    // Top-left of a window of `window` size centred on `screen` and lifted 50
    // points above its centre, in Qt's coordinates (y grows downwards). Not clamped.
    static QPoint Placement(const QRect& screen, const QSize& window);

    // The user closing the window while the operation runs is a termination
    // request, refused like any other.
    bool windowShouldClose() override;

protected:
    void windowDidLoad() override;

private:
    void recenter();

    std::thread worker_; // runs the script and waits for it
};
