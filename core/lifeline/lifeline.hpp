#pragma once

// A child that must not outlive the program that started it: the parent
// puts Variable(), naming its own process id, into the child's
// environment, and the child calls Hold() first thing. On Linux the child
// then gets SIGKILL when its parent ends, however it ends (kill -9
// included). Elsewhere Hold() does nothing.
//
// Hold is called once, on the main thread, before any other thread starts.

#include <string>

namespace qob::core::lifeline {

// The name of the environment variable.
inline constexpr const char* kName = "QOB_DIE_WITH_PARENT";

// "QOB_DIE_WITH_PARENT=<this process's id>".
std::string Variable();

// When the environment names this process's parent, asks for SIGKILL at
// the parent's end; when it names a process that has ended already (the
// parent ended while this process started), ends at once with status 1;
// a variable that names another living process (inherited from further
// up) is ignored. The variable is removed from the environment either way, so
// that what this process starts does not inherit it.
void Hold();

}  // namespace qob::core::lifeline
