/*
 * Creates a window on demand and tells closes made by the program from those made by the user.
 * window() is the one place that loads, and contentViewController() and showWindow() go through
 * it. close() raises closing_ around its call, and the window's closeEvent() asks
 * windowShouldClose() only while that flag is down.
 */
#include "WindowController.h"

#include "MaintenanceApplication.h"

#include <QAction>
#include <QCloseEvent>
#include <QKeySequence>
#include <QWidget>

// A top-level window that asks its controller before the user closes it and
// offers the quit shortcut.
class ControllerWindow final : public QWidget {
public:
    explicit ControllerWindow(WindowController& controller)
        : controller_(controller)
    {
        auto* quit = new QAction(this);
        quit->setShortcut(QKeySequence::Quit);
        quit->setShortcutContext(Qt::WindowShortcut);
        connect(quit, &QAction::triggered, this, [] {
            if (auto* application = MaintenanceApplication::shared())
                application->terminate(nullptr);
        });
        addAction(quit);
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        if (!controller_.closing_ && !controller_.windowShouldClose())
            event->ignore();
        else
            event->accept();
    }

private:
    WindowController& controller_;
};

WindowController::WindowController(Loader loader, QObject* parent)
    : QObject(parent)
    , loader_(std::move(loader))
{
}

WindowController::~WindowController() { delete window_; }

QWidget* WindowController::window()
{
    if (window_ == nullptr && loader_) {
        // Stored before the loader and windowDidLoad() run, so a nested call to window() returns
        // this window and does not load a second one.
        window_ = new ControllerWindow(*this);
        content_ = loader_(*this, *window_);
        windowDidLoad();
    }
    return window_;
}

ViewController* WindowController::contentViewController()
{
    // Called for its loading effect, since content_ is null until then.
    window();
    return content_;
}

void WindowController::showWindow(QObject*)
{
    QWidget* shown = window();
    if (shown == nullptr)
        return;
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void WindowController::close()
{
    if (window_ == nullptr)
        return;
    closing_ = true;
    // The close event is delivered inside this call, so the flag covers it.
    window_->close();
    closing_ = false;
}
