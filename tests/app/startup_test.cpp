// Start-up: the window's controls, defaults and layout, the first port scan and the log file.
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "output/log_file.h"
#include "protocol/service_table.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;
// Relative to the working directory; the name repeats the date and time of the header.
const std::string kLogPath = "logs/tarvemo_qvt_20260304_050607.log";
// The header lines carry no stamp, unlike the entries after them. The system line is built from
// env.os.
const std::string kHeader =
    "Tarvemo QVT Stream Log - 2026-03-04 05:06:07\n"
    "ОС: Linux 6.1.0-test\n"
    "==================================================\n";

// Looks inside the cell's widget: findChild does not consider the widget itself, so a button put
// straight into the grid would give null, as does an empty cell.
QPushButton* button_in(QLayoutItem* item) {
    return item && item->widget() ? item->widget()->findChild<QPushButton*>() : nullptr;
}

using StartupTest = AppTest;

TEST_F(StartupTest, WindowTitleSizeDefaultsAndStatus) {
    auto& a = start();
    EXPECT_EQ(a.window()->windowTitle().toStdString(), "Tarvemo QVT Stream");
    EXPECT_EQ(a.window()->size(), QSize(900, 750));
    EXPECT_TRUE(a.window()->isVisible());
    const FieldTexts texts = a.field_texts();
    EXPECT_EQ(texts.sku, "1");
    EXPECT_EQ(texts.adr, "1");
    EXPECT_EQ(texts.spc, "1");
    EXPECT_EQ(texts.apc, "1");
    EXPECT_EQ(texts.c, "17");
    EXPECT_EQ(texts.w, "0");
    EXPECT_EQ(a.status_var(), "Готов к работе | ОС: Linux 6.1.0-test");
    EXPECT_EQ(a.connect_button()->text().toStdString(), "Подключить");
    EXPECT_FALSE(a.connected());
    // No port object exists until a connection is made.
    EXPECT_EQ(a.port_state()->ser, nullptr);
}

TEST_F(StartupTest, FramesInOrderWithTheirTitles) {
    start();
    std::vector<std::string> titles;
    // Direct children only, in the order they were created; a box nested in another would not be
    // listed.
    for (auto* box : root_->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly))
        titles.push_back(box->title().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Настройки подключения", "Сервисы", "Вывод данных",
                                                "Сырые данные HEX"}));
}

TEST_F(StartupTest, ConnectionGridRowsAndColumns) {
    start();
    auto* frame = root_->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly).at(0);
    auto* grid = qobject_cast<QGridLayout*>(frame->layout());
    ASSERT_NE(grid, nullptr);
    // The cell must be occupied. A widget of another kind gives the placeholder text, which makes
    // the comparison fail with a readable message.
    auto label_at = [&](int row, int column) {
        auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(row, column)->widget());
        return label ? label->text().toStdString() : std::string("<not a label>");
    };
    EXPECT_EQ(label_at(0, 0), "Порт:");
    EXPECT_EQ(label_at(1, 0), "Sku (устройство):");
    EXPECT_EQ(label_at(1, 2), "Adr (устройство):");
    EXPECT_EQ(label_at(2, 0), "SPC (ПК):");
    EXPECT_EQ(label_at(2, 2), "APC (ПК):");
    EXPECT_EQ(button_in(grid->itemAtPosition(0, 2))->text().toStdString(), "Обновить порты");
    EXPECT_EQ(button_in(grid->itemAtPosition(0, 3)), app().connect_button());
    EXPECT_EQ(grid->itemAtPosition(0, 1)->widget()->findChild<QComboBox*>(), app().port_selector());
    EXPECT_TRUE(app().port_selector()->isEditable());
    // Goes in step with the array below: the cell at index i must hold the entry of the field at
    // index i.
    const std::pair<int, int> cells[] = {{1, 1}, {1, 3}, {2, 1}, {2, 3}};
    const Field fields[] = {Field::sku, Field::adr, Field::spc, Field::apc};
    for (int i = 0; i < 4; ++i) {
        auto* item = grid->itemAtPosition(cells[i].first, cells[i].second);
        EXPECT_EQ(item->widget()->findChild<QLineEdit*>(), app().field_entry(fields[i])) << i;
    }
    // Eight-character fields are wider than five-character ones and narrower than the port
    // selector.
    EXPECT_GT(app().field_entry(Field::sku)->width(), app().field_entry(Field::c)->width());
    EXPECT_LT(app().field_entry(Field::sku)->width(), app().port_selector()->width());
}

