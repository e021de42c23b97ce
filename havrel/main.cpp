// The wrapper's executable: everything it does lives in havrel_core.
#include "havrel.h"

int main(int argc, char** argv) { return havrel_main(argc, argv); }
