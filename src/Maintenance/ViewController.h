// The controller of a window's content: owns nothing, is told when its view
// has been made from the form.
#pragma once

#include <QObject>

class QWidget;

class ViewController : public QObject {
    Q_OBJECT
public:
    explicit ViewController(QObject* parent = nullptr);

    QWidget* view() const { return view_; }
    // Made by the storyboard from the scene's form; runs viewDidLoad.
    void setView(QWidget* view);

protected:
    virtual void viewDidLoad() { }

private:
    QWidget* view_ = nullptr;
};
