#include "ScriptOperationViewController.h"

void ScriptOperationViewController::setOperation(const QString& operation)
{
    operation_ = operation;
    emit operationChanged(operation_);
}

void ScriptOperationViewController::viewDidLoad()
{
    ViewController::viewDidLoad();
    // No progress value is ever known: the bar runs as a busy indicator.
    if (progress)
        progress->setRange(0, 0);
}
