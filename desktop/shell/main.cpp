// The korvane program: start-up, setup and the GTK main loop.
#include "app_shell.hpp"

int main(int argc, char** argv) { return korvane::desktop::shell::run(argc, argv); }
