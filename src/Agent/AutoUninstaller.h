// The uninstall offer: once no client application of the platform is left,
// a floating dialog offers to uninstall the platform, at most once until
// clients appear again.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>

#include <functional>
#include <memory>
#include <string>

namespace OrvexSystem {
class SystemNotificationCenter;
}

class AutoUninstallerDialog;
class AutoUninstallerWindow;

// The names of the daemon's two notifications.
inline constexpr const char* ClientsAppearedNotification = "OrvexKelvoCoreClientsAppeared";
inline constexpr const char* ClientsDisappearedNotification = "OrvexKelvoCoreClientsDisappeared";

// The listener. Lives on the main thread, where every call below is made.
class AutoUninstaller {
public:
    AutoUninstaller();
    ~AutoUninstaller();
    AutoUninstaller(const AutoUninstaller&) = delete;
    AutoUninstaller& operator=(const AutoUninstaller&) = delete;

    void enable();
    void disable();
    void onNotification(const std::string& name);

    // The dialog's controller, created on first use (its window is not loaded by this).
    AutoUninstallerDialog* dialog();

    bool asked() const { return asked_; }
    void setAsked(bool asked) { asked_ = asked; }

private:
    bool asked_ = false;
    std::unique_ptr<AutoUninstallerDialog> dialog_;
};

// The notification callback: hands the name to the observer (an AutoUninstaller).
void AutoUninstallerOnNotification(
    OrvexSystem::SystemNotificationCenter* center, void* observer, const std::string& name);

// Switch the offer on and off; callable from any thread, carried out on the
// main thread (they wait for its event loop).
void AutoUninstallerEnable();
void AutoUninstallerDisable();

// The command line handed to "/bin/sh -c" when the user accepts: the
// maintenance application's executable, blanks escaped, with "uninstall".
// The agent runs it as a child that it does not wait for, and tells the
// person when it ends having changed nothing (UninstallLaunch).
std::string UninstallCommand();

// The dialog's controller: loads its window from the form on first use.
class AutoUninstallerDialog : public QObject {
    Q_OBJECT
public:
    AutoUninstallerDialog();
    ~AutoUninstallerDialog() override;

    QWidget* window(); // loads the window when it is not loaded yet
    bool isWindowLoaded() const { return window_ != nullptr; }

    void showWindow(void* sender);
    void close();

    void onUninstall();
    void onClose();

    // Tests only: the maintenance application's executable (fixed at build
    // time otherwise); empty for the fixed one.
    static void SetMaintenanceToolForTesting(std::string path);

private:
    void windowDidLoad();

    std::unique_ptr<AutoUninstallerWindow> window_;
};

namespace AutoUninstallerPlacement {

// The dialog's origin in coordinates that grow upwards (the frame's
// bottom-left corner): centred horizontally on the screen's full frame, 100
// points above its vertical centre.
QPointF WindowOrigin(const QRectF& screenFrame, const QRectF& windowFrame);

// The same rectangle in the other direction of y. `axis` is, in Qt's
// coordinates (y grows downwards), the bottom edge of the primary screen,
// where coordinates that grow upwards have their origin. Its own inverse.
QRectF FlipVertically(const QRectF& rect, qreal axis);

// Where to move a window of `windowSize` on the main (primary) screen
// `screenGeometry`, both in Qt's coordinates: WindowOrigin, converted once.
QPoint TopLeft(const QRect& screenGeometry, const QSize& windowSize);

} // namespace AutoUninstallerPlacement
