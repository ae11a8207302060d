/*
 * Sends one Notify call over the session bus and leaves the answer to a watcher object, so the
 * caller goes on at once. A failure reaches the caller through its callback on either route: from
 * inside Send when there is no bus, or later from the watcher, which needs the thread's event loop
 * to be running.
 */
#include "DesktopNotification.h"

#include "Orvex/Logger.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>

namespace DesktopNotification {

namespace {

// Servers that announce "body-markup" read the body as markup.
QString Escaped(const QString& text) { return text.toHtmlEscaped(); }

} // namespace

bool Send(const QString& summary, const QString& body, std::function<void()> notShown)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Orvex::Logger::Log("KelvoAgent", 1, "Cannot notify \"%s\": no session bus (%s).", summary.toUtf8().constData(),
            bus.lastError().message().toUtf8().constData());
        if (notShown)
            notShown();
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("Notify"));
    QVariantMap hints;
    // The notification specification types urgency as a byte, so a plain int would reach the
    // server with the wrong type; 1 is normal urgency.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("orvex-maintenance-tool"));
    // The C++ types fix the D-Bus signature, hence the casts: uint 0 replaces no earlier
    // notification, and int -1 leaves the display time to the server.
    call << QStringLiteral("Orvex Core") << uint(0) << QStringLiteral("dialog-warning") << summary << Escaped(body)
         << QStringList() << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
        [summary, notShown = std::move(notShown)](QDBusPendingCallWatcher* done) {
            QDBusPendingReply<uint> reply = *done;
            if (reply.isError()) {
                // Without a notification server the bus itself answers
                // (ServiceUnknown, or NoReply from a server that hangs).
                Orvex::Logger::Log("KelvoAgent", 1, "The notification service did not show \"%s\": %s",
                    summary.toUtf8().constData(), reply.error().message().toUtf8().constData());
                if (notShown)
                    notShown();
            }
            done->deleteLater();
        });
    // True means the call is on its way; an error answer can still follow and run the callback.
    return true;
}

} // namespace DesktopNotification
