// Qt's own dialogs (the print dialog, file dialogs, standard buttons) in the window's
// language.
#pragma once

class QCoreApplication;
class QTranslator;

namespace qvt::stand_app {

// Installs Qt's Russian translation into `app` from Qt's translations folder (on Debian, the
// package qt6-translations-l10n) and returns it (owned by `app`); nullptr when the system has
// none, and Qt's dialogs stay English.
QTranslator* install_qt_translation(QCoreApplication& app);

}  // namespace qvt::stand_app
