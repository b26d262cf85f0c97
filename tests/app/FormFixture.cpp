/*
 * Drives the main window through its own actions against the scripted library. SetUp points the
 * cache folder at a per-test temporary folder and installs hooks: each message is recorded, and
 * the save dialog is answered with the stored path. Create resets the library script before
 * building a fresh window, and RunPosted delivers the library's wakes on the main thread.
 */
#include "FormFixture.h"

#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <ostream>

void FormFixture::SetUp() {
    ASSERT_TRUE(cache_.isValid());
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache_.path()));
    app::SetMessageSink([this](QWidget*, app::MessageKind kind, const QString& text) {
        const bool visible = Form1 != nullptr && Form1->isVisible();
        // callsBefore lets a test place a message relative to the library calls made before it
        // appeared.
        messages.push_back({kind, text, visible, scripted::Calls().size()});
    });
    app::SetSaveChooser([this](QFileDialog&) { return savePath_; });
}

void FormFixture::TearDown() {
    form_.reset();
    app::SetMessageSink({});
    app::SetSaveChooser({});
}

TForm1& FormFixture::Create(const scripted::Script& script, std::uint64_t imageLimit) {
    // The previous window is destroyed before the library is reset, so only the new window runs
    // against the new script.
    form_.reset();
    scripted::Reset(script);
    form_ = std::make_unique<TForm1>(nullptr, imageLimit);
    return *form_;
}

void FormFixture::Wake() {
    // RaiseChange answers false when the window set no notify, and the test then fails with that
    // reason.
    EXPECT_TRUE(scripted::RaiseChange()) << "the window set a notify";
    RunPosted();
}

void FormFixture::RunPosted() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

std::vector<std::string> FormFixture::ListedNames() const {
    std::vector<std::string> names;
    for (int i = 0; i < form_->ComboBox1->count(); ++i) names.push_back(form_->ComboBox1->itemText(i).toStdString());
    return names;
}

void FormFixture::Record() { form_->A1->trigger(); }
void FormFixture::Play() { form_->Abspielen1->trigger(); }

void FormFixture::Save(const QString& path) {
    // The chooser hook reads savePath_ when the dialog opens, so it must be set before the
    // trigger.
    savePath_ = path;
    form_->Speichern1->trigger();
}

FormFixture::States FormFixture::Commands() const {
    return {form_->A1->text().toStdString(), form_->Abspielen1->isEnabled(), form_->Speichern1->isEnabled(),
            form_->ComboBox1->isEnabled()};
}

scripted::Script FormFixture::TwoInputs() {
    scripted::Script script;
    script.inputs = {{"Mikrofon", false, 0.5f}, {"Eingang", true, 0.75f}};
    return script;
}

void PrintTo(const FormFixture::States& s, std::ostream* os) {
    *os << "{" << s.caption << ", play " << s.play << ", save " << s.save << ", sources " << s.sources << "}";
}
