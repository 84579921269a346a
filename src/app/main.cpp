/*
 * Process entry that passes its arguments to app_main, returning its status.
 */
#include "app/brenvik_studio_app.h"

int main(int argc, char** argv) { return brenvik::app_main(argc, argv); }
