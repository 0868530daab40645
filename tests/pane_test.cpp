// The text pane, offscreen, held to Qt's read-only plain text control.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <functional>

#include "tests/support/test_support.h"
#include "tests/support/window_rig.h"
#include "window/log_pane.h"
#include "window/strings.h"

namespace tallyport {
namespace {

using testing::RunUntil;

// The pane as the plain control behaves with every text laid in on its own,
// at once: what the pane must show, however it batches its work.
class OneTextAtATime : public QPlainTextEdit {
public:
    OneTextAtATime() {
        setReadOnly(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setUndoRedoEnabled(false);
        setMaximumBlockCount(LogPane::kMaxLines);
    }
    void Append(QString text) {
        text.replace("\r\n", "\n");
        text.replace('\r', '\n');
        const QTextBlock last = document()->lastBlock();
        const int lastLine = qMax(1, last.lineCount()) - 1;
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        verticalScrollBar()->setValue(last.isValid() ? last.firstLineNumber() + lastLine : 0);
    }
};

// A pane and its model side by side, in windows of the same size.
class LogPaneTest : public ::testing::Test {
protected:
    QWidget window;
    LogPane* pane = new LogPane(&window);
    QWidget modelWindow;
    OneTextAtATime* model = new OneTextAtATime;

    void SetUp() override {
        for (QWidget* w : {&window, &modelWindow}) w->resize(320, 140);
        pane->setGeometry(10, 10, 300, 120);
        model->setParent(&modelWindow);
        model->setGeometry(10, 10, 300, 120);
        window.show();
        modelWindow.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&modelWindow));
    }
    void Append(const QString& text) {
        pane->AppendText(text);
        model->Append(text);
    }
    static QString Numbered(int i) { return QString("line %1\r\n").arg(i); }

