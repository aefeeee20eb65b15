#include "songsweep.h"

wxIMPLEMENT_APP(MyApp);
