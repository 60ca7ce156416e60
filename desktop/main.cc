// The executable's entry: everything happens in the shell library.
#include "desktop/app.h"

int main(int argc, char** argv) { vevodaz::desktop::run(argc, argv); }
