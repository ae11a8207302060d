/*
 * Shows the uninstall offer when the last client goes away and starts the maintenance tool if the
 * person accepts. The enable function makes a single listener on the main thread, which observes
 * two system bus notifications. Their callback goes through AutoUninstallerOnNotification to
 * onNotification, which opens or closes the dialog and keeps the asked flag. The dialog's buttons
 * come back as signals; accepting builds the command line and passes it to UninstallLaunch. The
 * listener must stop observing before it is destroyed, because the notification center is given
 * its bare address.
 */
#include "AutoUninstaller.h"

#include "AutoUninstallerWindow.h"
#include "Paths.h"
#include "UninstallLaunch.h"

#include "Orvex/Logger.h"
#include "OrvexSystem/Qt/MainQueue.h"
#include "OrvexSystem/Qt/SystemNotificationCenter.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <cstdlib>
#include <utility>

namespace {

// The offer's own progress, apart from the agent's lines.
constexpr const char* OfferLogContext = "KelvoUninstallOffer";

// Main thread only.
std::shared_ptr<AutoUninstaller> instance;

std::string& MaintenanceToolForTesting()
{
    // Empty means that the path fixed at build time is used. The reference lets the setter write
    // the same string that UninstallCommand reads.
    static std::string path;
    return path;
}

} // namespace

// ---------------------------------------------------------------------------
// AutoUninstaller

AutoUninstaller::AutoUninstaller() = default;
AutoUninstaller::~AutoUninstaller() = default;

// A failed subscription is logged and the other is still tried.
void AutoUninstaller::enable()
{
    auto* center = OrvexSystem::SystemNotificationCenter::Get();
    for (const char* name : { ClientsAppearedNotification, ClientsDisappearedNotification }) {
        if (!center->AddObserver(this, AutoUninstallerOnNotification, name))
            Orvex::Logger::Log("KelvoAgent", 1, "Failed to observe %s on the system bus.", name);
    }
}

// Observation ends first, so that no later notification reopens the dialog or reaches a listener
// about to be destroyed.
void AutoUninstaller::disable()
{
    auto* center = OrvexSystem::SystemNotificationCenter::Get();
    center->RemoveObserver(this, ClientsAppearedNotification);
    center->RemoveObserver(this, ClientsDisappearedNotification);
    if (asked())
        dialog()->close();
}

void AutoUninstaller::onNotification(const std::string& name)
{
    // Clients are back: the offer is withdrawn and rearmed, so the next disappearance may ask
    // again.
    if (name == ClientsAppearedNotification) {
        dialog()->close();
        setAsked(false);
    }
    // A repeated disappearance is ignored while asked is set. Closing the dialog does not clear
    // the flag, so a declined offer stays declined until clients appear.
    if (name == ClientsDisappearedNotification && !asked()) {
        Orvex::Logger::Log(OfferLogContext, 4, "Showing the uninstall offer...");
        dialog()->showWindow(this);
        setAsked(true);
    }
}

AutoUninstallerDialog* AutoUninstaller::dialog()
{
    if (!dialog_)
        dialog_ = std::make_unique<AutoUninstallerDialog>();
    return dialog_.get();
}

void AutoUninstallerOnNotification(OrvexSystem::SystemNotificationCenter*, void* observer, const std::string& name)
{
    // The cast is valid because enable registers its own AutoUninstaller pointer as the observer.
    static_cast<AutoUninstaller*>(observer)->onNotification(name);
}

void AutoUninstallerEnable()
{
    OrvexSystem::MainQueue::Sync([] {
        // A second enable keeps the existing listener, so nothing is subscribed twice.
        if (instance)
            return;
        instance = std::make_shared<AutoUninstaller>();
        instance->enable();
    });
}

void AutoUninstallerDisable()
{
    OrvexSystem::MainQueue::Sync([] {
        if (instance)
            instance->disable();
        // Releases the listener, and with it the dialog and its window; a later enable starts
        // afresh with asked false. Without a listener this does nothing.
        instance.reset();
    });
}

