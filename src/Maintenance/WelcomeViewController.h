// The welcome window's content: the repair and uninstall actions.
#pragma once

#include "ViewController.h"

class WelcomeViewController : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;

public slots:
    // Ask for the rights (the window stays when they are refused), then close
    // the window and run the operation. The sending control is ignored.
    void repair(QObject* sender);
    void uninstall(QObject* sender);

private:
    void run(const QString& script, const QString& title);
};
