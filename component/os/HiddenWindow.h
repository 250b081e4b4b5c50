#pragma once
// A hidden window on the GUI thread: any thread may post to it; the GUI
// thread's event loop delivers the messages to its procedure in order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Error.h"
#include "Event.h"
#include "Message.h"

namespace pelcomm::os {

class TWindow;
// Posters hold a share, so a window that has gone away is still safe to name.
using HWND = std::shared_ptr<TWindow>;
using TWndProc = std::function<void(const TMessage&)>;

// What may wait for the GUI thread: the platform's posted-message limit,
// and a few MiB of blocks. That is more than a line brings while the GUI
// thread merely runs late (a repaint, a dialog opening: at a
// pseudo-terminal's 150 MiB/s, 16 ms is 2.4 MiB), and little beside what a
// desktop program holds; a handler slower than its line then holds the
// line back instead of the backlog growing until memory runs out. Posts
// are never refused for it: a block that was read is never dropped.
inline constexpr std::size_t WindowQueueMessages = 10000;
inline constexpr std::size_t WindowBacklogBytes = std::size_t{4} << 20;
// The same for all windows together: one GUI thread takes them all, so
// many ports behind it hold back as one would, and each still gets its
// turn (every poster is woken at half). A port alone meets its own bound
// at the same point.
inline constexpr std::size_t WindowsBacklogBytes = WindowBacklogBytes;

// While a stream comes in, the GUI thread looks for its blocks this often
// by itself (about a screen refresh), and the posters wake it for none of
// them; a block that comes alone is handed over at once.
inline constexpr int StreamWatchMs = 16;
// A stream's poster that finds its line quiet this long, with blocks
// waiting for that look, hands them over at once: longer than the pauses
// of a busy line (a USB adapter's 1 ms frames), far shorter than the look.
inline constexpr int StreamQuietUs = 2000;

// The longest the GUI thread delivers messages before it lets the event
// loop run its timers and other descriptors (a few ms, below a frame).
inline constexpr std::int64_t DispatchSliceUs = 4000;

// Must be called on the GUI thread. Release frees what undelivered messages
// carry when the window goes away.
HWND AllocateHWnd(TWndProc proc, TReleaseProc release);
void DeallocateHWnd(HWND& window);

// PeekMessage with PM_REMOVE for one message number: drops what is still
// waiting for the window, releasing what it carries.
void RemoveMessages(const HWND& window, unsigned msg);

// Wakes the GUI thread for what was posted without a wake.
void WakeWindow(const HWND& window);
// A poster's blocks wait for the GUI thread's next look of a stream.
bool HeldForLook(const HWND& window);
// The poster's line has gone quiet (StreamQuietMs): what waits is handed
// over now and the watch ends.
void RunEnded(const HWND& window);


// A message of one open session, carrying a block of `bytes` (its data
// and the 0 after it; 0 for none): counted against the window's bound, and
// refused once `stop` is set. The close of a session sets its stop before
// it removes what waits, so nothing of the session is left behind, even
// from a worker that was let go. Wake false, for a poster with more to
// come: a block on its own wakes the GUI thread at once; within a stream,
// which the GUI thread watches by itself, it is taken within StreamWatchMs
// (or sooner, after a batch of such posts), with the rest of the run. An error
// when there is no window, it has gone away or the stop is set: the poster
// then still owns what the message carries.
TStatus PostSessionMessage(const HWND& window, const TMessage& message, std::size_t bytes, const TEvent& stop,
                           bool wake);
// -1 while the backlog is below the bound. At it: wakes the GUI
// thread for what waits and returns a descriptor that becomes readable
// once it has taken the backlog below half the bound; the poster reads no
// more until then, and then asks again.
int HoldBack(const HWND& window);

}  // namespace pelcomm::os
