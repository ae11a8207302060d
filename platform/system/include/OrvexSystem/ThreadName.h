// Names the calling thread as ps, top and /proc/PID/task/TID/comm show it, so
// that what a thread costs can be told apart from the rest of its process.
#pragma once

namespace OrvexSystem {

// `name` is cut to 15 characters; a failure leaves the old name.
void NameThisThread(const char* name);

} // namespace OrvexSystem
