#include "ScriptOperationWindowController.h"

#include "AppDelegate.h"
#include "AuthorizationExecute.h"
#include "MaintenanceApplication.h"
#include "ScriptOperationViewController.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <cmath>

void ScriptOperationWindowController::launch(const QString& title, const QString& script,
    OrvexSystem::Authority& authority, OrvexSystem::AuthorizationRef authorization,
    std::function<void(bool)> completion)
{
    if (auto* content = qobject_cast<ScriptOperationViewController*>(contentViewController()))
        content->setOperation(title);
    showWindow(nullptr);

    // A thread of its own, not Qt's global pool: the pool has as many threads
    // as CPUs, and Qt's painting hands work to it and waits, so a script
    // blocking the pool's only thread would freeze the window. The reference
    // stays valid while this runs: termination, which frees it, is refused
    // until the completion has run.
    if (worker_.joinable())
        worker_.join(); // the previous operation's thread, already past its completion
    worker_ = std::thread(
        [this, &authority, authorization, commandLine = script.toStdString(), completion = std::move(completion)] {
            bool succeeded = ExecuteShellScript(authority, commandLine, authorization);
            QMetaObject::invokeMethod(
                this,
                [this, completion, succeeded] {
                    close();
                    completion(succeeded);
                },
                Qt::QueuedConnection);
        });
}

ScriptOperationWindowController::~ScriptOperationWindowController()
{
    // Normally long done: termination waits for the operation's end.
    if (worker_.joinable())
        worker_.join();
}

QPoint ScriptOperationWindowController::Placement(const QRect& screen, const QSize& window)
{
    // With y growing upwards from the screen's bottom edge, the window's
    // bottom-left corner is at (sx + sw/2 - w/2, sh/2 - h/2 + 50): 50 points
    // above the centre. Qt places the top edge, measured downwards from the
    // screen's top: top = sy + sh - bottom - h.
    const double x = screen.x() + screen.width() * 0.5 - window.width() * 0.5;
    const double bottom = screen.height() * 0.5 - window.height() * 0.5 + 50;
    const double top = screen.y() + screen.height() - bottom - window.height();
    return QPoint(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(top)));
}

bool ScriptOperationWindowController::windowShouldClose()
{
    auto* application = MaintenanceApplication::shared();
    return application == nullptr
        || application->delegate()->applicationShouldTerminate() == AppDelegate::TerminateReply::Now;
}

void ScriptOperationWindowController::windowDidLoad()
{
    recenter();
    WindowController::windowDidLoad();
}

void ScriptOperationWindowController::recenter()
{
    QWidget* shown = window();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (shown == nullptr || screen == nullptr)
        return;
    shown->move(Placement(screen->geometry(), shown->frameGeometry().size()));
}
