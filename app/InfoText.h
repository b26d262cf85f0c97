// The text of the Info message, line by line.
#pragma once

#include <QStringList>

namespace app {

QStringList InfoLines();

}  // namespace app
