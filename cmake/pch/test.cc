// Compiles the precompiled header of test code; the object itself is empty.
