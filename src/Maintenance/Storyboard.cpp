/*
 * Maps a storyboard name and scene identifier to a window controller that carries a loader
 * function. The loader does not run here: the controller calls it when its window is first asked
 * for. Each loader makes the content controller as a child of the window controller, fills the
 * given window from its form and wires the widgets. It calls setView() last, because that runs
 * viewDidLoad().
 */
#include "Storyboard.h"

#include "ScriptOperationViewController.h"
#include "ScriptOperationWindowController.h"
#include "WelcomeViewController.h"
#include "ui_ScriptOperation.h"
#include "ui_Welcome.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

namespace Storyboard {
namespace {

ViewController* LoadWelcome(WindowController& controller, QWidget& window)
{
    auto* content = new WelcomeViewController(&controller);
    // The form object only holds pointers. The widgets it makes belong to the window, so it may go
    // out of scope here.
    Ui::Welcome form;
    form.setupUi(&window);
    content->status = form.statusLabel;
    // Opens in the middle of the screen it appears on, at the size its layout gives it.
    window.resize(window.size().expandedTo(window.minimumSizeHint()));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window.setGeometry(
            QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window.size(), screen->availableGeometry()));
    QObject::connect(form.repairButton, &QPushButton::clicked, content,
        [content, button = form.repairButton] { content->repair(button); });
    QObject::connect(form.uninstallButton, &QPushButton::clicked, content,
        [content, button = form.uninstallButton] { content->uninstall(button); });
    content->setView(&window);
    return content;
}

ViewController* LoadScriptOperation(WindowController& controller, QWidget& window)
{
    auto* content = new ScriptOperationViewController(&controller);
    Ui::ScriptOperation form;
    form.setupUi(&window);
    // Needed before setView(), whose viewDidLoad() sets up the bar through this pointer.
    content->progress = form.progress;
    // The window shows the running operation: its title and its text.
    QObject::connect(content, &ScriptOperationViewController::operationChanged, form.operationLabel, &QLabel::setText);
    QObject::connect(content, &ScriptOperationViewController::operationChanged, &window, &QWidget::setWindowTitle);
    content->setView(&window);
    return content;
}

} // namespace

QObject* InstantiateController(const QString& name, const QString& identifier, QObject* parent)
{
    if (name != QLatin1String("Main"))
        return nullptr;
    if (identifier == QLatin1String("Welcome"))
        return new WindowController(LoadWelcome, parent);
    if (identifier == QLatin1String("ScriptOperation"))
        return new ScriptOperationWindowController(LoadScriptOperation, parent);
    return nullptr;
}

} // namespace Storyboard
