// Compiled only to make the test binaries' shared precompiled header.
