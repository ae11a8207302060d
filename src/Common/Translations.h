// The translations a Qt program carries in its resources (":/i18n"), put in
// place for the language the session asks for.
#pragma once

#include <QLocale>
#include <QString>

namespace Translations {

// Installs the catalog `catalog` ("<catalog>_<language>.qm" under ":/i18n")
// that best matches `locale`'s languages, in the order LANGUAGE, LC_ALL,
// LC_MESSAGES and LANG give them for the system locale. A QCoreApplication
// must exist; the translator lives as long as it. False when no catalog
// matches: the texts stay in English.
bool Install(const QString& catalog, const QLocale& locale = QLocale());

} // namespace Translations
