// The uninstall offer's window, built from the form AutoUninstaller.ui: its
// two buttons call onUninstall and onClose, which the controller receives.
// The keys work as in any dialog: Escape keeps the platform ("Keep It"),
// Return presses the default button.
#pragma once

#include <QPoint>
#include <QWidget>

#include <memory>

namespace Ui {
class AutoUninstaller;
}

class AutoUninstallerWindow : public QWidget {
    Q_OBJECT
public:
    AutoUninstallerWindow();
    ~AutoUninstallerWindow() override;

    // Dragging the window's background (not its controls) moves it.
    void setMovableByWindowBackground(bool movable) { movable_ = movable; }

signals:
    void uninstallRequested();
    void closeRequested();

public slots:
    void onUninstall();
    void onClose();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::unique_ptr<Ui::AutoUninstaller> ui_;
    bool movable_ = false;
    bool dragging_ = false;
    QPoint dragOffset_;
};
