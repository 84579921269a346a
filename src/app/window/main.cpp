/*
 * Tunes the allocator before the application makes its first allocations.
 */
#include "app/window/brenvik_studio_app.h"
#include "core/allocator.h"

int main(int argc, char** argv) {
    brenvik::return_large_blocks_to_system();
    return brenvik::app_main(argc, argv);
}
