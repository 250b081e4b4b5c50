#pragma once
// A hidden window on the GUI thread: any thread may post to it; the GUI
// thread's event loop delivers the messages to its procedure in order.
#include <cstdint>
#include <functional>
#include <memory>

#include "Error.h"
#include "Message.h"

namespace pelcomm::os {

class TWindow;
// Posters hold a share, so a window that has gone away is still safe to name.
using HWND = std::shared_ptr<TWindow>;
using TWndProc = std::function<void(const TMessage&)>;

// Must be called on the GUI thread. Release frees what undelivered messages
// carry when the window goes away.
HWND AllocateHWnd(TWndProc proc, TReleaseProc release);
void DeallocateHWnd(HWND& window);

// PeekMessage with PM_REMOVE for one message number: drops what is still
// waiting for the window, releasing what it carries.
void RemoveMessages(const HWND& window, unsigned msg);

// An error when there is no window or it has gone away; the poster then
// still owns what the message carries.
TStatus PostMessage(const HWND& window, unsigned msg, std::uintptr_t wParam, std::uintptr_t lParam);
// The same for a poster with more to come: the GUI thread is woken by the
// next PostMessage or WakeWindow (or after a few such posts), once for
// the whole run. A poster that uses it must wake the window before it
// sleeps for long or ends.
TStatus PostMessageLater(const HWND& window, unsigned msg, std::uintptr_t wParam, std::uintptr_t lParam);
void WakeWindow(const HWND& window);
// Wakes the window once the oldest message posted later has waited
// delayMs; else returns the ms until then, or -1 when nothing waits.
int WakeWindowIfDue(const HWND& window, int delayMs);

}  // namespace pelcomm::os
