// The floor of the stack for the start-up figure: a bare Qt window of the application
// window's size, shown, and the event loop. Nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget root;
    root.setWindowTitle(QStringLiteral("bare"));
    root.resize(900, 750);
    root.show();
    return application.exec();
}
