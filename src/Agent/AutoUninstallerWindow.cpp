#include "AutoUninstallerWindow.h"

#include "ui_AutoUninstaller.h"

#include <QMouseEvent>
#include <QWindow>

AutoUninstallerWindow::AutoUninstallerWindow()
    : QWidget(nullptr, Qt::Dialog)
    , ui_(std::make_unique<Ui::AutoUninstaller>())
{
    ui_->setupUi(this);
}

AutoUninstallerWindow::~AutoUninstallerWindow() = default;

void AutoUninstallerWindow::onUninstall() { emit uninstallRequested(); }

void AutoUninstallerWindow::onClose() { emit closeRequested(); }

void AutoUninstallerWindow::mousePressEvent(QMouseEvent* event)
{
    if (!movable_ || event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Let the window manager move it where it can; otherwise follow the pointer.
    if (windowHandle() != nullptr && windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    dragging_ = true;
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
    event->accept();
}

void AutoUninstallerWindow::mouseMoveEvent(QMouseEvent* event)
{
    if (!dragging_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    move(event->globalPosition().toPoint() - dragOffset_);
    event->accept();
}

void AutoUninstallerWindow::mouseReleaseEvent(QMouseEvent* event)
{
    dragging_ = false;
    QWidget::mouseReleaseEvent(event);
}
