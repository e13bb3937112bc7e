// A wait that lets the event loop run: polls a condition every few
// milliseconds and calls back once it holds or time runs out.
#pragma once

#include <QObject>
#include <functional>

namespace CorvelTool {

// Checks done at once and then every 5 ms; then(true) when it holds, then(false)
// after timeoutMs (a time-out of 0 or less checks once). Cancelled when owner
// is destroyed.
void WaitAsync(QObject* owner, const std::function<bool()>& done, int timeoutMs,
               const std::function<void(bool)>& then);

}  // namespace CorvelTool
