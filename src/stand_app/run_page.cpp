/*
 * Shows one verification run to the operator and hands the operator's answers back through
 * callbacks. begin() lays out the tiles for a setup, show() then takes batches of happenings and
 * redraws results, phase, live figures and the open question, and finish() replaces the live state
 * with verdicts and certificates. Tiles are matched to meters by position, so setup, results, live
 * readings and outcome must share one meter order. The target volume, nominal flow and reference
 * readings are kept between batches, as a batch may bring just some of them. The question on the
 * banner is remembered by number, so a repeated batch does not wipe what is being typed.
 */
#include "run_page.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "presentation/verification_words.h"
#include "stand_app/flow_chart.h"
#include "stand_app/setup_checks.h"
#include "verification/arithmetic.h"
#include "verification/verdict.h"
#include "window_texts.h"

namespace qvt::stand_app {

namespace {

// Scales the font the label starts with, so sizes follow the system's own: 130 on a 10-point font
// gives 13 points. The font must be sized in points, as pointSizeF() gives -1 for one sized in
// pixels.
QLabel* big_label(QWidget* parent, int scale_percent) {
    auto* l = new QLabel(parent);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * scale_percent / 100.0);
    f.setBold(true);
    l->setFont(f);
    return l;
}

}  // namespace

// The widgets are built here, so widget() can be used as soon as the constructor returns. The page
// widget is made without a parent and gets one where it is placed.
RunPage::RunPage(const StandEnvironment& e, QWidget* w, Actions a)
    : env(e), window(w), actions(std::move(a)) {
    build();
}

// Makes the lasting widgets once; the tiles are made anew for a run by build_tiles(). The
// connections use page as their context, so they end with it, but the lambdas hold this, so the
// RunPage must live as long as page can deliver clicks.
void RunPage::build() {
    page = new QWidget;
    auto* outer = new QVBoxLayout(page);
    run_title = big_label(page, 130);
    run_title->setObjectName(QStringLiteral("run_title"));
    run_title->setText(QStringLiteral("Поверка не начата"));
    phase_label = new QLabel(page);
    phase_label->setObjectName(QStringLiteral("phase"));
    reference_label = new QLabel(page);
    reference_label->setObjectName(QStringLiteral("reference_flow"));
    outer->addWidget(run_title);
    outer->addWidget(phase_label);
    outer->addWidget(reference_label);

    banner = new QFrame(page);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setFrameShape(QFrame::Box);
    banner->setLineWidth(3);
    banner->setAutoFillBackground(true);
    // Background and text colour are set together: with the yellow alone, a dark system theme
    // could put light text on it. The Window colour is painted because of the auto-fill set above.
    QPalette bp = banner->palette();
    bp.setColor(QPalette::Window, QColor(255, 236, 153));
    bp.setColor(QPalette::WindowText, Qt::black);
    banner->setPalette(bp);
    auto* bl = new QHBoxLayout(banner);
    banner_text = big_label(banner, 140);
    banner_text->setObjectName(QStringLiteral("banner_text"));
    banner_text->setWordWrap(true);
    banner_input = new QLineEdit(banner);
    banner_input->setObjectName(QStringLiteral("banner_input"));
    banner_input->setAccessibleName(QStringLiteral("Значение"));
    banner_hint = new QLabel(banner);
    banner_hint->setObjectName(QStringLiteral("banner_hint"));
    banner_button = new QPushButton(banner);
    banner_button->setObjectName(QStringLiteral("banner_button"));
    // Lets Enter press the button while it has the focus, so a valve question can be answered from
    // the keyboard.
    banner_button->setAutoDefault(true);
    QFont bf = banner_button->font();
    bf.setPointSizeF(bf.pointSizeF() * 1.3);
    bf.setBold(true);
    banner_button->setFont(bf);
    auto* texts = new QVBoxLayout;
    texts->addWidget(banner_text);
    texts->addWidget(banner_input);
    texts->addWidget(banner_hint);
    bl->addLayout(texts, 1);
    bl->addWidget(banner_button);
    banner->hide();
    outer->addWidget(banner);

    tiles_box = new QWidget(page);
    tiles_grid = new QGridLayout(tiles_box);
    auto* scroll = new QScrollArea(page);
    // Lets the tile box grow with the window; otherwise it would keep its own size inside the
    // scroll area.
    scroll->setWidgetResizable(true);
    scroll->setWidget(tiles_box);
    // The stretch factors 3, 2 and 1 share spare height between tiles, chart and messages, roughly
    // half, a third and a sixth.
    outer->addWidget(scroll, 3);

    chart = new FlowChart(page);
    chart->setObjectName(QStringLiteral("chart"));
    outer->addWidget(chart, 2);

    messages = new QPlainTextEdit(page);
    messages->setObjectName(QStringLiteral("messages"));
    messages->setReadOnly(true);
    messages->setAccessibleName(QStringLiteral("Сообщения поверки"));
    // The oldest lines are dropped past 2000, so a long session does not grow the log without
    // limit.
    messages->setMaximumBlockCount(2000);
    messages->setMinimumHeight(60);
    outer->addWidget(messages, 1);

    auto* buttons = new QHBoxLayout;
    stop_button = new QPushButton(QStringLiteral("Ос&тановить поверку"), page);
    stop_button->setObjectName(QStringLiteral("stop"));
    // Stop and the new-run button start disabled and then take turns: begin() enables the first
    // and disables the second, finish() does the reverse.
    stop_button->setEnabled(false);
    new_run_button = new QPushButton(QStringLiteral("Нов&ая поверка"), page);
    new_run_button->setObjectName(QStringLiteral("new_run"));
    new_run_button->setEnabled(false);
    buttons->addWidget(stop_button);
    buttons->addStretch(1);
    buttons->addWidget(new_run_button);
    outer->addLayout(buttons);

    // A click and Enter in the field take the same path. A second trigger after an accepted answer
    // does nothing, as answer_banner() finds no shown question.
    QObject::connect(banner_button, &QPushButton::clicked, page, [this] { answer_banner(); });
    QObject::connect(banner_input, &QLineEdit::returnPressed, page, [this] { answer_banner(); });
    QObject::connect(stop_button, &QPushButton::clicked, page, [this] { actions.stop(); });
    QObject::connect(new_run_button, &QPushButton::clicked, page, [this] { actions.new_run(); });
}

