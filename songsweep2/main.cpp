#include "songsweep2.h"

int main(int argc, char** argv) { return Songsweep2Main(argc, argv); }
