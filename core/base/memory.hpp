#pragma once

// What the process's allocator keeps: giving its free memory back to the
// system, and the one arena that lets it. Any thread.

namespace qob::base {

// Makes every thread allocate from the one arena. The allocator gives each
// new thread an arena of its own (up to eight per core) and keeps every
// arena for the life of the process; ReleaseFreedMemory returns the free
// memory inside an arena but not at the top of any but the first, so a
// burst of short-lived threads would leave memory behind for good. Call
// before those threads start; without glibc's allocator it does nothing.
void UseOneArena();

// Gives the allocator's free pages back to the system. Calls are made one
// at a time: when another allocator (a sanitizer's) serves malloc, glibc's
// sets itself up on the first call here, and two first calls at once
// crash it. Without glibc's allocator it does nothing.
void ReleaseFreedMemory();

}  // namespace qob::base
