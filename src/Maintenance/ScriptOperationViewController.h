// The operation window's content: the running operation's title and an
// indicator that animates from the moment the view is made.
#pragma once

#include "ViewController.h"

#include <QPointer>
#include <QProgressBar>
#include <QString>

class ScriptOperationViewController : public ViewController {
    Q_OBJECT
    Q_PROPERTY(QString operation READ operation WRITE setOperation NOTIFY operationChanged)
public:
    using ViewController::ViewController;

    QPointer<QProgressBar> progress;

    QString operation() const { return operation_; }
    void setOperation(const QString& operation);

signals:
    void operationChanged(const QString& operation);

protected:
    void viewDidLoad() override;

private:
    QString operation_;
};
