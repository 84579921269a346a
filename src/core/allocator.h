#pragma once
// Process-wide allocator tuning, called once at the start of each program.

namespace brenvik {

// Keeps large blocks (file contents, command output, tool results of a
// megabyte) in their own mappings, so that freeing one gives its memory back
// to the system at once. Without it glibc raises its mapping threshold after
// the first such block is freed and serves the next ones from the heap, where
// the holes they leave stay resident for the life of a long session.
void return_large_blocks_to_system();

}  // namespace brenvik
