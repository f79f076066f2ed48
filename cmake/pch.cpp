// The unit the precompiled headers are built beside (cmake/tazu.cmake).
