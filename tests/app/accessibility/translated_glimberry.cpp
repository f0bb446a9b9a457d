// The program with the tests' translation installed, as a translation built into it would
// be, for the user's locale: what a screen reader is told must follow the user's language.
#include <QApplication>
#include <QLocale>
#include <QTranslator>
#include <cstdio>

#include "program.h"

int main(int argc, char **argv) {
    QApplication application(argc, argv);
    QTranslator translation;
    if (!LoadTranslation(translation, QLocale(), QStringLiteral(GLIMBERRY_TEST_QM_DIR))) {
        std::fprintf(stderr, "translated_glimberry: no translation for %s in %s\n",
                     qPrintable(QLocale().name()), GLIMBERRY_TEST_QM_DIR);
        return 3;
    }
    QCoreApplication::installTranslator(&translation);
    return RunProgram(argc, argv);
}
