/*
 * Subscribes to one D-Bus signal for each observer and name, and passes posts on to the callback
 * registered for them. AddObserver drops an earlier registration of the same pair, makes sure of
 * the connection and hooks up a receiver; QtDBus then calls the receiver's Deliver, which checks
 * name and sender before it calls out. The state holds the connection's name, the receivers it
 * owns and the users of known senders; a new connection clears the users and hooks the receivers
 * up again.
 */
#include "OrvexSystem/Qt/SystemNotificationCenter.h"

#include "NotificationReceiver.h"

#include "OrvexSystem/SystemNotification.h"

#include <QDBusConnectionInterface>
#include <QDBusReply>

#include <atomic>
#include <cstdlib>
#include <map>
#include <utility>

namespace OrvexSystem {

namespace {
// Compared at each delivery, 0 being root. A change also counts for senders already looked up, as
// senderUsers keeps users, not verdicts.
std::atomic<uid_t> trustedSender { 0 };
}

struct SystemNotificationCenter::State {
    QString address; // the bus address the connection was made to (empty: the system bus)
    QString connectionName;
    // Numbers the connection names, so that a new connection does not take the name of the one
    // just dropped.
    unsigned generation = 0;
    std::map<QString, uint> senderUsers; // unique names are never reused on one bus
    std::map<std::pair<void*, std::string>, std::unique_ptr<Detail::NotificationReceiver>> receivers;

    QDBusConnection Connection() const { return QDBusConnection(connectionName); }

    static QString WantedAddress() { return QString::fromLocal8Bit(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")); }

    bool Hook(Detail::NotificationReceiver* receiver)
    {
        // The empty service name accepts the signal from any sender, which is why Deliver has to
        // ask who sent it.
        return Connection().connect(QString(), NotificationObjectPath, NotificationInterface, NotificationMember,
            QStringList { QString::fromStdString(receiver->Name()) }, QStringLiteral("s"), receiver,
            SLOT(Deliver(QDBusMessage)));
    }

    // A live connection to the bus the environment names; existing
    // observations move over when the connection had to be made anew.
    bool EnsureConnected()
    {
        if (!connectionName.isEmpty() && Connection().isConnected() && address == WantedAddress())
            return true;
        if (!connectionName.isEmpty())
            QDBusConnection::disconnectFromBus(connectionName);
        // On another bus the same unique name, say :1.5, can belong to another user's process.
        senderUsers.clear();
        address = WantedAddress();
        connectionName = QStringLiteral("orvex-system-notifications-%1").arg(++generation);
        QDBusConnection connection = address.isEmpty()
            ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName)
            : QDBusConnection::connectToBus(address, connectionName);
        if (!connection.isConnected())
            return false;
        for (auto& [key, receiver] : receivers)
            Hook(receiver.get());
        return true;
    }

    bool FromTrustedSender(const QString& sender)
    {
        auto known = senderUsers.find(sender);
        if (known == senderUsers.end()) {
            // A failed lookup refuses this post but is not stored, so the sender's next post asks
            // the bus again.
            QDBusReply<uint> user = Connection().interface()->serviceUid(sender);
            if (!user.isValid())
                return false;
            known = senderUsers.emplace(sender, user.value()).first;
        }
        return known->second == trustedSender.load();
    }
};

namespace Detail {

NotificationReceiver::NotificationReceiver(SystemNotificationCenter* center, void* observer,
    SystemNotificationCenter::Callback callback, std::string name, std::function<bool(const QString&)> trusted)
    : center_(center)
    , observer_(observer)
    , callback_(callback)
    , name_(std::move(name))
    , trusted_(std::move(trusted))
{
}

void NotificationReceiver::Deliver(const QDBusMessage& message)
{
    // The callback is null once the observer was removed. A post without arguments yields an empty
    // string here.
    if (callback_ == nullptr || message.arguments().value(0).toString().toStdString() != name_)
        return;
    if (!trusted_(message.service()))
        return;
    callback_(center_, observer_, name_);
}

} // namespace Detail

SystemNotificationCenter::SystemNotificationCenter()
    : state_(std::make_unique<State>())
{
}

SystemNotificationCenter::~SystemNotificationCenter() = default;

SystemNotificationCenter* SystemNotificationCenter::Get()
{
    static SystemNotificationCenter center;
    return &center;
}

bool SystemNotificationCenter::AddObserver(void* observer, Callback callback, const std::string& name)
{
    RemoveObserver(observer, name);
    if (!state_->EnsureConnected())
        return false;
    // The plain state pointer is followed only while the callback is set: in a silenced receiver
    // Deliver returns before using it.
    auto receiver = std::make_unique<Detail::NotificationReceiver>(this, observer, callback, name,
        [state = state_.get()](const QString& sender) { return state->FromTrustedSender(sender); });
    if (!state_->Hook(receiver.get()))
        return false;
    state_->receivers.emplace(std::make_pair(observer, name), std::move(receiver));
    return true;
}

void SystemNotificationCenter::RemoveObserver(void* observer, const std::string& name)
{
    auto found = state_->receivers.find({ observer, name });
    if (found == state_->receivers.end())
        return;
    // Taken out of the map's ownership first: erasing would otherwise delete it at once, while
    // deleteLater waits for the event loop.
    Detail::NotificationReceiver* receiver = found->second.release();
    state_->receivers.erase(found);
    state_->Connection().disconnect(QString(), NotificationObjectPath, NotificationInterface, NotificationMember,
        QStringList { QString::fromStdString(name) }, QStringLiteral("s"), receiver, SLOT(Deliver(QDBusMessage)));
    // A post already queued for the receiver must find it silent, not gone.
    receiver->Silence();
    receiver->deleteLater();
}

void SystemNotificationCenter::SetTrustedSenderForTesting(uid_t uid) { trustedSender = uid; }

} // namespace OrvexSystem