    // Same lines, same view, same scroll bar.
    void ExpectSameAsModel() {
        ASSERT_FALSE(pane->HasPending());
        EXPECT_EQ(pane->document()->blockCount(), model->document()->blockCount());
        EXPECT_TRUE(pane->toPlainText() == model->toPlainText());
        EXPECT_EQ(pane->verticalScrollBar()->value(), model->verticalScrollBar()->value());
        EXPECT_EQ(pane->verticalScrollBar()->maximum(), model->verticalScrollBar()->maximum());
        EXPECT_EQ(pane->cursorForPosition(QPoint(0, 0)).position(),
                  model->cursorForPosition(QPoint(0, 0)).position());
        // And that is what the screen shows, once both have drawn.
        EXPECT_TRUE(RunUntil(
            [&] {
                return OnScreen(pane->viewport()) == OnScreen(model->viewport()) &&
                       OnScreen(pane->verticalScrollBar()) == OnScreen(model->verticalScrollBar());
            },
            5000));
    }
    // A widget as it stands on the screen.
    static QImage OnScreen(QWidget* w) {
        const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
        return w->screen()
            ->grabWindow(w->window()->winId(), at.x(), at.y(), w->width(), w->height())
            .toImage();
    }
    // The pane takes its frames as the event loop gives them.
    void Settle() {
        ASSERT_TRUE(RunUntil([&] { return !pane->HasPending(); }));
    }
};

TEST_F(LogPaneTest, AppendsAndScrollsTheLastLineToTheTop) {
    Append("first\r\n");
    Settle();
    EXPECT_EQ(pane->verticalScrollBar()->value(), 0);
    ExpectSameAsModel();
    for (int i = 0; i < 30; ++i) Append(Numbered(i));
    Settle();
    // With no more text below, the view stops at the end.
    EXPECT_EQ(pane->verticalScrollBar()->value(), pane->verticalScrollBar()->maximum());
    ExpectSameAsModel();
    // Otherwise the empty line where the last text began comes to the top.
    QString block;
    for (int i = 0; i < 20; ++i) block += QString("more %1\r\n").arg(i);
    Append(block);
    pane->Flush();
    EXPECT_EQ(pane->verticalScrollBar()->value(), 31);
    ExpectSameAsModel();
    // A text without a line end runs on into the next.
    Append("no end");
    Append(" runs on\r\n");
    pane->Flush();
    EXPECT_TRUE(pane->toPlainText().endsWith("more 19\nno end runs on\n"));
    ExpectSameAsModel();
    // A long record wraps and counts as several lines, shown or not.
    Append(QString(400, 'x') + "\r\n");
    pane->Flush();
    const int before = pane->verticalScrollBar()->value();
    Append("next\r\n");
    pane->Flush();
    EXPECT_GT(pane->verticalScrollBar()->value(), before + 2);
    ExpectSameAsModel();
    // The last text begins on the last screen line of a wrapped one.
    for (const QString& text :
         {QString("tail\r"), QString(300, 'y'), QString(" runs on"), QString("z\r\n") + block}) {
        Append(text);
    }
    pane->Flush();
    EXPECT_GT(pane->cursorForPosition(QPoint(0, 0)).block().lineCount(), 1);
    ExpectSameAsModel();
}

// Line by line the thumb shrinks a little each frame; the bar, drawn again
// only where the thumb was and is, shows what a bar drawn whole shows.
TEST_F(LogPaneTest, TheScrollBarLeavesNoOutlineBehindAsThePaneFills) {
    for (int i = 0; i < 40; ++i) {
        Append(Numbered(i));
        pane->Flush();
        ExpectSameAsModel();
    }
}

TEST_F(LogPaneTest, KeepsTheNewestTenThousandLinesInLargeCuts) {
    int n = 0;
    // Frames of many lines and frames of one, past the cap and on.
    for (int frame = 0; frame < 40; ++frame) {
        for (int i = 0; i < (frame % 4 == 3 ? 1 : 700); ++i) Append(Numbered(n++));
        Settle();
        ExpectSameAsModel();
    }
    EXPECT_EQ(pane->document()->blockCount(), LogPane::kMaxLines);
    EXPECT_TRUE(pane->toPlainText().startsWith(Numbered(n - LogPane::kMaxLines + 1).chopped(2)));
}

TEST_F(LogPaneTest, LaysNothingOutOutOfSightAndCatchesUpWhenSeen) {
    for (int i = 0; i < 50; ++i) Append(Numbered(i));
    Settle();
    const QString shown = pane->toPlainText();

    window.showMinimized();
    modelWindow.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }));
    // More than the pane keeps, a text without a line end among them.
    for (int i = 50; i < 3 * LogPane::kMaxLines; ++i) {
        Append(i == 7000 ? QString("half ") : Numbered(i));
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(pane->FlushScheduled());
    EXPECT_TRUE(pane->toPlainText() == shown);
    EXPECT_TRUE(pane->HasPending());

    window.showNormal();
    modelWindow.showNormal();
    Settle();
    ExpectSameAsModel();

    window.hide();
    for (int i = 0; i < 30; ++i) Append(Numbered(i));
    QCoreApplication::processEvents();
    EXPECT_FALSE(pane->FlushScheduled());
    EXPECT_TRUE(pane->HasPending());
    window.show();
    Settle();
    ExpectSameAsModel();
}

// Lines of every kind stand where the plain control puts them, each drawn
// as it draws it: short and long, empty, with tabs, in Japanese, just
// narrower and just wider than the pane; at the end and scrolled back.
TEST_F(LogPaneTest, LinesOfEveryKindStandAsInThePlainControl) {
    const QString kinds[] = {QString::fromUtf8("計測 12.5 OK"),
                             QString("a\tb\tc"),
                             QString(36, 'm'),
                             QString(44, 'i'),
                             QString(),
                             QString("x y z ") + QString(50, 'w'),
                             QString::fromUtf8("é ü ß")};
    for (int i = 0; i < 60; ++i) Append(kinds[i % std::size(kinds)] + "\r\n");
    Settle();
    ExpectSameAsModel();
    for (const int value : {0, 7, 23}) {
        SCOPED_TRACE(value);
        pane->verticalScrollBar()->setValue(value);
        model->verticalScrollBar()->setValue(value);
        ExpectSameAsModel();
    }
}

