// Drives the main window offscreen against the scripted audio library, catching every message.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include "Messages.h"
#include "ScriptedBass.h"
#include "Unit1.h"

struct ShownMessage {
    app::MessageKind kind;
    QString text;
    bool windowVisible;
    std::size_t callsBefore;  // how many library calls had been made when it was shown
};

class FormFixture : public ::testing::Test {
public:
    // The record command's caption and whether play, save and the source list are enabled.
    struct States {
        std::string caption;
        bool play;
        bool save;
        bool sources;
        bool operator==(const States&) const = default;
    };

protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the window as the program does, against `script`.
    TForm1& Create(const scripted::Script& script, std::uint64_t imageLimit = recorder::kMaxImageBytes);
    // The library reports a change from its own thread; answers once the window has followed it.
    void Wake();
    // Runs what the main thread has been sent (wakes from the library).
    static void RunPosted();
    TForm1& Form() { return *form_; }
    void Destroy() { form_.reset(); }

    // The record command, as a click on the menu bar would trigger it.
    void Record();
    void Play();
    // The save command, answering the dialog with `path` (empty: cancel).
    void Save(const QString& path);

    States Commands() const;

    std::vector<ShownMessage> messages;

    static scripted::Script TwoInputs();
    // The source list's items, in order.
    std::vector<std::string> ListedNames() const;

private:
    std::unique_ptr<TForm1> form_;
    QString savePath_;
    // The cache folder of each test's own, so no take is left to the next.
    QTemporaryDir cache_;
};

void PrintTo(const FormFixture::States& s, std::ostream* os);
