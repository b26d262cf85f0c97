// The file name a save writes to, completed as the save dialog's platform completes it.
#pragma once

#include <QString>

namespace app {

// The save dialog's default extension.
QString DefaultSaveExtension();

// What the dialog appends to a name typed without an extension: the first three characters of the
// default extension, so "wave" gives names ending in ".wav".
QString AppendedSuffix(const QString& defaultExtension);

// `typed` with "." and AppendedSuffix() appended when its last part has no dot; a name with any
// extension (".wave", ".WAV", ".mp3") is kept exactly as typed. An empty name stays empty.
QString CompleteSaveName(const QString& typed, const QString& defaultExtension);

}  // namespace app
