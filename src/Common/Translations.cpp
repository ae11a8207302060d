/*
 * Loads a catalog from the program's resources into the running Qt application.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace Translations {

bool Install(const QString& catalog, const QLocale& locale)
{
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(locale, catalog, QStringLiteral("_"), QStringLiteral(":/i18n"))) {
        // Its parent would otherwise keep the empty translator until the application ends.
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace Translations
