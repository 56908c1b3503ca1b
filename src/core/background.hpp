#pragma once
// Long work (the model kinds of a training) shares the machine with short requests
// (predictions, status probes): these calls keep it from holding what the requests need.

namespace core {

// How many nice steps a background thread is below the server: a thread at nice +10
// gets about a tenth of the CPU time of a busy request thread, and all of it when
// nothing else runs.
inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread's CPU priority by kBackgroundNice (never above nice 19).
// Threads it starts afterwards inherit the lower priority. Only for threads that
// end with their work: the priority cannot be raised again without privileges.
void LowerThreadPriority();

// Hands the memory that freed allocations left in the allocator's pools back to the
// system. A training allocates and frees tens of megabytes on several threads; without
// this the pools of those threads keep it for good.
void ReleaseFreeMemory();

}  // namespace core
