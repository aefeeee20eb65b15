// Worker-thread starter with a process-wide count of running workers.
// Programs start every worker through StartThread and, before they end, wait
// until RunningThreadCount() is 0.
//
// Include as "threads.h" or through "GenLib.h".
#pragma once

#include <stdint.h>

#include "sys.h"

struct ThreadRecord;

// A worker's routine. It gets its own record and, as its very last action,
// calls rec->finish(rec); after that the record must not be touched.
typedef unsigned (*ThreadRoutine)(ThreadRecord* rec);

struct ThreadRecord {
    SysThreadHandle handle;    // the running thread (detached; for inspection)
    char name[256];            // "" when started without a name
    ThreadRecord* prev;        // neighbours in the registry, in start order
    ThreadRecord* next;
    void (*finish)(ThreadRecord* rec);  // FinishThread
    ThreadRoutine routine;
    void* arg;                 // the caller's value given to StartThread
};

// Starts routine on a new thread with a zeroed record that holds name (cut to
// 255 bytes; nullptr for none) and arg. The thread names itself (the system
// shows the first 15 bytes) before routine runs. Returns the record, or
// nullptr when the thread could not be created; the registry and the count
// are then as before, and nothing is reported.
//
// The record belongs to the running thread: it is freed by its finish call,
// which may happen before StartThread returns. Callers use the result only to
// test for failure, unless the routine is known to be still running.
// Any thread may call it.
ThreadRecord* StartThread(ThreadRoutine routine, const char* name, void* arg = nullptr);

// Unlinks rec from the registry, lowers the count and frees rec. Called by
// the thread itself (through rec->finish) as its last act.
void FinishThread(ThreadRecord* rec);

// Number of started threads that have not yet finished. A plain 32-bit read
// without the registry lock, for waiting loops on any thread.
uint32_t RunningThreadCount();

// Waits until RunningThreadCount() is 0, or at most timeoutMs milliseconds
// (a negative value waits without limit). Wakes as soon as the last thread
// finishes, so a caller loses no time to a polling interval. Returns true
// when no thread runs. Any thread that is not itself a started worker.
bool WaitForNoRunningThreads(int timeoutMs);
