// Compiles the precompiled header of library code; the object itself is empty.
