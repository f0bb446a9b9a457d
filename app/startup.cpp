// The start-up step: the session's hub registration, and the box that tells its failure.
#include "startup.h"

#include <QCoreApplication>
#include <QMessageBox>

#include "lamp_session.h"

std::string InitErrorMessage;

QString FromBytes(const std::string &text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

std::unique_ptr<QMessageBox> MakeStartupErrorBox(const QString &text) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon,
                                             QCoreApplication::translate("MainUnit", "Error"), text,
                                             QMessageBox::Ok);
    box->setModal(true);
    return box;
}

void ShowModalStartupErrorBox(const QString &text) {
    MakeStartupErrorBox(text)->exec();
}

TStartupErrorBox ShowStartupErrorBox = ShowModalStartupErrorBox;

MainUnit::MainUnit(lamps::LampSession &session) {
    // Any non-zero result is a failure, not only negative ones.
    if (session.Open(InitErrorMessage) != 0) {
        failed_ = true;
        const QString text = QCoreApplication::translate("MainUnit", "Mivra-api init failed: ") +
                             FromBytes(InitErrorMessage);
        if (ShowStartupErrorBox != nullptr) ShowStartupErrorBox(text);
        // Queued: the window is still created and shown, and the loop ends when it gets here.
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(application, &QCoreApplication::quit, Qt::QueuedConnection);
    }
}