// Resets the page for a new run. setup.serials must hold an entry for each of setup.meters, as
// both are read at the same index without a check. meter_count has to be set before build_tiles(),
// which takes the number of tiles from it.
void RunPage::begin(const verify::RunSetup& setup) {
    plan = setup.plan;
    meter_count = static_cast<int>(setup.meters.size());
    has_reference_meter = setup.reference.has_value();
    std::vector<QString> names;
    for (std::size_t i = 0; i < setup.meters.size(); ++i) {
        // A meter with sku 1, adr 5 and serial 0042 is named "1:5 0042" on the chart.
        names.push_back(QStringLiteral("%1:%2 %3")
                            .arg(setup.meters[i].sku)
                            .arg(setup.meters[i].adr)
                            .arg(qs(setup.serials[i])));
    }
    if (has_reference_meter) names.push_back(QStringLiteral("эталон"));
    build_tiles();
    for (std::size_t i = 0; i < setup.meters.size(); ++i) {
        tiles[i].box->setTitle(QStringLiteral("%1 — %2:%3 на %4")
                                   .arg(qs(setup.serials[i]))
                                   .arg(setup.meters[i].sku)
                                   .arg(setup.meters[i].adr)
                                   .arg(qs(setup.meters[i].port)));
        tiles[i].box->setAccessibleName(QStringLiteral("Счётчик ") + qs(setup.serials[i]));
    }
    chart->set_series(names);
    messages->clear();
    run_title->setText(QStringLiteral("Поверка по плану «%1»").arg(qs(plan.name)));
    phase_label->setText(QStringLiteral("Начало поверки"));
    // With a reference meter the line stays blank until its first reading; without one it carries
    // the note about typing the volume, which show() keeps when a new measurement starts.
    reference_label->setText(
        has_reference_meter ? QString() : QStringLiteral("Эталон: объём вводится вручную"));
    // Questions are told apart by number, so the old one must be forgotten: a new run's first
    // question could carry the same number and would be taken as already shown.
    shown_question.reset();
    banner->hide();
    stop_button->setEnabled(true);
    new_run_button->setEnabled(false);
}

