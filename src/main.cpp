#include "shell/gtk/run.h"

int main(int argc, char** argv) { kavro::run(argc, argv); }
