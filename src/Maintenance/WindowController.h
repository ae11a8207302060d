// The controller of one window: loads it from its scene on first use, shows
// and closes it. The window is the content view controller's view.
#pragma once

#include <QObject>

#include <functional>

class QWidget;
class ViewController;

class WindowController : public QObject {
    Q_OBJECT
public:
    // Makes the window with its content from the scene's form and returns the
    // content's view controller (owned by the window controller).
    using Loader = std::function<ViewController*(WindowController& controller, QWidget& window)>;

    explicit WindowController(Loader loader, QObject* parent = nullptr);
    ~WindowController() override;

    // The window, loaded on first use (viewDidLoad, then windowDidLoad).
    QWidget* window();
    bool isWindowLoaded() const { return window_ != nullptr; }
    ViewController* contentViewController();

    // Shows the window in front and gives it the focus.
    void showWindow(QObject* sender);
    // Closes the window; never refused.
    void close();

    // Asked when something other than close() closes the window (the user).
    virtual bool windowShouldClose() { return true; }

protected:
    virtual void windowDidLoad() { }

private:
    friend class ControllerWindow;

    Loader loader_;
    QWidget* window_ = nullptr;
    ViewController* content_ = nullptr;
    bool closing_ = false;
};