void RunPage::focus_stop() {
    stop_button->setFocus();
}

// Replaces the last run's tiles with meter_count empty ones. takeAt() hands over the layout item,
// which is deleted here, while the widgets go through deleteLater() so that none is destroyed
// while it may still be handling an event.
void RunPage::build_tiles() {
    while (QLayoutItem* item = tiles_grid->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    tiles.clear();
    // Up to two meters stand side by side, three or four make two columns, more make four. With
    // six meters, index 5 lands in row 5 / 4 = 1 and column 5 % 4 = 1.
    const int columns = meter_count <= 2 ? meter_count : meter_count <= 4 ? 2 : 4;
    for (int i = 0; i < meter_count; ++i) {
        Tile t;
        t.box = new QGroupBox(tiles_box);
        auto* v = new QVBoxLayout(t.box);
        t.flow = new QLabel(QStringLiteral("Расход: —"), t.box);
        t.volume = new QLabel(QStringLiteral("Объём на точке: —"), t.box);
        t.point = new QLabel(QStringLiteral("Точка: —"), t.box);
        t.answering = big_label(t.box, 110);
        t.answering->setStyleSheet(QStringLiteral("color: #b00000;"));
        t.answering->hide();
        t.results = new QLabel(t.box);
        t.results->setWordWrap(true);
        // By default QLabel guesses whether a text is markup; plain text shows characters such as
        // '<' in results and reasons as they are.
        t.results->setTextFormat(Qt::PlainText);
        t.verdict = big_label(t.box, 220);
        t.verdict->setAlignment(Qt::AlignCenter);
        // Needed for the verdict colour that finish() puts in the palette; without auto-fill the
        // label would not paint its own background.
        t.verdict->setAutoFillBackground(true);
        t.verdict->hide();
        t.reasons = new QLabel(t.box);
        t.reasons->setWordWrap(true);
        t.reasons->setTextFormat(Qt::PlainText);
        t.reasons->hide();
        auto* buttons = new QHBoxLayout;
        t.open = new QPushButton(QStringLiteral("Открыть сертификат"), t.box);
        t.print = new QPushButton(QStringLiteral("Печать"), t.box);
        // Both buttons stay hidden until finish() has a certificate path for this tile, as their
        // handlers work on that path.
        t.open->hide();
        t.print->hide();
        buttons->addWidget(t.open);
        buttons->addWidget(t.print);
        for (QWidget* w : {static_cast<QWidget*>(t.flow), static_cast<QWidget*>(t.volume),
                           static_cast<QWidget*>(t.point), static_cast<QWidget*>(t.answering),
                           static_cast<QWidget*>(t.results), static_cast<QWidget*>(t.verdict),
                           static_cast<QWidget*>(t.reasons)}) {
            v->addWidget(w);
        }
        v->addLayout(buttons);
        v->addStretch(1);
        t.box->setObjectName(QStringLiteral("tile%1").arg(i));
        t.verdict->setObjectName(QStringLiteral("verdict%1").arg(i));
        // The handlers keep the index rather than the tile: t is a local that is copied into the
        // vector below, and its certificate is still empty here. Looking the tile up on the click
        // finds the path finish() stored.
        const int index = i;
        QObject::connect(t.open, &QPushButton::clicked, page, [this, index] {
            const QString path = tiles[static_cast<std::size_t>(index)].certificate;
            if (!env.open_file(path)) say(QStringLiteral("Не удалось открыть ") + path);
        });
        QObject::connect(t.print, &QPushButton::clicked, page, [this, index] {
            say(env.print(window, tiles[static_cast<std::size_t>(index)].certificate));
        });
        tiles_grid->addWidget(t.box, i / std::max(1, columns), i % std::max(1, columns));
        tiles.push_back(t);
    }
}

// The time is that of showing the line, not of the event itself, which may have come earlier in
// the batch.
void RunPage::say(const QString& line) {
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    messages->appendPlainText(time + QStringLiteral("  ") + line);
}

// The order of the steps matters. Results come before progress, so when a batch ends one point and
// starts the next, the old volume is written first and then blanked. Progress comes before the
// live readings, as it clears the figures for a new measurement and sets the target and nominal
// flow those readings are printed with; the other way round, a fresh reading would be wiped.
void RunPage::show(const Happenings& h) {
    for (const verify::Reason& f : h.faults) say(reason_text(f));
    for (const FlowSample& s : h.samples) {
        // A negative meter number means the reference, whose line follows those of the meters.
        chart->add(s.meter < 0 ? meter_count : s.meter, s.time_s, s.flow_l_h);
    }
    if (!h.samples.empty()) chart->setAccessibleDescription(chart->summary());
    for (const std::vector<verify::PointResult>& results : h.results) {
        // Position i is the meter's tile; results beyond the tiles are ignored.
        for (std::size_t i = 0; i < results.size() && i < tiles.size(); ++i) {
            const verify::PointResult& r = results[i];
            QString line = QStringLiteral("Точка %1 (%2 л/ч): ")
                               .arg(r.point_index + 1)
                               .arg(plain(r.nominal_flow_l_h));
            // Figures are printed when both error and uncertainty are known, with one number of
            // decimals for the two, taken from the stated figures.
            if (r.error_percent && r.uncertainty_percent) {
                // The stated figures, as the verdict was decided on them.
                const verify::StatedFigures st =
                    verify::state_figures(*r.error_percent, *r.uncertainty_percent);
                line += QStringLiteral("E %1 %, U %2 %, предел ±%3 %")
                            .arg(signed_figure(st.error_percent, st.decimals),
                                 figure(st.uncertainty_percent, st.decimals), plain(r.mpe_percent));
            }
            line += QStringLiteral(" — ") +
                    qs(std::string(poll::point_verdict_word(r.verdict, kRussian)));
            // The reason is added just for a result without an error figure, such as a point that
            // could not be measured.
            if (r.reason && !r.error_percent) line += QStringLiteral(": ") + short_reason(*r.reason);
            // Lines pile up over the run, so earlier points stay readable. A second result for the
            // same point adds a line and does not replace the first.
            tiles[i].result_lines << line;
            tiles[i].results->setText(tiles[i].result_lines.join(QLatin1Char('\n')));
            // The live count stops when the point's volume is reached; what the result was
            // taken from is the volume up to the valve's closing.
            if (r.v_meter_l) {
                QString v = QStringLiteral("Объём на точке: %1 л").arg(figure(*r.v_meter_l, 2));
                if (r.v_ref_l) v += QStringLiteral(" (эталон %1 л)").arg(figure(*r.v_ref_l, 2));
                tiles[i].volume->setText(v);
            }
            // The reference line is shared by the whole page, so it is updated once, from the
            // first meter's result.
            if (i == 0 && r.v_ref_l && has_reference_meter) {
                reference_passed = r.v_ref_l;
                show_reference();
            }
        }
    }
    if (h.progress) {
        const verify::Progress& p = *h.progress;
        QString title = phase_text(p.phase);
        // An index outside the plan, such as -1, leaves the bare phase text. Index 0 in a plan of
        // three points puts "Точка 1 из 3" before it.
        if (p.point_index >= 0 && p.point_index < static_cast<int>(plan.points.size())) {
            const verify::PlanPoint& pp = plan.points[static_cast<std::size_t>(p.point_index)];
            title = QStringLiteral("Точка %1 из %2 (%3 л/ч, %4 л): ")
                        .arg(p.point_index + 1)
                        .arg(plan.points.size())
                        .arg(plain(pp.flow_l_h), plain(pp.volume_l)) +
                    title;
            // The meters go through a point together, so the tiles get the same text.
            for (Tile& t : tiles) {
                t.point->setText(QStringLiteral("Точка %1 из %2, %3 л/ч")
                                     .arg(p.point_index + 1)
                                     .arg(plan.points.size())
                                     .arg(plain(pp.flow_l_h)));
            }
        }
        phase_label->setText(title);
        if (h.new_measurement) {
            // A new measurement of a point: the last one's figures are not this one's.
            for (Tile& t : tiles) {
                t.flow->setText(QStringLiteral("Расход: —"));
                t.volume->setText(QStringLiteral("Объём на точке: —"));
            }
            // Without a reference meter the current text is set again, because it is the note from
            // begin() that must outlast the measurement.
            reference_label->setText(has_reference_meter ? QString() : reference_label->text());
            reference_flow.reset();
            reference_passed.reset();
        }
        // Both values are kept in members because a later batch can bring readings without
        // progress. The target is taken from the progress, the nominal flow from the plan.
        if (p.point_index >= 0) live_target_l = p.target_l;
        if (p.point_index >= 0 && p.point_index < static_cast<int>(plan.points.size())) {
            live_nominal = plan.points[static_cast<std::size_t>(p.point_index)].flow_l_h;
        }
    }
    // A negative key is the reference; any other is a tile index.
    for (const auto& [who, m] : h.live) {
        if (who < 0) {
            // The warning takes the place of the whole line, but the stored readings are kept and
            // show again once the reference answers.
            if (!m.answering) {
                reference_label->setText(
                    QStringLiteral("Эталон: НЕТ ОТВЕТА (заданный расход %1 л/ч)")
                        .arg(plain(live_nominal)));
                continue;
            }
            // A reading may carry flow, volume or both; what it lacks keeps its last value, so the
            // line does not flicker between figures and dashes.
            if (m.flow_l_h) reference_flow = m.flow_l_h;
            if (m.passed_l) reference_passed = m.passed_l;
            show_reference();
            continue;
        }
        if (who >= static_cast<int>(tiles.size())) continue;
        Tile& t = tiles[static_cast<std::size_t>(who)];
        // As with the reference, a missing figure leaves the tile's earlier text standing.
        if (m.flow_l_h) {
            t.flow->setText(QStringLiteral("Расход: %1 л/ч").arg(figure(*m.flow_l_h, 0)));
        }
        if (m.passed_l) {
            t.volume->setText(QStringLiteral("Объём на точке: %1 из %2 л")
                                  .arg(figure(*m.passed_l, 2), plain(live_target_l)));
        }
        // The warning appears beside the last known figures and goes away with the first reading
        // that answers.
        t.answering->setVisible(!m.answering);
        if (!m.answering) t.answering->setText(QStringLiteral("НЕТ ОТВЕТА"));
    }
    // Called also when no question is open: that is how a question withdrawn by the run leaves the
    // screen.
    show_question(h.question);
}

// Builds the line from the stored readings alone, so it can be called after any of them changes.
// An unknown flow shows as a dash, and the volume part is left out until a volume is known.
void RunPage::show_reference() {
    QString text = QStringLiteral("Эталон: ");
    text += reference_flow ? QStringLiteral("%1 л/ч").arg(figure(*reference_flow, 0))
                           : QStringLiteral("— л/ч");
    text += QStringLiteral(" при заданном %1 л/ч").arg(plain(live_nominal));
    if (reference_passed) {
        text += QStringLiteral("; прошло %1 из %2 л")
                    .arg(figure(*reference_passed, 2), plain(live_target_l));
    }
    reference_label->setText(text);
}

// Puts the open question on the banner, or hides it when there is none. A question with the number
// already on screen returns at once; otherwise each batch would clear the field under the
// operator's hands, move the focus and beep.
void RunPage::show_question(const std::optional<Question>& q) {
    const bool same = q && shown_question && q->number == shown_question->number;
    if (same) return;
    shown_question = q;
    if (!q) {
        banner->hide();
        return;
    }
    // The last answer and hint are cleared before the new question is filled in, so a volume typed
    // for one point is not offered for the next.
    banner_input->clear();
    banner_hint->clear();
    switch (q->kind) {
        case Ask::open_valve:
            banner_text->setText(
                QStringLiteral("Откройте кран на расход около %1 л/ч и нажмите «Кран открыт».")
                    .arg(plain(q->flow_l_h)));
            banner_button->setText(QStringLiteral("Кран открыт"));
            banner_input->hide();
            break;
        case Ask::close_valve:
            banner_text->setText(QStringLiteral("Закройте кран и нажмите «Кран закрыт»."));
            banner_button->setText(QStringLiteral("Кран закрыт"));
            banner_input->hide();
            break;
        case Ask::reference_volume:
            banner_text->setText(
                QStringLiteral("Введите объём по эталону для точки %1 (задано %2 л), литры:")
                    .arg(q->point_index + 1)
                    .arg(plain(q->target_l)));
            banner_button->setText(QStringLiteral("Принять"));
            banner_input->show();
            break;
        case Ask::serial:
            banner_text->setText(
                QStringLiteral("Введите заводской номер счётчика %1:").arg(qs(q->address)));
            banner_button->setText(QStringLiteral("Принять"));
            banner_input->show();
            break;
    }
    banner_button->setAccessibleName(banner_button->text());
    banner->setAccessibleName(banner_text->text());
    // The banner must be shown before the test below: isVisible() is false for a child of a hidden
    // parent, and the focus would then go to the button even when a value has to be typed.
    banner->show();
    if (banner_input->isVisible()) {
        banner_input->setFocus();
    } else {
        banner_button->setFocus();
    }
    // Sounds once for a question, as repeats have returned above.
    QApplication::beep();
}

// Checks the answer, sends it with the question's number, then closes the banner. A refused value
// returns before the closing lines, so the question stays open with a hint. The question is copied
// first, so its fields stay usable whatever the callback does to shown_question.
void RunPage::answer_banner() {
    if (!shown_question) return;
    const Question q = *shown_question;
    switch (q.kind) {
        case Ask::open_valve:
        case Ask::close_valve:
            // The valve questions have no value to send; the press itself is the answer.
            actions.answer(q.number, {});
            break;
        case Ask::reference_volume: {
            const std::string typed = ss(banner_input->text());
            // The number is parsed just as a check. For "20,05" it is the typed text that goes on
            // to the answer, not the parsed value.
            if (!typed_litres(typed)) {
                banner_hint->setText(
                    QStringLiteral("Введите объём числом больше нуля, например 20,05."));
                banner_input->setFocus();
                return;
            }
            say(QStringLiteral("Объём по эталону для точки %1: %2 л")
                    .arg(q.point_index + 1)
                    .arg(banner_input->text().trimmed()));
            actions.answer(q.number, typed);
            break;
        }
        case Ask::serial: {
            // The cleaned serial is both tested and sent, so input that cleaning reduces to
            // nothing is refused like an empty field.
            const std::string serial = clean_serial(ss(banner_input->text()));
            if (serial.empty()) {
                banner_hint->setText(QStringLiteral("Заводской номер не может быть пустым."));
                banner_input->setFocus();
                return;
            }
            actions.answer(q.number, serial);
            break;
        }
    }
    shown_question.reset();
    banner->hide();
    // The field or button that had the focus is now hidden; Stop takes it, so the keyboard still
    // has a place on the page.
    stop_button->setFocus();
}

// Disables Stop so that it cannot be asked twice while the run winds down; the next begin()
// enables it again.
void RunPage::show_stopping(const QString& phase) {
    stop_button->setEnabled(false);
    phase_label->setText(phase);
}

// Closes the run on the page, whether it finished, was stopped, failed or did not start. The
// banner goes first, since an answer would no longer have a run to go to.
void RunPage::finish(const verify::VerificationEnd& end) {
    shown_question.reset();
    banner->hide();
    stop_button->setEnabled(false);
    new_run_button->setEnabled(true);
    // Told before the start failure is looked at, so the operator learns of it in either case.
    if (!end.aborted_at_open.empty()) {
        say(QStringLiteral("Незакрытых поверок в базе отмечено прерванными: %1")
                .arg(end.aborted_at_open.size()));
    }
    // Nothing ran, so there is no outcome to read: the reason goes to the phase line and the
    // messages, and the tiles are left as they are.
    if (end.start_failure) {
        const QString why = QStringLiteral("Поверка не начата: ") + reason_text(*end.start_failure);
        phase_label->setText(why);
        say(why);
        new_run_button->setFocus();
        return;
    }
    const verify::RunOutcome& out = end.outcome;
    switch (out.end) {
        case verify::RunEnd::finished:
            // An overall verdict is worked out just for a run that came to its end. A stopped or
            // failed one gets no summary here, though its tiles below can still show the verdicts
            // it has.
            switch (verify::run_verdict(out.run.meters)) {
                case verify::RunVerdict::all_passed:
                    phase_label->setText(QStringLiteral("Поверка завершена: все счётчики годны."));
                    break;
                case verify::RunVerdict::some_failed:
                    phase_label->setText(
                        QStringLiteral("Поверка завершена: есть негодные счётчики."));
                    break;
                case verify::RunVerdict::undecided:
                    phase_label->setText(QStringLiteral(
                        "Поверка завершена: не у всех счётчиков есть заключение."));
                    break;
            }
            break;
        case verify::RunEnd::stopped:
            phase_label->setText(
                QStringLiteral("Поверка остановлена; результаты незавершённой "
                               "точки не сохранены."));
            break;
        case verify::RunEnd::failed:
        case verify::RunEnd::not_started:
            phase_label->setText(
                (out.end == verify::RunEnd::failed ? QStringLiteral("Поверка прервана: ")
                                                   : QStringLiteral("Поверка не начата: ")) +
                (out.reason ? reason_text(*out.reason) : QString()));
            break;
    }
    if (!out.run_id.empty())
        say(QStringLiteral("Поверка записана в базу под номером ") + qs(out.run_id));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        Tile& t = tiles[i];
        QPalette p = t.verdict->palette();
        // A tile without a meter in the outcome shows the run's reason in place of a verdict. With
        // four tiles and two meters in the outcome, tiles 2 and 3 go this way.
        if (out.end == verify::RunEnd::not_started || i >= out.run.meters.size()) {
            t.verdict->hide();
            t.reasons->setText(out.reason ? short_reason(*out.reason) : QString());
            t.reasons->setVisible(out.reason.has_value());
            t.answering->hide();
            continue;
        }
        // The meter's verdict as the run decided it; its reasons, short.
        const verify::MeterVerdict& v = out.run.meters[i].verdict;
        t.verdict->show();
        t.verdict->setText(verdict_text(v.value));
        // The palette is a copy, so the colours take effect with setPalette() below. White text is
        // set with the verdict's colour to keep the two readable together.
        p.setColor(QPalette::Window, verdict_colour(v.value));
        p.setColor(QPalette::WindowText, Qt::white);
        QStringList why;
        for (const verify::Reason& r : v.reasons) why << short_reason(r);
        t.reasons->setText(why.join(QLatin1Char('\n')));
        t.reasons->setVisible(!why.isEmpty());
        t.verdict->setPalette(p);
        t.verdict->setAccessibleName(QStringLiteral("Заключение: ") + t.verdict->text());
        t.answering->hide();
    }
    // Certificates are matched to tiles by position, as the verdicts are.
    for (std::size_t i = 0; i < end.certificates.size() && i < tiles.size(); ++i) {
        const verify::Certificate& c = end.certificates[i];
        Tile& t = tiles[i];
        // An empty path marks a certificate that was not written: its error is logged and the
        // tile's buttons stay hidden.
        if (c.path.empty()) {
            say(QStringLiteral("Сертификат %1 не записан: %2").arg(qs(c.serial), qs(c.error)));
            continue;
        }
        // Stored before the buttons appear, because their handlers read it from the tile when
        // clicked.
        t.certificate = qs(c.path);
        t.open->show();
        t.print->show();
        t.open->setAccessibleName(QStringLiteral("Открыть сертификат ") + qs(c.serial));
        t.print->setAccessibleName(QStringLiteral("Печать сертификата ") + qs(c.serial));
        say(QStringLiteral("Сертификат %1: %2")
                .arg(qs(c.serial), QDir::toNativeSeparators(qs(c.path))));
    }
    new_run_button->setFocus();
}

}  // namespace qvt::stand_app