// The same gesture on the pane and on its model: the same text copied,
// and, with the focus in each, the same view drawn (selection and caret).
class PaneGestureTest : public LogPaneTest {
protected:
    void SetUp() override {
        LogPaneTest::SetUp();
        flash_ = QApplication::cursorFlashTime();
        QApplication::setCursorFlashTime(0);  // a caret that stays drawn
        const auto flags = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
        pane->setTextInteractionFlags(flags);
        model->setTextInteractionFlags(flags);
        for (int i = 0; i < 12; ++i) Append(QString("word%1 and more %1\r\n").arg(i));
        Append(QString("long ") + QString(60, 'w') + " end\r\n");
        for (int i = 0; i < 12; ++i) Append(Numbered(i));
        pane->Flush();
        // Back to the top, where the gestures begin.
        for (QAbstractScrollArea* w :
             {static_cast<QAbstractScrollArea*>(pane), static_cast<QAbstractScrollArea*>(model)}) {
            w->verticalScrollBar()->setValue(5);
        }
    }
    void TearDown() override { QApplication::setCursorFlashTime(flash_); }

    // Lines that come in the middle of a gesture, to the one it is made on.
    void ArriveAt(QAbstractScrollArea* w) {
        for (int i = 100; i < 103; ++i) {
            if (w == pane) pane->AppendText(Numbered(i));
            if (w == model) model->Append(Numbered(i));
        }
        pane->Flush();
    }

    // What each copies, and how each looks with the focus, after `gesture`.
    void ExpectSameAfter(const char* what,
                         const std::function<void(QAbstractScrollArea*)>& gesture) {
        SCOPED_TRACE(what);
        std::vector<std::pair<QString, QImage>> seen;
        for (QAbstractScrollArea* w :
             {static_cast<QAbstractScrollArea*>(pane), static_cast<QAbstractScrollArea*>(model)}) {
            w->window()->activateWindow();
            w->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasFocus(); }));
            gesture(w);
            QApplication::clipboard()->clear();
            QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier);
            seen.emplace_back(QApplication::clipboard()->text(), w->viewport()->grab().toImage());
        }
        EXPECT_FALSE(seen[1].first.isEmpty()) << "the gesture selected nothing";
        EXPECT_EQ(seen[0].first.toStdString(), seen[1].first.toStdString());
        EXPECT_TRUE(seen[0].second == seen[1].second);
        EXPECT_EQ(pane->verticalScrollBar()->value(), model->verticalScrollBar()->value());
    }

private:
    int flash_ = 0;
};

