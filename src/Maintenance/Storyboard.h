// The application's storyboards: scenes made from the Designer forms,
// looked up by storyboard name and scene identifier.
#pragma once

#include <QString>

class QObject;

namespace Storyboard {

// A new controller for scene `identifier` of storyboard `name`, its window not
// yet loaded; null when there is no such scene. "Main" holds "Welcome" (a
// WindowController with a WelcomeViewController) and "ScriptOperation" (a
// ScriptOperationWindowController with a ScriptOperationViewController).
QObject* InstantiateController(const QString& name, const QString& identifier, QObject* parent = nullptr);

} // namespace Storyboard
