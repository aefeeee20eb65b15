// Internal to the engine: log lines that may be produced while the calling
// thread holds the cache lock. A front end's sink may wait for its GUI
// thread, and the GUI thread may be waiting for the cache lock, so such lines
// are queued and handed to the sinks when the thread releases the lock.
#pragma once

void EngineScanLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void EngineDebugLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
