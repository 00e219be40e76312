#include "shell_main.h"

int main(int argc, char** argv) { tovek::shell::shell_main(argc, argv); }
