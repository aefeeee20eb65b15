// A look into a scan cache file from the tests, without the scanner.
#pragma once

#include <sqlite3.h>

#include <string>

// The single number a query on the cache file yields, read without the
// engine; -1 when the file or the query fails.
inline int CountRows(const std::string& db, const char* sql) {
    sqlite3* h = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    return n;
}
