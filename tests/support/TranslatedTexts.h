// What a translations test needs: the language the session asks for, the
// texts a person reads in a window, and the checks both programs' tests make
// of them.
#pragma once

#include <gtest/gtest.h>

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

// A text as shown, and what it must be in each language.
struct Translated {
    QString shown;
    const char* english;
    const char* german;
    const char* french;
};

inline void ExpectInTheSessionsLanguage(const Translated& text)
{
    const char* expected = text.english;
    switch (SessionLanguage()) {
    case Language::English:
        break;
    case Language::German:
        expected = text.german;
        break;
    case Language::French:
        expected = text.french;
        break;
    }
    EXPECT_EQ(text.shown, QString::fromUtf8(expected));
}

// Every text of `shown` differs from its English twin but the name `name`.
inline void ExpectEachTranslated(const QStringList& shown, const QStringList& english, QLatin1String name)
{
    ASSERT_EQ(shown.size(), english.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (english[i] == name)
            continue; // a name
        EXPECT_NE(shown[i], english[i]) << "untranslated: " << english[i].toStdString();
    }
}

// No visible label or button of the shown window is cut.
inline void ExpectEveryTextFits(const QWidget& window)
{
    for (const QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisible())
            continue;
        const int needed = label->wordWrap() ? label->heightForWidth(label->width()) : label->sizeHint().height();
        EXPECT_GE(label->height(), needed) << label->objectName().toStdString() << " is cut";
        if (!label->wordWrap()) {
            EXPECT_GE(label->width(), label->sizeHint().width()) << label->objectName().toStdString() << " is cut";
        }
        EXPECT_LE(label->geometry().bottom(), window.height()) << label->objectName().toStdString();
    }
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>())
        EXPECT_GE(button->width(), button->sizeHint().width()) << button->objectName().toStdString() << " is cut";
}

} // namespace OrvexTest
