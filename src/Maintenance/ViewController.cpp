/*
 * Stores the view first, so viewDidLoad() can already use it.
 */
#include "ViewController.h"

ViewController::ViewController(QObject* parent)
    : QObject(parent)
{
}

void ViewController::setView(QWidget* view)
{
    view_ = view;
    viewDidLoad();
}