TEST_F(StartupTest, ServiceButtonsInTableOrderFourToARow) {
    start();
    auto* frame = root_->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly).at(1);
    auto* grid = qobject_cast<QGridLayout*>(frame->layout());
    ASSERT_NE(grid, nullptr);
    for (std::size_t i = 0; i < services.size(); ++i) {
        QPushButton* button =
            button_in(grid->itemAtPosition(static_cast<int>(i / 4), static_cast<int>(i % 4)));
        ASSERT_NE(button, nullptr) << i;
        EXPECT_EQ(button->text().toStdString(), std::string(services[i].label));
    }
    for (int column = 0; column < 4; ++column) EXPECT_EQ(grid->columnStretch(column), 1);
    // Row 2: only column 3, the C and W fields.
    for (int column = 0; column < 3; ++column) EXPECT_EQ(grid->itemAtPosition(2, column), nullptr);
    QWidget* cw = grid->itemAtPosition(2, 3)->widget();
    // Comparing lists checks the order as well: C before W.
    EXPECT_EQ(cw->findChildren<QLineEdit*>(),
              (QList<QLineEdit*>{app().field_entry(Field::c), app().field_entry(Field::w)}));
    std::vector<std::string> labels;
    for (auto* label : cw->findChildren<QLabel*>()) labels.push_back(label->text().toStdString());
    EXPECT_EQ(labels, (std::vector<std::string>{"C:", "W:"}));
}

TEST_F(StartupTest, KeyboardFocusFollowsTheOrderOfBuilding) {
    start();
    std::vector<QWidget*> expected{app().port_selector()};
    // Yields refresh, connect and then the service buttons, in order of creation.
    for (auto* b : root_->findChildren<QPushButton*>()) expected.push_back(b);
    // Refresh and connect buttons come before the identifier fields.
    expected.insert(expected.begin() + 3,
                    {app().field_entry(Field::sku), app().field_entry(Field::adr),
                     app().field_entry(Field::spc), app().field_entry(Field::apc)});
    expected.push_back(app().field_entry(Field::c));
    expected.push_back(app().field_entry(Field::w));
    expected.push_back(app().output_area());
    expected.push_back(app().raw_area());

    std::vector<QWidget*> chain;
    QWidget* w = app().port_selector();
    // The focus chain is a ring, so the walk ends when it comes back to the selector. It also
    // passes inner widgets such as labels and viewports; keeping only expected ones checks the
    // relative order and that none is missing, not that nothing else takes focus.
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() && w->isVisibleTo(root_.get()) &&
            std::find(expected.begin(), expected.end(), w) != expected.end())
            chain.push_back(w);
        w = w->nextInFocusChain();
    } while (w != app().port_selector());
    EXPECT_EQ(chain, expected);
}

TEST_F(StartupTest, WideningWidensFramesAndSharesButtonWidthHeighteningGrowsOnlyOutput) {
    start();
    // Gives the layout time to settle, so that the heights and widths below are final ones.
    pump_for(std::chrono::milliseconds(50));
    auto boxes = root_->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly);
    auto buttons = boxes.at(1)->findChildren<QPushButton*>();
    const int raw_height = app().raw_area()->height();
    const int output_height = app().output_area()->height();
    const int button_width = buttons.at(0)->width();

    root_->resize(1300, 950);
    pump_for(std::chrono::milliseconds(50));
    // The frames keep 20 pixels of the window's width free, both sides together.
    for (auto* box : boxes) EXPECT_EQ(box->width(), 1300 - 20) << box->title().toStdString();
    for (auto* b : buttons) {
        // 400 more pixels over four columns is about 100 for each button; 80 leaves room for
        // rounding and spacing.
        EXPECT_GT(b->width(), button_width + 80);
        EXPECT_NEAR(b->width(), buttons.at(0)->width(), 1);
    }
    EXPECT_EQ(app().raw_area()->height(), raw_height);
    // The window grew from 750 to 950, and the output area takes all 200 pixels.
    EXPECT_EQ(app().output_area()->height(), output_height + 200);
    EXPECT_EQ(boxes.at(0)->height(), boxes.at(0)->sizeHint().height());
}

