// deckhand-practice-setup: writes Deckhand's settings file with one saved
// connection, so a DJ (or the screenshot script) can point Deckhand at a
// practice bot without typing it into the connection manager.
//
//   deckhand-practice-setup NAME HOST PORT USER [MODE] < password
//
// The password is read from the first line of standard input, so it never
// shows in the process list. Refuses to replace an existing settings file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "luma_version.h"
#include "settings.h"
#include "sys.h"

static void Put(char* field, size_t size, const char* text)
{
    memset(field, 0, size);
    strncpy(field, text, size - 1);
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("deckhand-practice-setup %s\n", LUMA_VERSION);
        return 0;
    }
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: %s NAME HOST PORT USER [MODE 0|1|2] < password\n", argv[0]);
        return 2;
    }
    std::string path = SettingsMainPath();
    if (SysFileStat(path.c_str(), nullptr)) {
        fprintf(stderr, "%s exists already; not replaced\n", path.c_str());
        return 1;
    }
    char password[256] = "";
    if (!fgets(password, sizeof(password), stdin) || !*password) {
        fprintf(stderr, "no password on standard input\n");
        return 2;
    }
    password[strcspn(password, "\r\n")] = '\0';
    int port = atoi(argv[3]);
    int mode = argc == 6 ? atoi(argv[5]) : 0;
    if (port <= 0 || port > 65535 || mode < 0 || mode > 2) {
        fprintf(stderr, "port must be 1..65535 and mode 0, 1 or 2\n");
        return 2;
    }
    memset(&gClientSettings, 0, sizeof(gClientSettings));
    ConnectionEntry& e = gClientSettings.connections[0];
    Put(e.name, sizeof(e.name), argv[1]);
    Put(e.host, sizeof(e.host), argv[2]);
    Put(e.user, sizeof(e.user), argv[4]);
    Put(e.password, sizeof(e.password), password);
    memset(password, 0, sizeof(password));
    e.port = (uint16_t)port;
    e.mode = (uint16_t)mode;
    gClientSettings.beep_on_request = 1;
    if (!SaveSettings()) {
        fprintf(stderr, "could not write %s\n", path.c_str());
        return 1;
    }
    printf("%s\n", path.c_str());
    return 0;
}
