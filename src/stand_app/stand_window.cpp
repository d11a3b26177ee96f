#include "stand_app/stand_window.h"

namespace qvt::stand_app {

StandWindow::StandWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Tarvemo QVT Stand"));
}

}  // namespace qvt::stand_app
