// The donor targets' one source (cmake/Precompile.cmake): they compile only their precompiled
// headers, and the object itself is empty.