std::string UninstallCommand()
{
    // Blanks escaped for the shell; the path is fixed at build time.
    const std::string& testing = MaintenanceToolForTesting();
    std::string tool;
    for (const char* c = testing.empty() ? Paths::MaintenanceTool : testing.c_str(); *c != '\0'; ++c) {
        if (*c == ' ')
            tool += '\\';
        tool += *c;
    }
    return tool + " uninstall";
}

// ---------------------------------------------------------------------------
// AutoUninstallerDialog

AutoUninstallerDialog::AutoUninstallerDialog() = default;
// Defined here, where AutoUninstallerWindow is a complete type, as the unique_ptr needs for
// deletion.
AutoUninstallerDialog::~AutoUninstallerDialog() = default;

QWidget* AutoUninstallerDialog::window()
{
    if (!window_) {
        window_ = std::make_unique<AutoUninstallerWindow>();
        connect(window_.get(), &AutoUninstallerWindow::uninstallRequested, this, &AutoUninstallerDialog::onUninstall);
        connect(window_.get(), &AutoUninstallerWindow::closeRequested, this, &AutoUninstallerDialog::onClose);
        // Must follow the assignment of window_, which windowDidLoad uses directly.
        windowDidLoad();
    }
    return window_.get();
}

void AutoUninstallerDialog::showWindow(void*)
{
    QWidget* shown = window();
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void AutoUninstallerDialog::close()
{
    // Tests the member instead of calling window(), so that closing never loads a window just to
    // close it.
    if (window_)
        window_->close();
}

void AutoUninstallerDialog::windowDidLoad()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect screenFrame = screen != nullptr ? screen->geometry() : QRect(0, 0, 0, 0);
    const QPoint topLeft = AutoUninstallerPlacement::TopLeft(screenFrame, window_->frameGeometry().size());

    window_->setMovableByWindowBackground(true);
    // Changing a window flag hides a visible widget in Qt, so this is done at loading, before
    // showWindow calls show.
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    QPalette palette = window_->palette();
    palette.setColor(QPalette::Window, Qt::white);
    window_->setPalette(palette);
    window_->setAutoFillBackground(true);
    window_->move(topLeft);
}

void AutoUninstallerDialog::onUninstall()
{
    // Start returns at once, so the dialog closes without waiting for the tool.
    UninstallLaunch::Start(UninstallCommand());
    close();
}

void AutoUninstallerDialog::onClose() { close(); }

void AutoUninstallerDialog::SetMaintenanceToolForTesting(std::string path)
{
    MaintenanceToolForTesting() = std::move(path);
}

// ---------------------------------------------------------------------------
// Placement

namespace AutoUninstallerPlacement {

QPointF WindowOrigin(const QRectF& screenFrame, const QRectF& windowFrame)
{
    // The 100 is added because y grows upwards here; in Qt's own coordinates it would push the
    // window down.
    return { screenFrame.x() + screenFrame.width() * 0.5 - windowFrame.width() * 0.5,
        screenFrame.y() + screenFrame.height() * 0.5 - windowFrame.height() * 0.5 + 100 };
}

QRectF FlipVertically(const QRectF& rect, qreal axis)
{
    return { rect.x(), axis - rect.y() - rect.height(), rect.width(), rect.height() };
}

QPoint TopLeft(const QRect& screenGeometry, const QSize& windowSize)
{
    // Uses y plus height because QRect::bottom() is one less than the true edge.
    const qreal axis = screenGeometry.y() + screenGeometry.height();
    const QRectF screenUp = FlipVertically(QRectF(screenGeometry), axis);
    const QPointF origin = WindowOrigin(screenUp, QRectF(QPointF(), QSizeF(windowSize)));
    // On a 1920x1080 screen at 0,0 a 400x200 window gets origin (760, 540) upwards; flipped, y is
    // 1080 - 540 - 200 = 340, so its centre at 440 lies 100 above the screen's 540.
    return FlipVertically(QRectF(origin, QSizeF(windowSize)), axis).topLeft().toPoint();
}

} // namespace AutoUninstallerPlacement
