// The welcome window's content: the repair and uninstall actions, and the
// line that tells the user why an action could not start.
#pragma once

#include "ViewController.h"

#include <QString>

#include <cstdint>

class QLabel;

class WelcomeViewController : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;

    // Outlet: where a refused, cancelled or impossible rights request is explained.
    QLabel* status = nullptr;

    // What the window says when acquiring the rights failed with `failure`
    // (an AuthorizationStatus).
    static QString PrivilegeFailureText(std::int32_t failure);

public slots:
    // Ask for the rights (the window stays, saying why, when they are not
    // granted), then close the window and run the operation. The sending
    // control is ignored.
    void repair(QObject* sender);
    void uninstall(QObject* sender);

private:
    void run(const QString& script, const QString& title);
};
