#pragma once

// Each system's implementation behind TaskThreads, for platform/os alone.
namespace os::threads {

// Runs aBody(aArgument) on a new detached thread with a small stack; throws SystemError when the
// system makes no thread.
void StartDetached(void (*aBody)(void*), void* aArgument);

} // namespace os::threads
