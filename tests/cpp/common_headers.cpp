// The source that the C++ tests' shared precompiled header is built with; it holds nothing.
