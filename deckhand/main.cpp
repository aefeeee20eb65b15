#include "app.h"

wxIMPLEMENT_APP(MyApp);
