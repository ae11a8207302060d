// The application object: runs the event loop for the delegate, routes every
// termination request (quit shortcut, closing the operation window, the
// session ending, SIGTERM/SIGINT/SIGHUP) through the delegate, and quits once
// the last window has closed.
#pragma once

#include <QObject>
#include <QStringList>

class AppDelegate;
class QSocketNotifier;

class MaintenanceApplication : public QObject {
    Q_OBJECT
public:
    // A QApplication must exist. There is one instance at a time.
    explicit MaintenanceApplication(AppDelegate& delegate);
    ~MaintenanceApplication() override;

    static MaintenanceApplication* shared();
    AppDelegate* delegate() const { return &delegate_; }

    // Hands `arguments` to the delegate once the event loop runs, and runs it
    // until the application terminates. Returns the delegate's exitStatus().
    int run(const QStringList& arguments);

    // A termination request: quits unless the delegate refuses it. True when
    // the application is terminating.
    bool terminate(QObject* sender);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void checkLastWindow();
    void installSignalHandlers();
    void removeSignalHandlers();

    AppDelegate& delegate_;
    bool terminating_ = false;
    QSocketNotifier* signalNotifier_ = nullptr;
};
