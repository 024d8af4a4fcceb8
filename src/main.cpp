/*
 * Starts the program by handing its arguments to the GTK shell.
 */
#include "shell/gtk/run.h"

int main(int argc, char** argv) { kavro::shell::gtk::run(argc, argv); }
