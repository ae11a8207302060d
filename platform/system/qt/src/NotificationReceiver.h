// One observation of one notification name: the QObject whose slot QtDBus
// calls, on the thread it lives in (the main thread).
#pragma once

#include "OrvexSystem/Qt/SystemNotificationCenter.h"

#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <string>

namespace OrvexSystem::Detail {

class NotificationReceiver : public QObject {
    Q_OBJECT
public:
    NotificationReceiver(SystemNotificationCenter* center, void* observer, SystemNotificationCenter::Callback callback,
        std::string name, std::function<bool(const QString&)> trusted);

    const std::string& Name() const { return name_; }
    void Silence() { callback_ = nullptr; }

public slots:
    void Deliver(const QDBusMessage& message);

private:
    SystemNotificationCenter* center_;
    void* observer_;
    SystemNotificationCenter::Callback callback_;
    std::string name_;
    std::function<bool(const QString&)> trusted_;
};

} // namespace OrvexSystem::Detail
