// Compiled only so that its target can build the shared precompiled header (cmake/Precompiled.cmake).
