// Entry of the stand window.
#include <QApplication>

#include "stand_app/stand_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    qvt::stand_app::StandWindow window;
    window.show();
    return app.exec();
}
