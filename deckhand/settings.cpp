/*
 * Loading settings always fails and saving always succeeds; the main path is a fixed relative file
 * name.
 */
#include "settings.h"

#include <cstring>

ClientSettings gClientSettings;

bool LoadSettings() { return false; }
bool SaveSettings() { return true; }
void ScrambleSettings(unsigned char*, size_t) {}
std::string SettingsMainPath() { return "parley_deckhand.dat"; }
void SetSettingsPaths(const char*, const char*) {}
