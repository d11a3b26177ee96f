// Qt gets nothing of the command line but the program's name: options that Qt would act on
// (-reverse, -platform, -stylesheet) leave the window as it is built.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>

#include <array>
#include <string>

#include "app/qt_arguments.h"
#include "app_fixture.h"

namespace qvt::test {
namespace {

std::string program_name;

TEST(QtArgumentsTest, QtSeesOnlyTheProgramsName) {
    EXPECT_EQ(QCoreApplication::arguments(), QStringList{QString::fromStdString(program_name)});
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
}

TEST(QtArgumentsTest, NoArgumentsAtAllStillGiveQtAName) {
    QtArguments none(0, nullptr);
    ASSERT_EQ(none.argc(), 1);
    EXPECT_STREQ(none.argv()[0], "tarvemo-qvt-stream");
    EXPECT_EQ(none.argv()[1], nullptr);
}

class ReverseOptionTest : public AppTest {};

TEST_F(ReverseOptionTest, TheWindowStaysLeftToRight) {
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    start();
    EXPECT_EQ(app().window()->layoutDirection(), Qt::LeftToRight);
    // "Порт:" stands left of the selector, as in the layout table.
    const QLabel* port_label = nullptr;
    for (const QLabel* label : app().window()->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Порт:")) port_label = label;
    }
    ASSERT_NE(port_label, nullptr);
    const int label_x = port_label->mapTo(app().window(), QPoint(0, 0)).x();
    const int selector_x = app().port_selector()->mapTo(app().window(), QPoint(0, 0)).x();
    EXPECT_LT(label_x, selector_x);
}

}  // namespace
}  // namespace qvt::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qvt::test::program_name = argv[0];
    // What an operator might type after the program's name; Qt would act on every one of
    // them (-platform with a plugin that does not exist would end the program).
    std::array<char*, 7> command_line = {argv[0],
                                         const_cast<char*>("-reverse"),
                                         const_cast<char*>("-platform"),
                                         const_cast<char*>("no-such-platform"),
                                         const_cast<char*>("-stylesheet"),
                                         const_cast<char*>("no-such-file.qss"),
                                         nullptr};
    qvt::QtArguments qt_arguments(static_cast<int>(command_line.size()) - 1, command_line.data());
    QApplication application(qt_arguments.argc(), qt_arguments.argv());
    return RUN_ALL_TESTS();
}
