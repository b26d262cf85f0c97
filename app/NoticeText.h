// What the desktop's notifications say of a running take: one text per kind of news.
#pragma once

#include <QString>

#include "Recorder.h"

namespace app {

// The kinds of notification; each replaces its own earlier one and is shown at most once a minute.
enum class NoticeKind { SilentStart, Clipping, InputAway, InputBack, Ended, RoomLow, WriteFailed, PagesLost };
inline constexpr int kNoticeKinds = 8;

struct Notice {
    NoticeKind kind;
    QString summary;  // the first sentence
    QString body;     // the rest, often empty
    bool critical = false;

    bool operator==(const Notice&) const = default;
};

// The notification for news of the running take.
Notice TakeNotice(const recorder::TakeEvent& event);

// The notification for a take that ended by itself: the first line of the window's message.
Notice EndNotice(const QString& windowMessage);

// The notification for a finished take whose pages could not be read back from its file.
Notice PagesLostNotice();

}  // namespace app
