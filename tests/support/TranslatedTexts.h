// What a translations test needs: the language the session asks for, and the
// texts a person reads in a window.
#pragma once

#include <QAbstractButton>
#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QStringList>
#include <QTranslator>
#include <QWidget>

namespace OrvexTest {

enum class Language { English, German, French };

// From LANG, as the programs read it.
inline Language SessionLanguage()
{
    switch (QLocale().language()) {
    case QLocale::German:
        return Language::German;
    case QLocale::French:
        return Language::French;
    default:
        return Language::English;
    }
}

// The window's title and every label's and button's text, in order.
inline QStringList TextsOf(const QWidget& window)
{
    QStringList texts { window.windowTitle() };
    for (const auto* label : window.findChildren<QLabel*>())
        texts << label->text();
    for (const auto* button : window.findChildren<QAbstractButton*>())
        texts << button->text();
    texts.removeAll(QString());
    return texts;
}

// Runs `make` with the application's translators taken out, then puts them back.
template <typename Make> auto InEnglish(Make make)
{
    const auto translators = QCoreApplication::instance()->findChildren<QTranslator*>();
    for (auto* translator : translators)
        QCoreApplication::removeTranslator(translator);
    auto made = make();
    for (auto* translator : translators)
        QCoreApplication::installTranslator(translator);
    return made;
}

} // namespace OrvexTest
