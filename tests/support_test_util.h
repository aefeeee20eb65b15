// Helpers shared by the support library's tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>

// Runs fn with file descriptor 1 sent to a temporary file and returns every
// byte written to standard output meanwhile (NUL bytes included).
inline std::string CaptureStdout(const std::function<void()>& fn) {
    fflush(stdout);
    int saved = dup(1);
    FILE* tmp = tmpfile();
    if (saved < 0 || !tmp) abort();
    dup2(fileno(tmp), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempFolder {
public:
    TempFolder() {
        char templ[] = "/tmp/support_test_XXXXXX";
        if (!mkdtemp(templ)) abort();
        path_ = templ;
    }
    ~TempFolder() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    void Write(const std::string& name, const std::string& content) const {
        FILE* f = fopen(File(name).c_str(), "wb");
        if (!f) abort();
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

private:
    std::string path_;
};
