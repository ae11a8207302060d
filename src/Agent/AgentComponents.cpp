// The platform's own session monitor, services and uninstall offer.
#include "Agent.h"
#include "AutoUninstaller.h"

#include "OrvexSystem/Qt/MainQueue.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

// The aspect lock keeps the aspect of the session's primary screen as Qt
// sees it (its geometry, turned with the screen): handed to the manager now
// and whenever the primary screen or its geometry changes. Qt's screens live
// on the main thread; without a GUI application (no window system) the
// manager hears of no screen and the config file's aspect alone applies.
std::shared_ptr<OrvexMappingManager::MappingManager> CreateMappingManager()
{
    std::shared_ptr<OrvexMappingManager::MappingManager> manager = OrvexMappingManager::Create();
    std::weak_ptr<OrvexMappingManager::MappingManager> weak = manager;
    OrvexSystem::MainQueue::Async([weak] {
        auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
        if (application == nullptr)
            return;
        auto hand = [weak] {
            const auto manager = weak.lock();
            if (!manager)
                return;
            const QScreen* screen = QGuiApplication::primaryScreen();
            const QSize size = screen != nullptr ? screen->geometry().size() : QSize();
            if (size.width() > 0 && size.height() > 0)
                manager->SetScreenAspect(uint32_t(size.width()), uint32_t(size.height()));
            else
                manager->SetScreenAspect(0, 0);
        };
        auto follow = [application, hand](QScreen* screen) {
            if (screen != nullptr)
                QObject::connect(screen, &QScreen::geometryChanged, application, hand);
        };
        QObject::connect(
            application, &QGuiApplication::primaryScreenChanged, application, [hand, follow](QScreen* screen) {
                follow(screen);
                hand();
            });
        follow(QGuiApplication::primaryScreen());
        hand();
    });
    return manager;
}

} // namespace

Agent::Components Agent::PlatformComponents()
{
    Components components;
    components.createSessionMonitor = OrvexOS::SessionMonitor::Create;
    components.createInkRouter = OrvexInkRouter::CreateInkRouterService;
    components.createMappingManager = CreateMappingManager;
    components.createPenManager = OrvexPenManager::Create;
    components.enableUninstallOffer = AutoUninstallerEnable;
    components.disableUninstallOffer = AutoUninstallerDisable;
    return components;
}
