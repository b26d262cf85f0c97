// The main window's fixed size, layout, menu and Info message.
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QSlider>

#include "FormFixture.h"
#include "InfoText.h"

namespace {

// The minimum and maximum sizes are equal. The central widget stays 677 by 192 once shown, even
// after a resize to 900 by 500.
TEST_F(FormFixture, WindowHasFixedSizeAndCaption) {
    TForm1& form = Create(TwoInputs());
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Pelvaro (Version 1.1)"));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_FALSE(form.windowIcon().isNull());
    form.show();
    EXPECT_EQ(form.centralWidget()->size(), QSize(677, 192));
    form.resize(900, 500);
    EXPECT_EQ(form.centralWidget()->size(), QSize(677, 192));
}

TEST_F(FormFixture, ControlsSitWhereTheLayoutPutsThem) {
    TForm1& form = Create(TwoInputs());
    form.show();
    struct Place {
        QWidget* widget;
        QRect geometry;
    };
    // The groups are docked to the client's top and bottom edge with an 18-pixel gap between them.
    const Place places[] = {
        {form.GroupBox2, {0, 0, 677, 89}},   {form.ComboBox1, {24, 32, 609, 21}},
        {form.GroupBox1, {0, 107, 677, 85}}, {form.TrackBar1, {16, 24, 625, 33}},
    };
    // The stacked groups fill the client area: GroupBox2 ends at 89, plus the 18-pixel gap gives
    // 107, and 107 plus 85 gives 192, the central height.
    for (const Place& p : places) EXPECT_EQ(p.widget->geometry(), p.geometry) << p.widget->metaObject()->className();
    // The level label sits at its place and grows with its text.
    form.TrackBar1->setValue(100);
    // The slider is set to 100 first, so the label holds its longest text, "100 %", when its size
    // is checked.
    EXPECT_EQ(form.Label2->pos(), QPoint(312, 64));
    EXPECT_GE(form.Label2->width(), form.Label2->sizeHint().width());
    EXPECT_GE(form.Label2->height(), 13);
    EXPECT_EQ(form.GroupBox2->title(), QStringLiteral("Aufnahmequelle"));
    EXPECT_EQ(form.GroupBox1->title(), QStringLiteral("Aussteuerung"));
    EXPECT_EQ(form.ComboBox1->parentWidget(), form.GroupBox2);
    EXPECT_EQ(form.TrackBar1->parentWidget(), form.GroupBox1);
    EXPECT_EQ(form.Label2->parentWidget(), form.GroupBox1);
    EXPECT_EQ(form.TrackBar1->minimum(), 0);
    EXPECT_EQ(form.TrackBar1->maximum(), 100);
    // A single step of 10 is what makes one arrow key move the level by 10 points.
    EXPECT_EQ(form.TrackBar1->singleStep(), 10);
    EXPECT_EQ(form.TrackBar1->orientation(), Qt::Horizontal);
}

TEST_F(FormFixture, MenuBarHoldsFourPlainCommandsInOrder) {
    TForm1& form = Create(TwoInputs());
    const QList<QAction*> actions = form.menuBar()->actions();
    ASSERT_EQ(actions.size(), 4);
    // The menu order is record, play, save, info, each a bare top-level action.
    const QAction* expected[] = {form.A1, form.Abspielen1, form.Speichern1, form.Info1};
    const char* captions[] = {"Aufnahme", "Abspielen", "Speichern", "Info"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(actions[i], expected[i]);
        EXPECT_EQ(actions[i]->text(), QString::fromUtf8(captions[i]));
        EXPECT_EQ(actions[i]->menu(), nullptr) << "no sub-items";
        EXPECT_TRUE(actions[i]->shortcut().isEmpty()) << "no shortcut keys";
    }
    EXPECT_TRUE(form.A1->isEnabled());
    EXPECT_TRUE(form.Info1->isEnabled());
}

// A1 is triggered first so that the Info message is shown while a capture is running.
TEST_F(FormFixture, InfoShowsEighteenLinesAlsoDuringARecording) {
    TForm1& form = Create(TwoInputs());
    form.A1->trigger();
    form.Info1->trigger();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, app::MessageKind::Information);
    const QStringList lines = messages[0].text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 18);
    const QString indent(16, QLatin1Char(' '));
    const std::pair<int, QString> fixed[] = {
        {0, QStringLiteral("Pelvaro")},
        {1, QStringLiteral("Version 1.1 - November 2011")},
        {2, QString()},
        {3, QStringLiteral("Aufnahme von Wave-Dateien")},
        {4, QStringLiteral("mit 96000 Messwerten/s, 16 bit")},
        {5, QString()},
        {10, QString()},
        {15, QString()},
        {16, QStringLiteral("Diese Software verwendet:")},
    };
    for (const auto& [index, text] : fixed) EXPECT_EQ(lines[index], text) << "line " << index + 1;
    for (int i = 11; i <= 14; ++i) EXPECT_TRUE(lines[i].isEmpty()) << "line " << i + 1;
    for (int i : {7, 8, 9, 17}) {
        EXPECT_TRUE(lines[i].startsWith(indent)) << "line " << i + 1;
        EXPECT_NE(lines[i][16], QLatin1Char(' ')) << "line " << i + 1;
    }
    EXPECT_FALSE(lines[6].isEmpty());
    // Info does not stop the capture, and the record command keeps its "Stopp" caption.
    EXPECT_TRUE(scripted::CaptureRunning()) << "the recording goes on";
    EXPECT_EQ(form.A1->text(), QStringLiteral("Stopp"));
}

}  // namespace
