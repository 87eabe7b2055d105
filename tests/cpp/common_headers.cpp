// The executable that the C++ tests' shared precompiled header is built with; it holds no test.