TEST_F(PaneGestureTest, SelectsCopiesAndMovesTheCaretAsThePlainControlDoes) {
    const auto at = [](int x, int y) { return QPoint(x, y); };
    ExpectSameAfter("a drag across lines", [&](QAbstractScrollArea* w) {
        QTest::mousePress(w->viewport(), Qt::LeftButton, {}, at(30, 8));
        QTest::mouseMove(w->viewport(), at(90, 40));
        QTest::mouseRelease(w->viewport(), Qt::LeftButton, {}, at(90, 40));
    });
    ExpectSameAfter("a double click on a word", [&](QAbstractScrollArea* w) {
        QTest::mouseDClick(w->viewport(), Qt::LeftButton, {}, at(20, 25));
    });
    ExpectSameAfter("a triple click on a line", [&](QAbstractScrollArea* w) {
        QTest::mouseDClick(w->viewport(), Qt::LeftButton, {}, at(20, 25));
        QTest::mousePress(w->viewport(), Qt::LeftButton, {}, at(20, 25));
        QTest::mouseRelease(w->viewport(), Qt::LeftButton, {}, at(20, 25));
    });
    ExpectSameAfter("a click, then keys with Shift", [&](QAbstractScrollArea* w) {
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(40, 8));
        for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, Qt::Key_End}) {
            QTest::keyClick(w, key, Qt::ShiftModifier);
        }
    });
    ExpectSameAfter("the caret moved down a page and along", [&](QAbstractScrollArea* w) {
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(40, 8));
        for (const Qt::Key key : {Qt::Key_PageDown, Qt::Key_Down, Qt::Key_Down, Qt::Key_Home}) {
            QTest::keyClick(w, key);
        }
        QTest::keyClick(w, Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier);
    });
    ExpectSameAfter("the caret down past the bottom edge", [&](QAbstractScrollArea* w) {
        w->verticalScrollBar()->setValue(5);
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(100, 8));
        for (int i = 0; i < 7; ++i) QTest::keyClick(w, Qt::Key_Down, Qt::ShiftModifier);
    });
    ExpectSameAfter("the caret to the end", [&](QAbstractScrollArea* w) {
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(30, 8));
        QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    });
    ExpectSameAfter("a drag let go above the view", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_Left);  // a press in a selection would drag it
        w->verticalScrollBar()->setValue(5);
        QTest::mousePress(w->viewport(), Qt::LeftButton, {}, at(30, 60));
        QTest::mouseMove(w->viewport(), at(90, -30));
        QTest::mouseRelease(w->viewport(), Qt::LeftButton, {}, at(90, -30));
    });
    ExpectSameAfter("pages turned by Space, then a Shift click", [&](QAbstractScrollArea* w) {
        w->verticalScrollBar()->setValue(5);
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(30, 8));
        QTest::keyClick(w, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_Space, Qt::ShiftModifier);
        QTest::mouseClick(w->viewport(), Qt::LeftButton, Qt::ShiftModifier, at(60, 60));
    });
    ExpectSameAfter("everything, by its key", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
    });
    ExpectSameAfter("keys from where the text ends, after lines came", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier);
        ArriveAt(w);
        QTest::keyClick(w, Qt::Key_Up, Qt::ShiftModifier);
    });
    ExpectSameAfter("a selection up from the end, as lines come", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(w, Qt::Key_Up, Qt::ShiftModifier);
        ArriveAt(w);
    });
}

// What a screen reader asks of the pane's text it hears as from the
// plain control: the whole, a line, a word, the caret, the selection.
TEST_F(PaneGestureTest, AScreenReaderReadsThePaneAsThePlainControl) {
    const auto textOf = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->textInterface();
    };
    QAccessibleTextInterface* mine = textOf(pane);
    QAccessibleTextInterface* plain = textOf(model);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(mine->characterCount(), plain->characterCount());
    EXPECT_EQ(mine->text(0, mine->characterCount()).toStdString(),
              plain->text(0, plain->characterCount()).toStdString());
    for (const int offset : {0, 3, 25, 200, mine->characterCount() - 1}) {
        for (const auto boundary :
             {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::LineBoundary}) {
            int s1 = 0, e1 = 0, s2 = 0, e2 = 0;
            EXPECT_EQ(mine->textAtOffset(offset, boundary, &s1, &e1).toStdString(),
                      plain->textAtOffset(offset, boundary, &s2, &e2).toStdString())
                << offset << " " << boundary;
            EXPECT_EQ(std::make_pair(s1, e1), std::make_pair(s2, e2)) << offset << " " << boundary;
        }
    }
    // Nothing selected, then a word.
    for (const bool clicked : {false, true}) {
        if (clicked) {
            for (QAbstractScrollArea* w : {static_cast<QAbstractScrollArea*>(pane),
                                           static_cast<QAbstractScrollArea*>(model)}) {
                w->setFocus();
                QTest::mouseDClick(w->viewport(), Qt::LeftButton, {}, QPoint(20, 25));
            }
        }
        EXPECT_EQ(mine->cursorPosition(), plain->cursorPosition()) << clicked;
        int s1 = 0, e1 = 0, s2 = 0, e2 = 0;
        mine->selection(0, &s1, &e1);
        plain->selection(0, &s2, &e2);
        EXPECT_EQ(std::make_pair(s1, e1), std::make_pair(s2, e2)) << clicked;
    }
}

}  // namespace
}  // namespace tallyport
