/*
 * Turns button clicks, keys and background drags on the offer's window into signals or movement.
 * The window decides nothing itself: uninstallRequested and closeRequested go to the controller,
 * which starts the tool or closes the window. Keys are passed on as clicks on the form's buttons,
 * so they take the same path as the mouse.
 */
#include "AutoUninstallerWindow.h"

#include "ui_AutoUninstaller.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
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

namespace {

// Skips a disabled default button; with a null result, Return is accepted but does nothing.
QPushButton* DefaultButton(const QWidget& window)
{
    for (auto* button : window.findChildren<QPushButton*>())
        if (button->isDefault() && button->isEnabled())
            return button;
    return nullptr;
}

} // namespace

void AutoUninstallerWindow::keyPressEvent(QKeyEvent* event)
{
    // The keypad's Enter carries KeypadModifier, so that one is let through; Ctrl, Shift or Alt
    // combinations go to the base class.
    if (event->modifiers() & ~Qt::KeypadModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Escape:
        ui_->closeButton->click();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The default button whichever control has the focus: a button
        // that wanted Return for itself has taken it before it came here.
        if (QPushButton* button = DefaultButton(*this))
            button->click();
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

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
    // Reached only when the system move did not start; the move and release handlers then do the
    // dragging.
    dragging_ = true;
    // Measured from the frame's corner because move() places the frame. Pressing at (500, 300)
    // with the frame at (450, 280) stores (50, 20); a pointer at (510, 310) then moves the window
    // to (460, 290).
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