TEST_F(StartupTest, BothAreasShowTheirScrollBarFromTheStartAndKeepTheirWidth) {
    start();
    pump_for(std::chrono::milliseconds(50));
    for (QPlainTextEdit* area : {app().output_area(), app().raw_area()}) {
        SCOPED_TRACE(area == app().output_area() ? "output area" : "raw data area");
        EXPECT_TRUE(area->verticalScrollBar()->isVisible());
        // Measured before the text overflows: a bar that appeared only on overflow would narrow
        // the viewport and show up as a difference below.
        const int text_width = area->viewport()->width();
        QString overflow;
        for (int i = 0; i < 40; ++i) overflow += QStringLiteral("строка\n");
        area->appendPlainText(overflow);
        pump_for(std::chrono::milliseconds(50));
        // Without a real overflow the width comparison would prove nothing, so the test stops
        // here.
        ASSERT_GT(area->verticalScrollBar()->maximum(), 0) << "the text does not overflow";
        EXPECT_EQ(area->viewport()->width(), text_width);
    }
}

TEST_F(StartupTest, LogFileHeaderAndFirstEntry) {
    ports = {"/dev/ttyS0"};
    auto& a = start();
    EXPECT_EQ(a.log_file_path(), kLogPath);
    EXPECT_EQ(log_text(), kHeader + "[2026-03-04 05:06:07] Лог-файл создан: " + kLogPath + "\n");
    EXPECT_EQ(output_lines(), (std::vector<std::string>{"Лог-файл создан: " + kLogPath}));
}

// On Linux neither of these names is offered, so the selector stays empty. The message stands in
// front of the line about the log file, and the log has no trace of it.
TEST_F(StartupTest, NoPortsMessageIsShownButNotLogged) {
    ports = {"/dev/ttyAMA0", "/dev/rfcomm0"};
    auto& a = start();
    EXPECT_EQ(output_lines(), (std::vector<std::string>{"COM-порты не обнаружены",
                                                        "Лог-файл создан: " + kLogPath}));
    EXPECT_EQ(log_text(), kHeader + "[2026-03-04 05:06:07] Лог-файл создан: " + kLogPath + "\n");
    EXPECT_EQ(a.port_var(), "");
    EXPECT_EQ(a.port_selector()->count(), 0);
}

TEST_F(StartupTest, PortsListedInOrderFirstOneSelected) {
    // ttyAMA0 is dropped and the rest are sorted as text, not by number: ttyUSB10 comes before
    // ttyUSB2 because '1' is less than '2'.
    ports = {"/dev/ttyUSB10", "/dev/ttyUSB2", "/dev/ttyS0", "/dev/ttyAMA0", "/dev/ttyACM0"};
    auto& a = start();
    std::vector<std::string> entries;
    for (int i = 0; i < a.port_selector()->count(); ++i)
        entries.push_back(a.port_selector()->itemText(i).toStdString());
    EXPECT_EQ(entries, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB10",
                                                 "/dev/ttyUSB2"}));
    EXPECT_EQ(a.port_var(), "/dev/ttyACM0");
}

TEST_F(StartupTest, OtherSystemKeepsEveryPortAndNamesTheSystem) {
    // Must be set before start(), which reads it for the status line and the log header. Off Linux
    // the ports are neither filtered nor sorted: cuaU1 stays first as given.
    env.os = {"FreeBSD", "14.1-RELEASE"};
    ports = {"/dev/cuaU1", "/dev/cuaU0"};
    auto& a = start();
    EXPECT_EQ(a.port_var(), "/dev/cuaU1");
    EXPECT_EQ(a.port_selector()->count(), 2);
    EXPECT_EQ(a.status_var(), "Готов к работе | ОС: FreeBSD 14.1-RELEASE");
    EXPECT_NE(log_text().find("ОС: FreeBSD 14.1-RELEASE\n"), std::string::npos);
}

TEST_F(StartupTest, ExistingLogsDirectoryIsUsedUnchanged) {
    fs::create_directory("logs");
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // start-up.
    std::ofstream("logs/earlier.log") << "earlier run\n";
    start();
    EXPECT_EQ(read_file("logs/earlier.log"), "earlier run\n");
    EXPECT_TRUE(fs::exists(kLogPath));
}

// A plain file occupies the name of the directory, so no log can be opened and the error leaves
// start().
TEST_F(StartupTest, AFileNamedLogsEndsStartUp) {
    std::ofstream("logs") << "in the way\n";
    EXPECT_THROW(start(), LogError);
}

TEST_F(StartupTest, AnEarlierLogOfTheSameNameIsAppendedToNotTruncated) {
    fs::create_directory("logs");
    std::ofstream(kLogPath) << "earlier run\n";
    start();
    const std::string text = log_text();
    // rfind from position 0 can match only at the very start, so this checks that the old text
    // still comes first.
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
    // The new run writes its full header again behind the old text.
    EXPECT_NE(text.find(kHeader + "[2026-03-04 05:06:07] Лог-файл создан: "), std::string::npos);
}

}  // namespace
}  // namespace qvt::test
