#pragma once

namespace testing_support {

// A socket listening on 127.0.0.1 at a port the system picks; aPort receives that port.
// Throws when no socket can listen.
int ListenOnLoopback(int& aPort);

} // namespace testing_support
