/*
 * Carries jobs to the application object's thread through Qt's meta-object calls: queued for
 * Async, blocking for Sync, with a direct call for a Sync caller already on that thread.
 */
#include "OrvexSystem/Qt/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace OrvexSystem::MainQueue {

bool IsMainThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

void Async(std::function<void()> job)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !job)
        return;
    QMetaObject::invokeMethod(app, std::move(job), Qt::QueuedConnection);
}

void Sync(const std::function<void()>& job)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !job)
        return;
    // A blocking queued call to the caller's own thread would deadlock.
    if (IsMainThread())
        job();
    else
        QMetaObject::invokeMethod(
            app, [&job] { job(); }, Qt::BlockingQueuedConnection);
}

} // namespace OrvexSystem::MainQueue
