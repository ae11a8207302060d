// Renders the uninstall offer's dialog, as the agent shows it, into
// <folder>/agent-uninstall-offer.png. Nothing is uninstalled: the dialog is
// only shown and grabbed.
#include "AutoUninstaller.h"

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <cstdio>

int main(int argc, char* argv[])
{
    QApplication application(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    QDir().mkpath(folder);

    AutoUninstallerDialog dialog;
    dialog.showWindow(nullptr);
    QWidget* window = dialog.window();
    for (int i = 0; i < 20; ++i)
        QApplication::processEvents();

    const QString path = folder + "/agent-uninstall-offer.png";
    if (!window->grab().save(path)) {
        std::fprintf(stderr, "cannot render %s\n", qPrintable(path));
        return 1;
    }
    std::printf("%s\n", qPrintable(path));
    return 0;
}
